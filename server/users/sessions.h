#pragma once
// Who is calling (session cookie or device token), sessions, and the login
// endpoints with the per-address lockout.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/caller.h"
#include "http/frame.h"
#include "http/http.h"
#include "core/records.h"
#include "core/store.h"
#include "core/time.h"

namespace kvl {

inline constexpr const char* kSessionCookie = "kvl_session";
inline constexpr int64_t kLongSessionSeconds = 7776000;  // 90 days
inline constexpr int64_t kShortSessionSeconds = 12 * 3600;

// The caller of a request: the user of a valid `kvl_session` cookie, else the
// device whose token is the bearer token (Authorization header, else the
// `token` query value). One Read of the store; records the user's LastSeen
// or runs the device bookkeeping there. Answers copies.
Caller whoami(Store& st, const Request& req);
Caller whoami(Store& st, const Request& req, const Time& now);

// Creates a session for `user` (pruning expired ones in the same Do) and sets
// the cookie; `Secure` when the request counts as HTTPS.
void startSession(Store& st, Response& res, const Request& req, const User& user, bool staySignedIn = true);

// The login lockout table per client address, in memory only, with its own
// mutex held only for the table operation. At most kMaxEntries addresses.
class LoginLockout {
public:
    static constexpr int kMaxFailures = 5;
    static constexpr int64_t kLockSeconds = 15 * 60;
    // Entries beyond this make room by dropping the expired and the oldest.
    static constexpr size_t kMaxEntries = 4096;

    // Whole minutes left (rounded down, plus one) while `addr` is locked.
    std::optional<int64_t> lockedMinutes(const std::string& addr, const Time& now);
    // Counts a failure; locks and logs at the fifth.
    void recordFailure(const std::string& addr, const std::string& userName, const Time& now);
    // A login attempt from `addr`: the minutes left when it is locked (or when
    // the attempts under way could still lock it), else nullopt and the attempt
    // is reserved; finishAttempt then counts it.
    std::optional<int64_t> reserveAttempt(const std::string& addr, const Time& now);
    // A refused sign-in (right password, no remote access) leaves the count alone.
    enum class Attempt { WrongPassword, Refused, SignedIn };
    void finishAttempt(const std::string& addr, const std::string& userName, Attempt outcome, const Time& now);
    void clear(const std::string& addr);
    void reset();
    size_t size();

private:
    struct Entry {
        int failures = 0;
        Time lockedUntil;  // zero when not locked
        Time last;         // the last failure or reservation
        int pending = 0;   // attempts being checked now
    };
    // Under mu_.
    void makeRoom(const Time& now);
    bool countFailure(const std::string& addr, const Time& now);
    std::optional<int64_t> minutesLeft(const std::string& addr, const Time& now);

    std::mutex mu_;
    std::map<std::string, Entry> entries_;  // guarded by mu_
};

namespace users {
class Area;
}

// Handlers.
void handleLogin(users::Area& area, Request& req, Response& res);
void handleLogout(Store& st, Request& req, Response& res);
void handleLoginUsers(Store& st, Request& req, Response& res);
void handleLoginUserPhoto(Store& st, Request& req, Response& res);
void handleMe(Request& req, Response& res, const Caller& caller);

}  // namespace kvl
