#pragma once
// Shared by the recording tests: a server with an in-memory store and the
// area's routes in the real request frame, a caller lookup by session cookie
// or device token, local times, and a tiny HTTP responder on 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
#include "core/time.h"
#include "recording/recording.h"
#include "testsupport.h"

namespace kvl::test {

// The Unix time of a local wall-clock time.
inline Time localAt(int y, unsigned mo, unsigned d, int h, int mi) {
    int64_t wall = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60;
    int64_t guess = wall - localOffsetAt(wall);
    guess = wall - localOffsetAt(guess);
    return Time::fromUnix(guess);
}

// Answers every request with what `reply` returns for its target, and keeps
// the targets it saw.
class Responder {
public:
    explicit Responder(std::function<std::string(const std::string& target)> reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            ADD_FAILURE() << "responder cannot listen";
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> targets() {
        std::lock_guard lock(mu_);
        return targets_;
    }

private:
    void serve() {
        while (!stopping_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, size_t(n));
            }
            size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
            std::string target = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
            {
                std::lock_guard lock(mu_);
                targets_.push_back(target);
            }
            std::string body = reply_(target);
            std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            size_t off = 0;
            while (off < out.size()) {
                ssize_t n = ::write(c, out.data() + off, out.size() - off);
                if (n <= 0) break;
                off += size_t(n);
            }
            ::close(c);
        }
    }

    std::function<std::string(const std::string&)> reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> targets_;  // guarded by mu_
};

struct Answer {
    int status = 0;
    std::string body;
    boost::json::value json;

    std::string str(std::string_view key) const {
        const auto* o = json.if_object();
        if (!o) return {};
        auto it = o->find(key);
        if (it == o->end() || !it->value().is_string()) return {};
        return std::string(it->value().get_string());
    }
    std::string error() const { return str("error"); }
};

inline constexpr const char* kAdminCookie = "kvl_session=admin-session";
inline constexpr const char* kUserCookie = "kvl_session=user-session";

class RecordingTest : public ::testing::Test {
protected:
    RecordingTest() : srv(st) {
        resetLogForTest();
        // No cover lookup may leave the machine: a refused local port.
        ::setenv("KVL_TMDB_API", "http://127.0.0.1:9", 1);
        st.Do([](Data& d) {
            d.Settings.SetupDone = true;
            d.Users.push_back(User{.ID = "u-admin", .Name = "admin", .Admin = true});
            d.Users.push_back(User{.ID = "u-plain", .Name = "erika"});
            Time later = Time::now().addSeconds(3600);
            d.Sessions.push_back(Session{"admin-session", "u-admin", later});
            d.Sessions.push_back(Session{"user-session", "u-plain", later});
        });
        recording::registerRoutes(router, srv);
        FrameHooks hooks;
        hooks.whoami = [this](Request& req) { return whoami(req); };
        frame = makeFrame(srv, router, hooks);
    }
    ~RecordingTest() override { srv.tasks.stopAll(); }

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
                if (dev.Token == bearer) c.device = dev;
            return c;
        });
    }

    Answer call(std::string method, std::string target, std::string body, const std::string& header,
                const std::string& value) {
        Request req = makeRequest(std::move(method), std::move(target), std::move(body), "192.168.1.20:51234");
        if (!header.empty()) req.headers.add(header, value);
        MemoryResponse res;
        frame(req, res);
        Answer a{res.status(), res.body, nullptr};
        boost::system::error_code ec;
        auto v = boost::json::parse(res.body, ec);
        if (!ec) a.json = std::move(v);
        return a;
    }
    Answer asAdmin(std::string method, std::string target, std::string body = {}) {
        return call(std::move(method), std::move(target), std::move(body), "Cookie", kAdminCookie);
    }
    Answer asUser(std::string method, std::string target, std::string body = {}) {
        return call(std::move(method), std::move(target), std::move(body), "Cookie", kUserCookie);
    }
    Answer asDevice(const std::string& token, std::string method, std::string target, std::string body = {}) {
        return call(std::move(method), std::move(target), std::move(body), "Authorization", "Bearer " + token);
    }

    // A linked profile; answers its token.
    std::string addDevice(const std::string& id, const std::string& profile, const std::string& avatar = "") {
        st.Do([&](Data& d) {
            Device dev;
            dev.ID = id;
            dev.Name = "Gerät " + id;
            dev.Profile = profile;
            dev.Avatar = avatar;
            dev.Token = "tok-" + id;
            dev.Paired = Time::now();
            d.Devices.push_back(dev);
        });
        return "tok-" + id;
    }
    void addRecording(Recording r) {
        st.Do([&](Data& d) { d.Recordings.push_back(std::move(r)); });
    }
    std::vector<Recording> recordings() {
        return st.Read([](Data& d) { return std::vector<Recording>(d.Recordings.begin(), d.Recordings.end()); });
    }
    std::optional<Recording> byID(const std::string& id) {
        for (auto& r : recordings())
            if (r.ID == id) return r;
        return std::nullopt;
    }
    bool logged(std::string_view msg) {
        for (const auto& e : logEntries())
            if (e.Msg == msg) return true;
        return false;
    }
    std::string lastLog() {
        auto all = logEntries();
        return all.empty() ? "" : all.front().Msg;
    }
    // Waits until `pred` holds or two seconds pass.
    template <class P>
    bool eventually(P pred) {
        for (int i = 0; i < 200; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }

    Store st{""};
    Server srv;
    Router router;
    Handler frame;
};

}  // namespace kvl::test
