#include "http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain socket server on 127.0.0.1 that hands every connection's request
// head to a script. Scripts may block in wait(); the destructor wakes them and
// closes every socket.
class ScriptServer {
public:
    using Script = std::function<void(ScriptServer&, int fd, const std::string& head)>;

    explicit ScriptServer(Script script) : script_(std::move(script)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listenFd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~ScriptServer() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
        }
        cv_.notify_all();
        ::shutdown(listenFd_, SHUT_RDWR);
        ::close(listenFd_);
        acceptor_.join();
        for (auto& w : workers_) w.join();
        for (int fd : conns_) ::close(fd);
    }

    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

    // Blocks until the server is destroyed.
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_; });
    }

    std::vector<std::string> heads() {
        std::lock_guard lock(mu_);
        return heads_;
    }

    static bool sendAll(int fd, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

private:
    void acceptLoop() {
        for (;;) {
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard lock(mu_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            conns_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard lock(mu_);
            heads_.push_back(head);
        }
        script_(*this, fd, head);
        ::shutdown(fd, SHUT_WR);
    }

    Script script_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<int> conns_;
    std::vector<std::thread> workers_;
    std::vector<std::string> heads_;
};

std::string okHead(size_t contentLength) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(contentLength) + "\r\nX-Test: yes\r\nConnection: close\r\n\r\n";
}

TEST(HttpClient, GetReadsStatusHeadersAndBody) {
    ScriptServer srv([](ScriptServer&, int fd, const std::string&) {
        ScriptServer::sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nX-Test: yes\r\n\r\nnope!");
    });
    auto r = httpGet(srv.url("/x"), 5s, 1 << 20);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->headers.get("x-test"), "yes");
    EXPECT_EQ(r->body, "nope!");
    EXPECT_FALSE(r->truncated);
    EXPECT_FALSE(r->bodyError);
}

TEST(HttpClient, SendsNoUserAgentUnlessAsked) {
    ScriptServer srv([](ScriptServer&, int fd, const std::string&) { ScriptServer::sendAll(fd, okHead(0)); });
    ASSERT_TRUE(httpGet(srv.url("/a"), 5s, 100));
    HttpRequestOptions opt;
    opt.url = srv.url("/b");
    opt.headers.set("User-Agent", "Kavolin-MediaServer/0.5");
    ASSERT_TRUE(httpRequest(opt));
    auto heads = srv.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].find("User-Agent"), std::string::npos) << heads[0];
    EXPECT_NE(heads[1].find("User-Agent: Kavolin-MediaServer/0.5\r\n"), std::string::npos) << heads[1];
}

TEST(HttpClient, PostSendsBodyWithCallersContentTypeOnly) {
    ScriptServer srv([](ScriptServer&, int fd, const std::string& head) {
        // Read the body that follows the head (Content-Length is small).
        std::string rest = head.substr(head.find("\r\n\r\n") + 4);
        char buf[256];
        while (rest.size() < 7) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            rest.append(buf, static_cast<size_t>(n));
        }
        ScriptServer::sendAll(fd, okHead(rest.size()) + rest);
    });
    HttpRequestOptions opt;
    opt.method = "POST";
    opt.url = srv.url("/post");
    opt.body = "{\"a\":1}";
    auto r = httpRequest(opt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "{\"a\":1}");
    auto head = srv.heads().at(0);
    EXPECT_EQ(head.rfind("POST /post HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
    EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
}

TEST(HttpClient, FollowsRedirectsUpToTen) {
    ScriptServer srv([](ScriptServer&, int fd, const std::string& head) {
        // /r/N redirects to /r/N-1; /r/0 answers.
        auto path = head.substr(4, head.find(' ', 4) - 4);
        int n = std::stoi(path.substr(3));
        if (n == 0) {
            ScriptServer::sendAll(fd, okHead(4) + "done");
        } else {
            ScriptServer::sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /r/" + std::to_string(n - 1) +
                                          "\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
        }
    });
    auto ok = httpGet(srv.url("/r/10"), 5s, 100);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "done");

    auto tooMany = httpGet(srv.url("/r/11"), 5s, 100);
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().kind, HttpErrorKind::TooManyRedirects);
}

TEST(HttpClient, CapTruncatesBodyAndEndsTransfer) {
    ScriptServer srv([](ScriptServer&, int fd, const std::string&) {
        const std::string big(1 << 20, 'x');
        ScriptServer::sendAll(fd, okHead(big.size() * 8));
        for (int i = 0; i < 8; ++i) {
            if (!ScriptServer::sendAll(fd, big)) return;
        }
    });
    struct Case {
        uint64_t cap;
        bool truncated;
    };
    for (auto c : {Case{10, true}, Case{100000, true}, Case{(8u << 20) - 1, true}, Case{8u << 20, false}}) {
        auto r = httpGet(srv.url("/big"), 20s, c.cap);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body.size(), std::min<uint64_t>(c.cap, 8u << 20));
        EXPECT_EQ(r->truncated, c.truncated) << c.cap;
        EXPECT_FALSE(r->bodyError) << c.cap;
    }
}

TEST(HttpClient, SinkReceivesBytesAsTheyArrive) {
    std::mutex mu;
    std::condition_variable cv;
    int released = 0;
    ScriptServer srv([&](ScriptServer&, int fd, const std::string&) {
        ScriptServer::sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        for (int i = 0; i < 3; ++i) {
            ScriptServer::sendAll(fd, "part" + std::to_string(i) + ";");
            // The next part is sent only after the client has seen this one.
            std::unique_lock lock(mu);
            cv.wait_for(lock, 5s, [&] { return released > i; });
        }
    });
    std::string seen;
    int headStatus = 0;
    HttpRequestOptions opt;
    opt.url = srv.url("/live");
    opt.onHead = [&](int status, const Headers&) {
        headStatus = status;
        return true;
    };
    opt.sink = [&](std::string_view chunk) {
        seen.append(chunk);
        std::lock_guard lock(mu);
        released = static_cast<int>(std::count(seen.begin(), seen.end(), ';'));
        cv.notify_all();
        return true;
    };
    auto r = httpRequest(opt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(headStatus, 200);
    EXPECT_EQ(seen, "part0;part1;part2;");
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(r->bodyBytes, seen.size());
}

TEST(HttpClient, SinkOrHeadCanEndTheTransfer) {
    ScriptServer srv([](ScriptServer&, int fd, const std::string&) {
        ScriptServer::sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        const std::string chunk(64 * 1024, 'y');
        for (int i = 0; i < 1000 && ScriptServer::sendAll(fd, chunk); ++i) {
        }
    });
    HttpRequestOptions opt;
    opt.url = srv.url("/s");
    uint64_t got = 0;
    opt.sink = [&](std::string_view c) {
        got += c.size();
        return got < 100000;
    };
    auto bySink = httpRequest(opt);
    ASSERT_TRUE(bySink);
    ASSERT_TRUE(bySink->bodyError);
    EXPECT_EQ(bySink->bodyError->kind, HttpErrorKind::Aborted);
    EXPECT_LT(got, 64u * 1024 * 1000);

    opt.sink = [&](std::string_view) {
        ADD_FAILURE() << "body after a refused head";
        return false;
    };
    opt.onHead = [](int, const Headers&) { return false; };
    auto byHead = httpRequest(opt);
    ASSERT_TRUE(byHead);
    EXPECT_EQ(byHead->status, 200);
    EXPECT_FALSE(byHead->bodyError);
    EXPECT_EQ(byHead->bodyBytes, 0u);
}

TEST(HttpClient, WholeRequestTimeOutCoversAStalledBody) {
    ScriptServer srv([](ScriptServer& s, int fd, const std::string&) {
        ScriptServer::sendAll(fd, okHead(1000) + "only-a-bit");
        s.wait();
    });
    auto r = httpGet(srv.url("/slow"), 300ms, 1 << 20);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "only-a-bit");
    ASSERT_TRUE(r->bodyError);
    EXPECT_EQ(r->bodyError->kind, HttpErrorKind::Timeout);
    EXPECT_EQ(r->bodyError->message, "Zeitüberschreitung");
}

TEST(HttpClient, TimeOutBeforeTheHeadIsAnError) {
    ScriptServer srv([](ScriptServer& s, int, const std::string&) { s.wait(); });
    auto r = httpGet(srv.url("/silent"), 300ms, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
}

// The stop must end a transfer that is waiting for bytes at once, not at the
// next time-out or chunk. `headFirst` chooses a stall in the body or before
// the head.
class HttpClientStop : public ::testing::TestWithParam<bool> {};

TEST_P(HttpClientStop, EndsStalledTransferPromptly) {
    const bool headFirst = GetParam();
    ScriptServer srv([headFirst](ScriptServer& s, int fd, const std::string&) {
        if (headFirst) ScriptServer::sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc");
        s.wait();
    });
    std::stop_source source;
    HttpRequestOptions opt;
    opt.url = srv.url("/stall");
    opt.stop = source.get_token();
    opt.sink = [](std::string_view) { return true; };

    Clock::time_point stoppedAt;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stoppedAt = Clock::now();
        source.request_stop();
    });
    auto r = httpRequest(opt);
    auto returnedAt = Clock::now();
    stopper.join();

    const HttpError* err = nullptr;
    if (headFirst) {
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->bodyError);
        EXPECT_EQ(r->bodyBytes, 3u);
        err = &*r->bodyError;
    } else {
        ASSERT_FALSE(r);
        err = &r.error();
    }
    EXPECT_EQ(err->kind, HttpErrorKind::Cancelled);
    EXPECT_EQ(err->message, "Abgebrochen");
    EXPECT_LT(returnedAt - stoppedAt, 150ms);
}

INSTANTIATE_TEST_SUITE_P(StallPoint, HttpClientStop, ::testing::Bool());

TEST(HttpClient, StoppedTokenSendsNothing) {
    ScriptServer srv([](ScriptServer&, int fd, const std::string&) { ScriptServer::sendAll(fd, okHead(0)); });
    std::stop_source source;
    source.request_stop();
    HttpRequestOptions opt;
    opt.url = srv.url("/x");
    opt.stop = source.get_token();
    auto r = httpRequest(opt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Cancelled);
    EXPECT_TRUE(srv.heads().empty());
}

// Provider URLs carry user name and password in path and query; no part of
// the URL may reach an error text.
TEST(HttpClient, ErrorTextsCarryNoPartOfTheUrl) {
    int closedPort;
    {
        ScriptServer gone([](ScriptServer&, int, const std::string&) {});
        closedPort = std::stoi(gone.url("").substr(17));
    }
    ScriptServer garbage([](ScriptServer&, int fd, const std::string&) {
        ScriptServer::sendAll(fd, "this is not http\r\n\r\n");
    });
    ScriptServer cut([](ScriptServer&, int fd, const std::string&) {
        ScriptServer::sendAll(fd, okHead(100000) + "short");
    });
    const std::string creds = "/live/geheimUser/geheimPass/77.ts?username=geheimUser&password=geheimPass";
    struct Case {
        std::string url;
        std::optional<HttpErrorKind> kind;  // none: any kind
        std::string message;                // exact, or "" when not fixed
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(closedPort) + creds, HttpErrorKind::Connect,
         "Verbindung fehlgeschlagen: Connection refused"},
        {"ftp://geheimUser:geheimPass@127.0.0.1" + creds, HttpErrorKind::Setup, ""},
        {"http://geheimUser:geheimPass@[::1" + creds, HttpErrorKind::Setup, ""},
        {garbage.url(creds), HttpErrorKind::Transfer, "Übertragung fehlgeschlagen: keine gültige HTTP-Antwort"},
    };
    for (const auto& c : cases) {
        auto r = httpGet(c.url, 5s, 100);
        ASSERT_FALSE(r) << c.url;
        if (c.kind) {
            EXPECT_EQ(r.error().kind, *c.kind) << c.url << ": " << r.error().message;
        }
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message);
        }
        for (const char* secret : {"geheim", "127.0.0.1", "live", "77"}) {
            EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
        }
    }
    auto partial = httpGet(cut.url(creds), 5s, 1 << 20);
    ASSERT_TRUE(partial);
    ASSERT_TRUE(partial->bodyError);
    EXPECT_EQ(partial->bodyError->kind, HttpErrorKind::Transfer);
    EXPECT_EQ(partial->bodyError->message.find("geheim"), std::string::npos);
}

}  // namespace
}  // namespace kvl
