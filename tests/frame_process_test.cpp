// The request frame on the real binary: keep-alive, HEAD, the page and its
// stamp, security headers, and restart by re-executing the same process.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "testsupport.h"

namespace kvl::test {
namespace {

using namespace std::chrono_literals;

// One HTTP/1.1 connection on which requests are sent one after another.
class Conn {
public:
    // Opens a TCP socket to the loopback address and connects it. The five-second receive timeout
    // is set before connecting, so a later recv that gets no data fails instead of blocking the
    // test. When recv fails, fill returns false and roundTrip gives up early. ok_ records only
    // whether connect succeeded.
    explicit Conn(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // The socket lives as long as the object, so every roundTrip of one Conn reuses the same
    // server connection; the keep-alive test depends on this.
    ~Conn() { close(fd_); }
    bool ok() const { return ok_; }

    // Sends a request and reads one answer; answers the head and body.
    std::pair<std::string, std::string> roundTrip(const std::string& method, const std::string& path,
                                                  bool headOnly = false) {
        // Each request has only a Host header and no body. Under HTTP/1.1 the connection stays
        // open after the answer unless the server closes it.
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return
        // instead of SIGPIPE, which would end the whole test process. A short or failed send
        // yields an empty pair.
        if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return {};
        size_t end;
        // The head may arrive split over several recv calls. buf_ may also already hold bytes left
        // over from an earlier answer. The loop reads until the blank line is in the buffer, and
        // returns an empty pair on timeout or close.
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return {};
        // The four bytes of the blank line stay with the head. Erasing the head from buf_ leaves
        // only the body and any later bytes, so the next parse starts at this answer's body.
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        size_t length = 0;
        std::smatch m;
        // The header name is matched case-insensitively. If there is no Content-Length, length
        // stays 0 and the body is taken as empty. For example, "Content-Length: 27" gives a length
        // of 27.
        if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase)))
            length = std::stoul(m[1]);
        // A HEAD answer announces the GET body's length but sends no body. Waiting for that many
        // bytes would swallow the next answer's head, or block until the timeout.
        if (headOnly) length = 0;
        // If the connection times out or closes before the whole body arrives, whatever is
        // buffered is returned as the body.
        while (buf_.size() < length)
            if (!fill()) return {head, buf_};
        // Only the announced number of bytes is handed out; any surplus stays in buf_ for the next
        // roundTrip on this connection.
        std::string body = buf_.substr(0, length);
        buf_.erase(0, length);
        return {head, body};
    }

private:
    // Appends one recv of at most 64 KiB to buf_. It returns false on error, on the SO_RCVTIMEO
    // timeout, and on an orderly close, where recv returns 0.
    bool fill() {
        char b[65536];
        ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0) return false;
        buf_.append(b, size_t(n));
        return true;
    }
    int fd_ = -1;
    bool ok_ = false;
    // Received bytes not yet handed out by roundTrip; they carry over from one call to the next.
    std::string buf_;
};

// Takes the value after "app.js?v=" up to the closing quote, which may contain only digits and
// lower-case letters. Returns an empty string when the page has no such reference; the tests treat
// that as a failure.
std::string stampOf(const std::string& page) {
    std::smatch m;
    if (std::regex_search(page, m, std::regex("app\\.js\\?v=([0-9a-z]+)\""))) return m[1];
    return "";
}

// All six requests share one Conn. If an answer closed the connection or announced a wrong length,
// every later round trip would come back empty or misparsed.
TEST(FrameProcess, KeepAliveHeadPageAndHeaders) {
    ServerProcess srv;
    ASSERT_TRUE(srv.waitReady()) << srv.child().err();
    Conn c(srv.port());
    ASSERT_TRUE(c.ok());

    auto [h1, page] = c.roundTrip("GET", "/");
    EXPECT_NE(h1.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(h1.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(h1.find("X-Frame-Options: DENY"), std::string::npos);
    EXPECT_FALSE(stampOf(page).empty()) << page;

    // The script must carry no-cache, while the logo below must carry no Cache-Control header at
    // all.
    auto [h2, js] = c.roundTrip("GET", "/app.js");
    EXPECT_NE(h2.find("Cache-Control: no-cache"), std::string::npos) << h2;
    EXPECT_FALSE(js.empty());

    auto [h3, logo] = c.roundTrip("GET", "/logo.svg");
    EXPECT_EQ(h3.find("Cache-Control"), std::string::npos) << h3;
    EXPECT_NE(logo.find("<svg"), std::string::npos);

    // headOnly keeps roundTrip from waiting for body bytes. h4's Content-Length is then compared
    // with the real GET body further down.
    auto [h4, none] = c.roundTrip("HEAD", "/api/info", true);
    EXPECT_NE(h4.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(h4.find("Content-Type: application/json"), std::string::npos);

    auto [h5, info] = c.roundTrip("GET", "/api/info");
    EXPECT_NE(info.find("\"app\":\"kavolind\""), std::string::npos) << info;
    // The announced length must equal the exact byte count actually read as the body.
    EXPECT_NE(h5.find("Content-Length: " + std::to_string(info.size())), std::string::npos);
    // HEAD announced the same length as the real answer.
    EXPECT_NE(h4.find("Content-Length: " + std::to_string(info.size())), std::string::npos) << h4;

    // Without a session or token, /api/me answers 401 with nosniff set and a one-line JSON error
    // ending in a newline.
    auto [h6, denied] = c.roundTrip("GET", "/api/me");
    EXPECT_NE(h6.find("HTTP/1.1 401"), std::string::npos);
    EXPECT_NE(h6.find("X-Content-Type-Options: nosniff"), std::string::npos);
    EXPECT_EQ(denied, "{\"error\":\"Bitte anmelden\"}\n");
}

// A page of another site, or one whose name was made to resolve to this
// server, cannot drive the public routes that change state; an app, which
// sends neither Origin nor Sec-Fetch-Site, still can.
TEST(FrameProcess, ForeignPagesAndNamesCannotDriveThePublicRoutes) {
    ServerProcess srv;
    ASSERT_TRUE(srv.waitReady()) << srv.child().err();
    // The exact body of every 403 refusal; it is compared only in the 403 cases.
    const std::string refused = "{\"error\":\"Anfrage von einer fremden Seite abgelehnt\"}\n";
    // Each case has a name for the trace, the extra request headers, and the expected status.
    struct Attack {
        const char* name;
        std::vector<std::string> headers;
        long status;
    };
    // Three cases expect 403: a foreign Origin with a JSON body, a foreign Origin with a
    // text/plain body, and Sec-Fetch-Site cross-site. The fourth sends a Host naming another
    // server and expects 421.
    const Attack attacks[] = {
        {"foreign Origin", {"Origin: https://evil.example.com", "Content-Type: application/json"}, 403},
        {"text/plain form", {"Origin: http://evil.example.com", "Content-Type: text/plain"}, 403},
        {"Sec-Fetch-Site: cross-site", {"Sec-Fetch-Site: cross-site", "Content-Type: application/json"}, 403},
        {"foreign Host", {"Host: rebind.evil.example.com:8790", "Content-Type: application/json"}, 421},
    };
    for (std::string route : {"/api/login", "/api/setup/step", "/api/pair", "/api/pair/known"}) {
        for (const auto& a : attacks) {
            SCOPED_TRACE(route + " · " + a.name);
            // Every route gets the same body, so the expected status depends only on the headers
            // of each case.
            auto r = http({"POST", srv.base() + route, a.headers, std::string(R"({"to":2,"username":"a","password":"b"})")});
            EXPECT_EQ(r.status, a.status);
            // A 421 answer is not compared with the refusal text.
            if (a.status == 403) {
                EXPECT_EQ(r.body, refused);
            }
        }
        // The app's way in is unchanged.
        auto app = http({"POST", srv.base() + route, {"Content-Type: application/json"}, std::string("{}")});
        EXPECT_NE(app.status, 421) << route;
        EXPECT_NE(app.body, refused) << route;
    }
    // Pages of this server, under the names the apps and browsers use.
    for (std::string host : {"127.0.0.1", "kavolin.local", "localhost"}) {
        // The Host header names each accepted host together with the server's port, and each must
        // get 200.
        auto r = http({"GET", srv.base() + "/api/info", {"Host: " + host + ":" + std::to_string(srv.port())}});
        EXPECT_EQ(r.status, 200) << host;
    }
}

TEST(FrameProcess, TheVendorPagesMayCallTheWebApiPathsOnly) {
    ServerProcess srv;
    ASSERT_TRUE(srv.waitReady()) << srv.child().err();
    for (std::string path : {"/api/info", "/api/pair/known", "/api/progress", "/api/progress/r1",
                             "/api/recordings", "/api/recordings/r1/hls.m3u8"}) {
        // A preflight from the vendor web origin to one of the web API paths answers 204 and
        // echoes that origin.
        auto r = http({"OPTIONS", srv.base() + path, {"Origin: https://kavolin.app"}});
        EXPECT_EQ(r.status, 204) << path;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://kavolin.app") << path;
    }
    // "/api/progressx" shows that the allowed paths are not matched as a bare string prefix.
    // "/api/progress" and "/api/progress/r1" are allowed, but this one is not.
    for (std::string path : {"/api/status", "/api/pair", "/api/progressx", "/"}) {
        auto r = http({"OPTIONS", srv.base() + path, {"Origin: https://kavolin.app"}});
        EXPECT_EQ(r.status, 200) << path;  // the page, as for any method without a route
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << path;
    }
}

TEST(FrameProcess, RestartReexecutesInTheSameProcessOnce) {
    TempDir t;
    // The state holds an administrator, so the login below can obtain a session.
    writeFile(t / "data" / "data.json", stateWithAdmin("admin", "geheim123"));
    ServerProcess srv({t / "data", {}, {}});
    ASSERT_TRUE(srv.waitReady()) << srv.child().err();
    std::string stamp1 = stampOf(httpGet(srv.base() + "/").body);
    std::string cookie = login(srv.base(), "admin", "geheim123");
    ASSERT_FALSE(cookie.empty()) << srv.child().err();
    // Without this pause, a restart within the same second could produce the same stamp, and the
    // stamp1/stamp2 check would fail for the wrong reason.
    std::this_thread::sleep_for(1100ms);  // the stamp has a resolution of one second

    std::vector<std::string> h = {"Cookie: kvl_session=" + cookie, "Content-Type: application/json"};
    // Two restart requests are sent back to back. Both must answer 200, yet the log count below
    // requires exactly one restart.
    auto r1 = httpSend("POST", srv.base() + "/api/restart", "", h);
    auto r2 = httpSend("POST", srv.base() + "/api/restart", "", h);
    EXPECT_EQ(r1.status, 200);
    EXPECT_EQ(r1.body, "{\"ok\":true}\n");
    EXPECT_EQ(r2.status, 200);

    // Waits for the ready line printed by the re-executed server. The argument 2 is passed here,
    // and 3 in the check further down.
    auto again = srv.child().waitForLine("KVL_READY", 20s, 2);
    ASSERT_TRUE(again) << srv.child().err();
    EXPECT_TRUE(srv.child().running());  // same PID, still our child
    ASSERT_TRUE(srv.waitReady());
    std::this_thread::sleep_for(1500ms);  // a second restart would have come by now
    EXPECT_FALSE(srv.child().waitForLine("KVL_READY", 100ms, 3));
    std::string err = srv.child().err();
    size_t restarts = 0;
    // Counts the restart log lines. p is advanced by one after each hit so that the same hit is
    // not counted twice.
    for (size_t p = 0; (p = err.find("Server wird neu gestartet", p)) != std::string::npos; ++p) ++restarts;
    EXPECT_EQ(restarts, 1u);
    EXPECT_NE(err.find("Neustart angefordert von admin"), std::string::npos);
    std::string stamp2 = stampOf(httpGet(srv.base() + "/").body);
    // The page served after the restart carries a new stamp.
    EXPECT_NE(stamp1, stamp2);

    srv.child().signal(SIGTERM);
    // The re-executed server still ends with status zero on SIGTERM.
    EXPECT_EQ(srv.child().wait(10s), 0);
}

}  // namespace
}  // namespace kvl::test
