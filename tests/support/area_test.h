#pragma once
// Pieces shared by the areas' handler tests: calling the real request frame
// with a MemoryResponse, a small caller lookup for areas below the users
// area, and a canned HTTP responder on 127.0.0.1 standing in for a provider.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <functional>
#include <ostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/caller.h"
#include "core/log.h"
#include "core/server.h"
#include "core/store.h"
#include "http/frame.h"
#include "provider/connections.h"
#include "http/http.h"

namespace kvl {
// Closed word sets print as their words in test failures.
template <WordEnum E>
void PrintTo(const E& v, std::ostream* os) {
    *os << wordOf(v);
}
}  // namespace kvl

namespace kvl::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kLanPeer = "192.168.1.20:51234";
// Password hashing fast enough for tests.
inline constexpr int kTestIterations = 1000;

// What a handler answered, with the body read as JSON when it is JSON.
struct Answer {
    int status = 0;
    std::string body;
    Headers headers;
    boost::json::value json;

    const boost::json::value* at(std::string_view key) const {
        const auto* o = json.if_object();
        if (!o) return nullptr;
        auto it = o->find(key);
        return it == o->end() ? nullptr : &it->value();
    }
    std::string str(std::string_view key) const {
        const auto* v = at(key);
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
    }
    std::string error() const { return str("error"); }
    std::string header(std::string_view name) const { return headers.get(name); }
};

template <class Res>
Answer answerOf(Res& res) {
    Answer a{res.status(), res.body, res.headers(), nullptr};
    boost::system::error_code ec;
    auto v = boost::json::parse(res.body, ec);
    if (!ec) a.json = std::move(v);
    return a;
}

// Runs one request through `frame`.
template <class Res = MemoryResponse>
Answer callFrame(const Handler& frame, std::string method, std::string target, std::string body = {},
                 const HeaderList& headers = {}, std::string peer = kLanPeer) {
    Request req = makeRequest(std::move(method), std::move(target), std::move(body), std::move(peer));
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    Res res;
    frame(req, res);
    return answerOf(res);
}

// The caller the way the real lookup finds it: an unexpired session cookie
// first, then the device token as bearer header or `token` query value.
// `onDevice` runs inside the same store access for a device found.
inline Caller lookupCaller(Store& st, Request& req,
                           const std::function<void(Settings&, Device&, const Request&, const Time&)>& onDevice = {}) {
    std::string cookie = req.cookie("kvl_session");
    std::string bearer = req.header("Authorization");
    if (bearer.starts_with("Bearer ")) bearer = bearer.substr(7);
    if (bearer.empty()) bearer = req.query("token");
    return st.Seen([&](SeenState& d) {
        Caller c;
        Time now = Time::now();
        for (const auto& s : d.Sessions) {
            if (cookie.empty() || s.Token != cookie || s.Expires <= now) continue;
            for (const auto& u : d.Users)
                if (u.ID == s.UserID) c.user = u;
        }
        if (c.user || bearer.empty()) return c;
        for (auto& dev : d.Devices) {
            if (dev.Token.empty() || dev.Token != bearer) continue;
            if (onDevice) onDevice(d.Settings, dev, req, now);
            c.device = dev;
            break;
        }
        return c;
    });
}

inline constexpr const char* kAdminCookie = "kvl_session=admin-session";
inline constexpr const char* kUserCookie = "kvl_session=user-session";

// A finished setup with the administrator "admin" (id "u-admin") and, unless
// `userID` is empty, the web user "erika"; each signed in by the session
// behind kAdminCookie and kUserCookie, valid for an hour.
inline void seedSignedInUsers(Data& d, const std::string& userID = "u-plain") {
    d.Settings.SetupDone = true;
    Time later = Time::now().addSeconds(3600);
    d.Users.push_back(User{.ID = "u-admin", .Name = "admin", .Admin = true});
    d.Sessions.push_back(Session{"admin-session", "u-admin", later});
    if (userID.empty()) return;
    d.Users.push_back(User{.ID = userID, .Name = "erika"});
    d.Sessions.push_back(Session{"user-session", userID, later});
}

// The caller lookup of lookupCaller as the frame's access policy: everything
// counts as inside the home network and passes the same-origin rule.
class LookupPolicy : public AccessPolicy {
public:
    using OnDevice = std::function<void(Settings&, Device&, const Request&, const Time&)>;
    LookupPolicy(Store& st, OnDevice onDevice) : st_(st), onDevice_(std::move(onDevice)) {}

    bool remoteGate(Request&, Response&) override { return true; }
    SignedIn whoami(Request& req) override {
        Caller c = lookupCaller(st_, req, onDevice_);
        if (!c.user && !c.device) return {};
        bool user = c.user.has_value();
        bool admin = c.admin(), remote = user && c.user->Remote;
        return SignedIn{std::make_shared<const Caller>(std::move(c)), user, admin, remote};
    }
    bool sameOrigin(const Request&) override { return true; }
    bool isExternal(const Request&) override { return false; }
    std::string remoteHost() override { return {}; }

private:
    Store& st_;
    OnDevice onDevice_;
};

// The routes of `router` inside the real request frame, callers found by
// lookupCaller.
inline Handler frameWithLookup(const Router& router, Store& st, LookupPolicy::OnDevice onDevice = {}) {
    auto policy = std::make_shared<LookupPolicy>(st, std::move(onDevice));
    Handler frame = makeFrame(router, policy.get());
    return [policy, frame](Request& req, Response& res) { frame(req, res); };
}

// Connection counts the tests set directly.
struct FixedConnections : Connections {
    ConnCache counts;
    ConnInfo status(const Provider& p, double, std::stop_token) override { return counts.get(providerKey(p)); }
    ConnInfo cached(const Provider& p) override { return counts.get(providerKey(p)); }
};

inline bool logged(std::string_view msg) {
    for (const auto& e : logEntries())
        if (e.Msg == msg) return true;
    return false;
}

// A TCP listener on 127.0.0.1 that hands each connection, one at a time, to
// `serve` and closes it afterwards.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            ADD_FAILURE() << "test server cannot listen";
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }

    static bool sendAll(int c, std::string_view out) {
        while (!out.empty()) {
            ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            out.remove_prefix(size_t(n));
        }
        return true;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve_(c);
            ::close(c);
        }
    }

    std::function<void(int fd)> serve_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Answers every request with what `respond` returns for its target
// ("/player_api.php?..."), one connection at a time, then closes it; keeps the
// targets it saw.
class Responder {
public:
    struct Reply {
        int status = 200;
        std::string body;
    };
    using Fn = std::function<Reply(const std::string& target)>;

    explicit Responder(Fn respond) : respond_(std::move(respond)), server_([this](int c) { serve(c); }) {}
    // A responder whose answers are always 200 with the returned body.
    explicit Responder(std::function<std::string(const std::string& target)> body)
        : Responder(Fn([body = std::move(body)](const std::string& t) { return Reply{200, body(t)}; })) {}

    int port() const { return server_.port(); }
    std::string server() const { return "127.0.0.1:" + std::to_string(port()); }
    std::string base() const { return "http://" + server(); }
    std::vector<std::string> targets() {
        std::lock_guard lock(mu_);
        return targets_;
    }

private:
    void serve(int c) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, size_t(n));
        }
        auto sp1 = head.find(' ');
        auto sp2 = head.find(' ', sp1 + 1);
        std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard lock(mu_);
            targets_.push_back(target);
        }
        Reply r = respond_(target);
        LoopbackServer::sendAll(c, "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: application/json\r\n" +
                                       "Content-Length: " + std::to_string(r.body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + r.body);
    }

    Fn respond_;
    std::mutex mu_;
    std::vector<std::string> targets_;  // guarded by mu_
    LoopbackServer server_;             // last: its thread stops before the members it uses go
};

// A port on 127.0.0.1 where nothing listens.
inline int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace kvl::test
