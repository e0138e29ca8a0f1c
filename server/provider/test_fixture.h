#pragma once
// Test helpers of the provider area: a tiny HTTP responder on 127.0.0.1 that
// answers canned bodies, and a server with an in-memory store whose routes run
// inside the real request frame with a caller lookup by device token.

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
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/frame.h"
#include "core/log.h"
#include "core/server.h"
#include "core/store.h"
#include "provider/provider.h"

namespace kvl::test {

// Answers every request with what `respond` returns for its target
// ("/player_api.php?..."), one connection at a time, then closes it.
class Responder {
public:
    struct Reply {
        int status = 200;
        std::string body;
    };
    using Fn = std::function<Reply(const std::string& target)>;

    explicit Responder(Fn respond) : respond_(std::move(respond)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    int port() const { return port_; }
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> targets() {
        std::lock_guard lock(mu_);
        return targets_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }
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
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                          std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
        for (size_t off = 0; off < out.size();) {
            ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += size_t(n);
        }
    }

    Fn respond_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> targets_;  // guarded by mu_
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

struct Answer {
    int status = 0;
    std::string body;
    boost::json::value json;

    std::string error() const {
        const auto* o = json.if_object();
        if (!o || !o->contains("error") || !o->at("error").is_string()) return {};
        return std::string(o->at("error").get_string());
    }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class ProviderAreaTest : public ::testing::Test {
protected:
    ProviderAreaTest() : srv(st) {
        resetLogForTest();
        clearChannelCache();
        st.Do([](Data& d) {
            d.Settings.SetupDone = true;
            d.Users.push_back(User{.ID = "u-admin", .Name = "admin", .Admin = true});
            d.Sessions.push_back(Session{"admin-session", "u-admin", Time::now().addSeconds(3600)});
        });
        provider::registerRoutes(router, srv);
        FrameHooks hooks;
        hooks.whoami = [this](Request& req) { return whoami(req); };
        frame = makeFrame(srv, router, hooks);
    }

    Caller whoami(Request& req) {
        std::string cookie = req.cookie("kvl_session");
        std::string bearer = req.header("Authorization");
        if (bearer.starts_with("Bearer ")) bearer = bearer.substr(7);
        return st.Read([&](Data& d) {
            Caller c;
            for (const auto& s : d.Sessions)
                if (!cookie.empty() && s.Token == cookie)
                    for (const auto& u : d.Users)
                        if (u.ID == s.UserID) c.user = u;
            if (c.user || bearer.empty()) return c;
            for (const auto& dev : d.Devices)
                if (!dev.Token.empty() && dev.Token == bearer) c.device = dev;
            return c;
        });
    }

    Answer call(std::string method, std::string target, std::string body = {}, const HeaderList& headers = {}) {
        Request req = makeRequest(std::move(method), std::move(target), std::move(body), "192.168.1.20:51234");
        for (const auto& [k, v] : headers) req.headers.add(k, v);
        MemoryResponse res;
        frame(req, res);
        Answer a{res.status(), res.body, nullptr};
        boost::system::error_code ec;
        auto v = boost::json::parse(res.body, ec);
        if (!ec) a.json = std::move(v);
        return a;
    }
    Answer asDevice(const std::string& token, std::string method, std::string target, std::string body = {},
                    HeaderList headers = {}) {
        headers.emplace_back("Authorization", "Bearer " + token);
        return call(std::move(method), std::move(target), std::move(body), headers);
    }
    Answer asAdmin(std::string method, std::string target, std::string body = {}) {
        return call(std::move(method), std::move(target), std::move(body), {{"Cookie", "kvl_session=admin-session"}});
    }

    // A linked profile; answers its token.
    std::string addDevice(const std::string& id, const std::string& profile, const Provider& p) {
        std::string token = "tok-" + id;
        st.Do([&](Data& d) {
            Device dev;
            dev.ID = id;
            dev.Profile = profile;
            dev.Name = "Gerät " + id;
            dev.Token = token;
            dev.Provider = p;
            d.Devices.push_back(dev);
        });
        return token;
    }

    Store st{""};
    Server srv;
    Router router;
    Handler frame;
};

}  // namespace kvl::test
