/*
 * Resolves who is calling a request, issues and removes session cookies, and serves the login,
 * logout and login-screen endpoints. whoami checks the session cookie first and falls back to a
 * bearer token matched against device tokens; startSession stores the Session that whoami later
 * finds through the cookie it sets. handleLogin uses the LoginLockout in a fixed order:
 * reserveAttempt before the password check, then exactly one finishAttempt with the outcome on
 * each path, so every reservation's pending count is released. LoginLockout keeps a per-address
 * map behind its own mutex; the private helpers rely on their public callers holding it.
 */
#include "users/sessions.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/random.h"
#include "devices/devices.h"
#include "users/admin_users.h"
#include "users/passwords.h"
#include "users/remote.h"
#include "users/users.h"
#include "core/text.h"

namespace kvl {

namespace {

// Strips a leading "Bearer " (exact case, with the space); a header without that prefix is used
// whole. The `token` query value is read only when what remains is empty, so an unknown header
// token never falls back to the query, while a bare "Bearer " does.
std::string bearerToken(const Request& req) {
    std::string auth = req.header("Authorization");
    std::string_view v = auth;
    if (v.substr(0, 7) == "Bearer ") v.remove_prefix(7);
    if (!v.empty()) return std::string(v);
    return req.query("token");
}

// Filled from the login request body through the Fields mapping below; `remember` picks the long
// session in startSession.
struct LoginBody {
    std::string username;
    std::string password;
    bool remember = false;
};

}  // namespace

// Names the JSON keys that readJSON reads into each LoginBody member.
template <> struct Fields<LoginBody> {
    static constexpr auto list = std::make_tuple(field("username", &LoginBody::username),
                                                 field("password", &LoginBody::password),
                                                 field("remember", &LoginBody::remember));
};

// Uses the current time; the three-argument overload takes an explicit time, as the tests use.
Caller whoami(Store& st, const Request& req) { return whoami(st, req, Time::now()); }

Caller whoami(Store& st, const Request& req, const Time& now) {
    std::string cookie = req.cookie(kSessionCookie);
    std::string bearer = bearerToken(req);
    // With neither credential present the store is not touched and an empty Caller comes back.
    if (cookie.empty() && bearer.empty()) return {};
    return st.Seen([&](SeenState& d) {
        Caller c;
        if (!cookie.empty()) {
            // Every session is scanned without stopping early; one counts only when its token
            // matches and Expires lies strictly after now, so a session expiring exactly now is
            // rejected. The matching user's LastSeen is written into the store state and the
            // Caller gets a copy.
            for (const auto& s : d.Sessions) {
                if (!tokensEqual(s.Token, cookie) || !(s.Expires > now)) continue;
                for (auto& u : d.Users) {
                    if (u.ID != s.UserID) continue;
                    u.LastSeen = now;
                    c.user = u;
                }
            }
        }
        // A matched user wins over any device token, so a Caller never holds both; devices are
        // searched only when no user matched and a bearer token exists.
        if (c.user || bearer.empty()) return c;
        for (auto& dev : d.Devices) {
            // Devices without a token are skipped, so they can never match; the first match gets
            // its bookkeeping through deviceSeen before it is copied.
            if (dev.Token.empty() || !tokensEqual(dev.Token, bearer)) continue;
            deviceSeen(d.Settings, dev, req, now);
            c.device = dev;
            break;
        }
        return c;
    });
}

void startSession(Store& st, Response& res, const Request& req, const User& user, bool staySignedIn) {
    // randHex(32) gives the 64-character token the tests check; duration is 7776000 s when
    // remembered, else 43200 s.
    std::string token = randHex(32);
    int64_t duration = staySignedIn ? kLongSessionSeconds : kShortSessionSeconds;
    Time now = Time::now();
    st.Do([&](Data& d) {
        // Expired sessions of every user are dropped in the same store operation that adds the new
        // one, so stale entries do not pile up.
        eraseIf(d.Sessions, [&](const Session& s) { return !(s.Expires > now); });
        d.Sessions.push_back(Session{token, user.ID, now.addSeconds(double(duration))});
    });
    std::string cookie = std::string(kSessionCookie) + "=" + token + "; Path=/";
    // Only a remembered session gets Max-Age; the short one is a browser-session cookie, while the
    // server still ends it after twelve hours.
    if (staySignedIn) cookie += "; Max-Age=" + std::to_string(kLongSessionSeconds);
    cookie += "; HttpOnly";
    if (isHTTPS(req)) cookie += "; Secure";
    cookie += "; SameSite=Lax";
    res.headers().add("Set-Cookie", std::move(cookie));
}

namespace {

// Callers invoke this after releasing the lockout mutex.
void logLocked(const std::string& addr, const std::string& userName) {
    logf("Anmeldung gesperrt für 15 Minuten: 5 Fehlversuche von {} (zuletzt Benutzer „{}“)", addr, userName);
}

}  // namespace

// Drops what no longer counts: ended locks and failures older than a lock.
// At the cap the entry touched longest ago goes too, so a flood of addresses
// cannot grow the table.
void LoginLockout::makeRoom(const Time& now) {
    // Below the cap nothing is dropped; the pass below keeps every entry with pending attempts and
    // drops unlocked entries idle for a lock period or more, and locked ones whose lock has ended.
    if (entries_.size() < kMaxEntries) return;
    std::erase_if(entries_, [&](const auto& kv) {
        const Entry& e = kv.second;
        if (e.pending > 0) return false;
        return e.lockedUntil.isZero() ? secondsBetween(e.last, now) >= double(kLockSeconds) : !(now < e.lockedUntil);
    });
    // Still full: the one entry with the earliest `last` goes, pending or not, so the caller's
    // insert brings the size back to exactly kMaxEntries.
    if (entries_.size() < kMaxEntries) return;
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    entries_.erase(oldest);
}

// Counts one failure for `addr`; true when it starts a lock.
bool LoginLockout::countFailure(const std::string& addr, const Time& now) {
    auto it = entries_.find(addr);
    if (it == entries_.end()) {
        // New addresses make room before inserting, so the map never grows past kMaxEntries.
        makeRoom(now);
        it = entries_.emplace(addr, Entry{}).first;
    }
    Entry& e = it->second;
    // A lock that has ended resets the entry but keeps pending, since reservations still under way
    // are released later by finishAttempt.
    if (!e.lockedUntil.isZero() && now > e.lockedUntil) e = Entry{.pending = e.pending};
    // Failures a lock period or more apart start over; e.g. a failure 15 minutes after the
    // previous one counts as the first.
    if (e.lockedUntil.isZero() && !e.last.isZero() && secondsBetween(e.last, now) >= double(kLockSeconds)) e.failures = 0;
    e.last = now;
    // The fifth failure sets a 15-minute lock and zeroes the count; true only then, so each lock
    // is logged once.
    if (++e.failures < kMaxFailures) return false;
    e.lockedUntil = now.addSeconds(double(kLockSeconds));
    e.failures = 0;
    return true;
}

std::optional<int64_t> LoginLockout::minutesLeft(const std::string& addr, const Time& now) {
    auto it = entries_.find(addr);
    // nullopt for an unknown address or when lockedUntil is not after now. Minutes are
    // floor(left/60)+1: 900 s left gives 16, 870 s gives 15, 30 s gives 1.
    if (it == entries_.end() || !(now < it->second.lockedUntil)) return std::nullopt;
    double left = secondsBetween(now, it->second.lockedUntil);
    return int64_t(left / 60) + 1;
}

std::optional<int64_t> LoginLockout::lockedMinutes(const std::string& addr, const Time& now) {
    std::lock_guard lock(mu_);
    return minutesLeft(addr, now);
}

void LoginLockout::recordFailure(const std::string& addr, const std::string& userName, const Time& now) {
    bool locked = false;
    {
        std::lock_guard lock(mu_);
        locked = countFailure(addr, now);
    }
    // Logging happens after the mutex is released, so other threads are not held on the table
    // meanwhile.
    if (locked) logLocked(addr, userName);
}

std::optional<int64_t> LoginLockout::reserveAttempt(const std::string& addr, const Time& now) {
    std::lock_guard lock(mu_);
    // A running lock answers its minutes without reserving.
    if (auto minutes = minutesLeft(addr, now)) return minutes;
    auto it = entries_.find(addr);
    if (it == entries_.end()) {
        makeRoom(now);
        // A new entry stamps `last` with now, so makeRoom sees it as just touched.
        it = entries_.emplace(addr, Entry{.last = now}).first;
    }
    Entry& e = it->second;
    // Attempts being checked count as failures until they are known, so
    // parallel guesses cannot all run before the lock takes hold.
    if (e.failures + e.pending >= kMaxFailures) return kLockSeconds / 60;
    // Each nullopt answer adds one pending that finishAttempt must take back; a refusal above
    // answers the full 15 minutes without setting a lock, e.g. three failures plus two pending
    // turn a sixth attempt away.
    ++e.pending;
    return std::nullopt;
}

void LoginLockout::finishAttempt(const std::string& addr, const std::string& userName, Attempt outcome,
                                 const Time& now) {
    bool locked = false;
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(addr);
        // Pending is released first whatever the outcome; the guard keeps it from dropping below
        // zero.
        if (it != entries_.end() && it->second.pending > 0) --it->second.pending;
        if (outcome == Attempt::SignedIn) {
            // A success removes the whole entry, clearing earlier failures for the address.
            if (it != entries_.end()) entries_.erase(it);
        } else if (outcome == Attempt::WrongPassword) {
            // Only a wrong password counts; Refused leaves count and lock as they were.
            locked = countFailure(addr, now);
        }
    }
    if (locked) logLocked(addr, userName);
}

size_t LoginLockout::size() {
    std::lock_guard lock(mu_);
    return entries_.size();
}

void LoginLockout::clear(const std::string& addr) {
    std::lock_guard lock(mu_);
    entries_.erase(addr);
}

void LoginLockout::reset() {
    std::lock_guard lock(mu_);
    entries_.clear();
}

void handleLogin(users::Area& area, Request& req, Response& res) {
    Store& st = area.st;
    LoginBody body;
    (void)readJSON(req, body);
    std::string addr = realIP(req);
    // Reserved before the password is hashed; a success clears the count.
    if (auto minutes = area.lockout.reserveAttempt(addr, Time::now())) {
        fail(res, 429, fmt::format("Zu viele Fehlversuche – noch {} Min gesperrt", *minutes));
        return;
    }
    // Names compare trimmed and case-folded; if several users match, the last in the list wins.
    std::string wanted(trimSpace(body.username));
    struct Found {
        std::optional<User> user;
        Settings settings;
    };
    Found f = st.Read([&](const Data& d) {
        Found out;
        for (const auto& u : d.Users)
            if (equalFold(u.Name, wanted)) out.user = u;
        // Only RemoteURL is copied; the rest of `settings` stays default when isExternal reads it.
        out.settings.RemoteURL = d.Settings.RemoteURL;
        return out;
    });
    // An unknown name and a wrong password take the same path, status and message; both count as
    // failures and wait failureDelay before answering.
    if (!f.user || !checkPassword(*f.user, body.password, area.options.passwordIterations)) {
        area.lockout.finishAttempt(addr, body.username, LoginLockout::Attempt::WrongPassword, Time::now());
        std::this_thread::sleep_for(area.options.failureDelay);
        fail(res, 401, "Benutzername oder Passwort falsch");
        return;
    }
    bool external = isExternal(f.settings, req);
    // A correct password from outside without Remote gets 403, recorded as Refused so the failure
    // count stays.
    if (external && !f.user->Remote) {
        area.lockout.finishAttempt(addr, body.username, LoginLockout::Attempt::Refused, Time::now());
        fail(res, 403, "Für dich ist der Zugriff von unterwegs nicht freigegeben – frag einen Admin");
        return;
    }
    area.lockout.finishAttempt(addr, body.username, LoginLockout::Attempt::SignedIn, Time::now());
    if (external) logf("Anmeldung von unterwegs: {} ({})", f.user->Name, addr);
    startSession(st, res, req, *f.user, body.remember);
    boost::json::object o;
    o["ok"] = true;
    o["mustChange"] = f.user->MustChange;
    writeJSON(res, 200, boost::json::value(std::move(o)));
}

// Removes only the session matching the cookie; other sessions of the same user stay. The cookie
// is cleared with Max-Age=0 even when none was sent.
void handleLogout(Store& st, Request& req, Response& res) {
    std::string token = req.cookie(kSessionCookie);
    if (!token.empty()) {
        st.Do([&](Data& d) { eraseIf(d.Sessions, [&](const Session& s) { return s.Token == token; }); });
    }
    res.headers().add("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0");
    boost::json::object o;
    o["ok"] = true;
    writeJSON(res, 200, boost::json::value(std::move(o)));
}

// Lists each user's id, name and photo value in store order.
void handleLoginUsers(Store& st, Request&, Response& res) {
    boost::json::array list = st.Read([](const Data& d) {
        boost::json::array a;
        for (const auto& u : d.Users) {
            boost::json::object o;
            o["id"] = u.ID;
            o["name"] = u.Name;
            o["photo"] = u.Photo;
            a.push_back(std::move(o));
        }
        return a;
    });
    writeJSON(res, 200, boost::json::value(std::move(list)));
}

void handleLoginUserPhoto(Store& st, Request& req, Response& res) {
    std::string id = req.param("id");
    // A photo is served only for an existing user whose Photo is above zero.
    bool has = st.Read([&](const Data& d) {
        for (const auto& u : d.Users)
            if (u.ID == id && u.Photo > 0) return true;
        return false;
    });
    if (!has) {
        notFound(res);
        return;
    }
    // The cache header is removed again when the file cannot be served, so the 404 does not carry
    // it.
    res.setHeader("Cache-Control", "private, max-age=3600");
    if (!servePhotoFile(req, res, photoPath(st.dataDir(), id), PhotoType::ByName)) {
        res.headers().remove("Cache-Control");
        notFound(res);
    }
}

// A user takes precedence; with neither, an empty JSON object is written with status 200.
void handleMe(Request&, Response& res, const Caller& caller) {
    boost::json::object o;
    if (caller.user) {
        const User& u = *caller.user;
        o["type"] = "user";
        o["id"] = u.ID;
        o["name"] = u.Name;
        o["admin"] = u.Admin;
        o["mustChange"] = u.MustChange;
        o["photo"] = u.Photo;
        o["legal"] = u.LegalAccepted;
    } else if (caller.device) {
        const Device& dv = *caller.device;
        o["type"] = "device";
        o["id"] = dv.ID;
        o["name"] = dv.Name;
        o["profile"] = dv.Profile;
    }
    writeJSON(res, 200, boost::json::value(std::move(o)));
}

}  // namespace kvl
