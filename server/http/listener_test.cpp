/*
 * Tests of the HTTP listener (`HttpRuntime`), each run against a live server on a kernel-chosen
 * loopback port. Each test sets the fixture's `handler`, calls `start` with the limits it needs,
 * then drives one or more raw `Client` sockets and checks the answers exactly as they appear on
 * the wire. The tests cover keep-alive and pipelining, header and body parsing, time limits, body
 * draining, file and streamed answers, `stop`, and the connection caps. Tests without the fixture
 * build their own runtime and stop it themselves.
 */
#include "listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>


#include "listener_test_client.h"

namespace kvl {
namespace {

using namespace std::chrono_literals;
using namespace listenertest;


// Fixture that owns one runtime per test; `TearDown` stops it, so connections and handler threads
// end with the test.
class ListenerTest : public ::testing::Test {
protected:
    // Port 0 lets the kernel pick a free port, and `localPort` reads it back into `port_` for the
    // clients. The served lambda looks up `handler` on every request, so the handler a test
    // assigns before `start` is the one that runs.
    void start(ListenerLimits limits = {}) {
        runtime_ = HttpRuntime::create(2);
        auto sock = runtime_->bind(0);
        ASSERT_TRUE(sock.has_value()) << sock.error();
        port_ = HttpRuntime::localPort(**sock);
        runtime_->serve(*sock, limits, [this](Request& req, Response& res) { handler(req, res); });
    }
    void TearDown() override {
        if (runtime_) runtime_->stop();
    }

    // Answers with the request body as read.
    void echoBody() {
        handler = [](Request& req, Response& res) {
            auto b = req.readBody(1 << 20);
            ASSERT_TRUE(b.has_value());
            res.send(200, b->bytes);
        };
    }

    // Default handler: it echoes the method, the decoded path, the raw query and the peer host, so
    // a test can see how the request line was parsed.
    std::function<void(Request&, Response&)> handler = [](Request& req, Response& res) {
        res.setHeader("Content-Type", "text/plain");
        res.send(200, req.method + " " + req.path + " ? " + req.rawQuery + " from " + req.peerHost);
    };
    std::unique_ptr<HttpRuntime> runtime_;
    int port_ = 0;
};

// The handler copies `remoteAddr` out to the test body, which checks after the loop that it holds
// host and port.
TEST_F(ListenerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    std::string remote;
    handler = [&](Request& req, Response& res) {
        remote = req.remoteAddr;
        res.send(200, req.method + " " + req.path + " ? " + req.rawQuery + " from " + req.peerHost);
    };
    start();
    Client c(port_);
    ASSERT_TRUE(c.connected());
    for (int i = 0; i < 3; ++i) {
        // The path is percent-decoded ("/a%20b" becomes "/a b"), while `rawQuery` keeps "%41" as
        // sent, as the expected body on the next lines shows.
        c.send(get("/a%20b/" + std::to_string(i) + "?x=1&y=%41"));
        auto r = c.read();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "GET /a b/" + std::to_string(i) + " ? x=1&y=%41 from 127.0.0.1");
        EXPECT_TRUE(r->headers.has("Date"));
        // A keep-alive answer to HTTP/1.1 carries no Connection header; only a closing answer
        // names it.
        EXPECT_FALSE(r->headers.has("Connection"));
        EXPECT_EQ(r->headers.get("Content-Length"), std::to_string(r->body.size()));
    }
    EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;

    // Two pipelined requests in one write.
    c.send(get("/p1") + get("/p2"));
    // Both answers must come back in request order. An empty query gives two spaces between "?"
    // and "from".
    auto r1 = c.read(), r2 = c.read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->body, "GET /p1 ?  from 127.0.0.1");
    EXPECT_EQ(r2->body, "GET /p2 ?  from 127.0.0.1");

    // The client's "Connection: close" ends the connection after the answer.
    c.send(get("/last", "Connection: close\r\n"));
    // The answer echoes "Connection: close", and then the server shuts the socket.
    auto last = c.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->headers.get("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
}

// HTTP/1.0 keeps the connection only when the request asks for keep-alive; the second request,
// without it, gets "close" and the socket ends.
TEST_F(ListenerTest, Http10ClosesUnlessKeepAliveAsked) {
    start();
    Client c(port_);
    c.send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.get("Connection"), "keep-alive");
    c.send("GET /old HTTP/1.0\r\n\r\n");
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.get("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
}

// For HEAD, all three answer kinds (plain, file and stream) must give the Content-Length of the
// body they would send, and send no body. A stream's `write` must return false.
TEST_F(ListenerTest, HeadSendsHeadersOnly) {
    TempFile file(1000);
    handler = [&](Request& req, Response& res) {
        if (req.path == "/file") return res.sendFile(200, file.fd(), 0, 1000);
        if (req.path == "/stream") {
            res.beginStream(200, 42);
            EXPECT_FALSE(res.write("not for HEAD"));
            return;
        }
        res.setHeader("Content-Type", "text/plain");
        res.send(200, "hello");
    };
    start();
    Client c(port_);
    const std::pair<std::string, std::string> cases[] = {{"/text", "5"}, {"/file", "1000"}, {"/stream", "42"}};
    for (const auto& [path, length] : cases) {
        c.send("HEAD " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
        // `read(true)` stops after the head, so any stray body bytes stay in the client buffer.
        auto r = c.read(true);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(r->headers.get("Content-Length"), length) << path;
    }
    // Had a body been sent, it would now be read as the next answer's head.
    c.send(get("/text"));
    // This GET parses only if no HEAD answer leaked body bytes.
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
}

// A handler that never calls `send` still produces a 200 with a zero-length body.
TEST_F(ListenerTest, HandlerThatAnswersNothingGivesEmpty200) {
    handler = [](Request&, Response&) {};
    start();
    Client c(port_);
    c.send(get("/"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.get("Content-Length"), "0");
    EXPECT_EQ(r->body, "");
}

// Each CR and LF in the header value becomes a space, giving "a  Injected: yes" with two spaces,
// so no second header line appears. A 204 drops its body and gets no Content-Length.
TEST_F(ListenerTest, HandlerHeadersAreKeptOnOneLine) {
    handler = [](Request&, Response& res) {
        res.setHeader("X-Test", "a\r\nInjected: yes");
        res.send(204, "ignored");
    };
    start();
    Client c(port_);
    c.send(get("/"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->headers.get("X-Test"), "a  Injected: yes");
    EXPECT_FALSE(r->headers.has("Injected"));
    EXPECT_FALSE(r->headers.has("Content-Length"));
}

TEST_F(ListenerTest, OversizedHeadGets431) {
    // Positional limits, as these tests use them: 1024 bytes of head, 10 s to receive the head, no
    // idle limit. A 2000-byte header overflows the head limit and gets 431, then the connection
    // closes.
    start(ListenerLimits{1024, 10s, std::nullopt});
    Client c(port_);
    c.send(get("/", "X-Big: " + std::string(2000, 'x') + "\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(c.closedByServer());

    // A new connection is needed because the first was closed; 500 bytes of header fit under 1024.
    Client ok(port_);
    ok.send(get("/", "X-Small: " + std::string(500, 'x') + "\r\n"));
    auto r2 = ok.read();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->status, 200);
}

TEST_F(ListenerTest, MalformedRequestGets400) {
    start();
    // These cases are a request line that is not HTTP, a bad percent escape and a target without a
    // leading "/". Each case gets its own client because every 400 ends its connection.
    const std::string cases[] = {"NOT HTTP AT ALL\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",
                                 "GET nopath HTTP/1.1\r\nHost: t\r\n\r\n"};
    for (const auto& raw : cases) {
        Client c(port_);
        c.send(raw);
        auto r = c.read();
        ASSERT_TRUE(r) << raw;
        EXPECT_EQ(r->status, 400) << raw;
        EXPECT_TRUE(c.closedByServer()) << raw;
    }
}

TEST_F(ListenerTest, SlowHeadIsClosedAfterHeaderTimeout) {
    // The head never gets its empty line, so the 1 s head timeout must close the socket without
    // any answer. The 4 s bound stays under the client's 5 s read timeout, after which
    // `closedByServer` would give false.
    start(ListenerLimits{65536, 1s, std::nullopt});
    Client c(port_);
    c.send("GET / HTTP/1.1\r\nHost: t\r\n");
    auto t0 = std::chrono::steady_clock::now();
    std::string got;
    EXPECT_TRUE(c.closedByServer(&got));
    EXPECT_EQ(got, "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST_F(ListenerTest, IdleKeepAliveConnectionIsClosed) {
    // With a 1 s idle limit, the close must come after about half a second and well within 4 s,
    // which shows the timer is neither immediate nor missing.
    start(ListenerLimits{65536, 10s, 1s});
    Client c(port_);
    c.send(get("/"));
    ASSERT_TRUE(c.read());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedByServer());
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GT(waited, 500ms);
    EXPECT_LT(waited, 4s);
}

TEST_F(ListenerTest, WithoutIdleLimitTheHeadTimeoutStartsWithTheNextRequest) {
    // Waiting 1.5 s is longer than the 1 s head timeout. The request is still served because,
    // without an idle limit, the head timer starts only when the next request begins.
    start(ListenerLimits{65536, 1s, std::nullopt});
    Client c(port_);
    c.send(get("/"));
    ASSERT_TRUE(c.read());
    std::this_thread::sleep_for(1500ms);
    c.send(get("/again"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(ListenerTest, BodyIsReadWithLimitAndRestDrained) {
    handler = [](Request& req, Response& res) {
        // With a limit of 4 bytes, the first request's 10-byte body yields "0123" flagged
        // truncated. The remaining 6 bytes must be drained so the second request parses, and the
        // connection stays open (no Connection header).
        auto b = req.readBody(4);
        ASSERT_TRUE(b.has_value());
        res.send(200, b->bytes + (b->truncated ? " truncated" : " complete"));
    };
    start();
    Client c(port_);
    c.send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "0123 truncated");
    EXPECT_FALSE(r->headers.has("Connection"));
    c.send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "abc complete");
}

TEST_F(ListenerTest, ChunkedRequestBody) {
    echoBody();
    start();
    Client c(port_);
    // The chunks are 5, 1 and 6 bytes ("hello", ",", " world"), giving 12 bytes; the ";ext=1"
    // extension is skipped. The follow-up GET shows the terminating chunk was fully consumed.
    c.send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n,\r\n6\r\n world\r\n0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello, world");
    c.send(get("/after"));
    EXPECT_TRUE(c.read());
}

// The end of a chunked body arriving a byte at a time, as a slow or hostile
// client may send it: the last chunk and its trailers still parse.
TEST_F(ListenerTest, ChunkedBodyEndingByteByByte) {
    // Each case sends `whole` in one write and then `bytewise` one byte per write, so the last
    // chunk and the trailers arrive split at every position.
    echoBody();
    start();
    struct Case {
        std::string_view whole, bytewise, body;
    };
    const Case cases[] = {
        {"", "0\r\n\r\n", ""},
        {"", "0\r\nX-Trailer: 1\r\n\r\n", ""},
        {"5\r\nhello", "\r\n0\r\n\r\n", "hello"},
    };
    for (const auto& c : cases) {
        Client cl(port_);
        // TCP_NODELAY turns off Nagle coalescing, so each one-byte send leaves as its own segment.
        int one = 1;
        ::setsockopt(cl.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        cl.send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(c.whole));
        for (char ch : c.bytewise) {
            std::this_thread::sleep_for(5ms);  // each byte its own read on the server
            cl.send(std::string_view(&ch, 1));
        }
        auto r = cl.read();
        ASSERT_TRUE(r) << c.bytewise;
        EXPECT_EQ(r->body, c.body);
        cl.send(get("/after"));
        EXPECT_TRUE(cl.read()) << c.bytewise;
    }
}

TEST_F(ListenerTest, ExpectContinue) {
    // With 100-continue, the client sends the body only after the interim 100. `Client::read`
    // returns the 100 as a reply without a body, because its status is below 200.
    handler = [](Request& req, Response& res) {
        if (req.path == "/deny") return res.send(401, "no");
        auto b = req.readBody(100);
        res.send(200, b ? b->bytes : "error");
    };
    start();
    Client c(port_);
    c.send("POST /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    auto interim = c.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    c.send("data");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "data");

    // Answered without reading: no 100, and the connection ends because the
    // body may still come.
    Client d(port_);
    // `/deny` answers without reading the body, so no 100 is sent. The server closes the
    // connection because 4 body bytes may still arrive.
    d.send("POST /deny HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    auto denied = d.read();
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 401);
    EXPECT_EQ(denied->headers.get("Connection"), "close");
}

// The handler answers 403 without reading a 10 MB body, so the server closes rather than drain it.
// The body is sent from a separate thread because that send may block once the server stops
// reading, while this thread has to read the answer.
TEST_F(ListenerTest, LargeUnreadBodyClosesConnection) {
    handler = [](Request&, Response& res) { res.send(403, "no"); };
    start();
    Client c(port_);
    std::thread sender([&] {
        c.send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n");
        c.send(std::string(400000, 'x'));
    });
    auto r = c.read();
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->headers.get("Connection"), "close");
}

// A client that sends a body one byte at a time must not hold a handler
// thread longer than the body deadline (or the drain deadline for a body the
// handler ignores), whatever the route does with it.
TEST_F(ListenerTest, TrickledBodyFreesTheHandlerByTheDeadline) {
    // A `status` of 0 means the client may see no answer, only the close.
    struct Case {
        const char* name;
        const char* path;
        const char* extra;  // header fields
        int status;         // the answer the client sees; 0 for none
    };
    const Case cases[] = {
        {"route that reads the body", "/read", "", 0},
        {"route that ignores the body", "/ignore", "", 200},
        {"Expect: 100-continue", "/read", "Expect: 100-continue\r\n", 0},
    };
    // Counts handler returns, so each case can check that exactly one handler finished by the time
    // the socket closed.
    std::atomic<int> handlersDone{0};
    handler = [&](Request& req, Response& res) {
        if (req.path == "/read") {
            auto b = req.readBody(1 << 20);
            if (!b) {
                ++handlersDone;
                return;  // the connection is gone; nothing to answer
            }
        }
        res.send(200, "ok");
        ++handlersDone;
    };
    // The trickle is one byte every 50 ms, about 20 bytes/s. That is far below a minimum rate of
    // 1024, so the body and drain deadlines of 1 s must end each case.
    ListenerLimits limits;
    limits.bodyGrace = 1s;
    limits.bodyMinRate = 1024;
    limits.drainTime = 1s;
    start(limits);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The trickle stops after 100 bytes (about 5 s), when the send fails, or once `stop` is
        // set after the close is seen.
        int before = handlersDone;
        Client c(port_);
        c.send(std::string("POST ") + tc.path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n" + tc.extra + "\r\n");
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            for (int i = 0; i < 100 && !stop; ++i) {
                if (::send(c.fd(), "x", 1, MSG_NOSIGNAL) != 1) return;
                std::this_thread::sleep_for(50ms);
            }
        });
        auto t0 = std::chrono::steady_clock::now();
        std::string got;
        bool closed = c.closedByServer(&got);
        auto waited = std::chrono::steady_clock::now() - t0;
        stop = true;
        trickle.join();
        EXPECT_TRUE(closed);
        EXPECT_LT(waited, 4s);
        EXPECT_EQ(handlersDone, before + 1);
        if (tc.status) {
            EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
        }
    }
}

// A steady body above the minimum rate is read to its end even when that
// takes longer than the grace time.
TEST_F(ListenerTest, SteadyBodyOutlastsTheGraceTime) {
    // 300 bytes every 150 ms is about 2000 bytes/s, above the minimum of 1000. The 3000-byte body
    // takes about 1.5 s, three times the 500 ms grace, yet must arrive whole.
    handler = [](Request& req, Response& res) {
        auto b = req.readBody(1 << 20);
        res.send(200, b ? std::to_string(b->bytes.size()) : b.error());
    };
    ListenerLimits limits;
    limits.bodyGrace = 500ms;
    limits.bodyMinRate = 1000;
    start(limits);
    Client c(port_);
    c.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 3000\r\n\r\n");
    for (int i = 0; i < 10; ++i) {
        c.send(std::string(300, 'x'));
        std::this_thread::sleep_for(150ms);
    }
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "3000");
}

TEST_F(ListenerTest, SendFileRangeArrivesExactlyThroughSlowReader) {
    // The answer is "PRE" plus 5,000,000 bytes of a 6 MiB file from offset 12345, so
    // Content-Length must be 5,000,003.
    TempFile file(6 << 20);
    const uint64_t offset = 12345, length = 5'000'000;
    handler = [&](Request&, Response& res) {
        res.setHeader("Content-Type", "application/octet-stream");
        res.sendFile(200, file.fd(), offset, length, "PRE");
    };
    start();
    // A small receive buffer and a late reader make the server's socket full,
    // so sendfile meets EAGAIN and partial writes.
    Client c(port_, 4096);
    // The 300 ms wait lets the server fill the 4096-byte receive buffer before any reading begins.
    c.send(get("/f"));
    std::this_thread::sleep_for(300ms);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.get("Content-Length"), std::to_string(3 + length));
    ASSERT_EQ(r->body.size(), 3 + length);
    // `EXPECT_TRUE` on `==` keeps a failure from printing megabytes of text. The second request
    // checks that the connection stayed in step after the partial writes.
    EXPECT_TRUE(r->body == "PRE" + file.data().substr(offset, length));
    c.send(get("/f"));
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), 3 + length);
}

TEST_F(ListenerTest, StreamingChunkedAndWithLength) {
    TempFile file(100000);
    handler = [&](Request& req, Response& res) {
        // The empty `write` must not emit a zero-size chunk, which would end the chunked body
        // early.
        if (req.path == "/chunked") {
            ASSERT_TRUE(res.beginStream(200, std::nullopt));
            EXPECT_TRUE(res.write("first,"));
            EXPECT_TRUE(res.write(""));
            EXPECT_TRUE(res.writeFile(file.fd(), 10, 50000));
            EXPECT_TRUE(res.write(",last"));
            res.endStream();
        } else if (req.path == "/length") {
            // Exactly 11 bytes are written against a declared length of 11, so the answer is
            // complete without `endStream`.
            res.beginStream(200, 11);
            res.write("hello ");
            res.write("world");
        } else if (req.path == "/short") {
            // Only 9 of the 100 declared bytes are written, so the server ends the answer by
            // closing.
            res.beginStream(200, 100);
            res.write("only this");
        }
    };
    start();
    Client c(port_);
    c.send(get("/chunked"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.get("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r->headers.has("Content-Length"));
    EXPECT_TRUE(r->body == "first," + file.data().substr(10, 50000) + ",last");

    c.send(get("/length"));
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.get("Content-Length"), "11");
    EXPECT_EQ(r->body, "hello world");

    // A stream that ends short of its length can only be ended by closing.
    c.send(get("/short"));
    std::string got;
    EXPECT_TRUE(c.closedByServer(&got));
    EXPECT_TRUE(got.ends_with("only this"));
}

TEST_F(ListenerTest, BlockingHandlersRunSideBySide) {
    // Owned by the handler: a handler thread still unlocks the mutex after
    // its answer reached the client and this test body has returned.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool released = false;
    };
    // The gate lives in a `shared_ptr` held by the handler. `wait_for` releases the mutex while
    // waiting, so the `/release` handler on a second connection can take the mutex and set
    // `released`. The test passes only if two handlers run at once.
    handler = [g = std::make_shared<Gate>()](Request& req, Response& res) {
        std::unique_lock lk(g->mu);
        if (req.path == "/wait") {
            bool ok = g->cv.wait_for(lk, 5s, [&] { return g->released; });
            res.send(200, ok ? "released" : "timed out");
        } else {
            g->released = true;
            g->cv.notify_all();
            res.send(200, "released the other");
        }
    };
    start();
    Client a(port_), b(port_);
    a.send(get("/wait"));
    // The 100 ms pause gives `/wait` time to start waiting first. `b` is read first because `a`
    // answers only after the release.
    std::this_thread::sleep_for(100ms);
    b.send(get("/release"));
    auto rb = b.read(), ra = a.read();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->body, "released");
}

TEST_F(ListenerTest, StopClosesIdleConnections) {
    start();
    Client c(port_);
    c.send(get("/"));
    ASSERT_TRUE(c.read());
    auto t0 = std::chrono::steady_clock::now();
    // `stop` must return within 3 s, close the idle keep-alive connection and stop accepting, so a
    // later connect fails.
    runtime_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(c.closedByServer());
    Client late(port_);
    EXPECT_FALSE(late.connected());
}

TEST_F(ListenerTest, StopEndsHandlerBlockedOnSlowClient) {
    // Because the client never reads, `sendFile` blocks on a full socket with a 32 MiB file.
    // `stop` must unblock it so the handler returns in time.
    TempFile file(32 << 20);
    std::atomic<bool> returned{false};
    handler = [&](Request&, Response& res) {
        res.sendFile(200, file.fd(), 0, file.data().size());
        returned = true;
    };
    start();
    Client c(port_, 4096);
    c.send(get("/never-read"));
    std::this_thread::sleep_for(300ms);
    auto t0 = std::chrono::steady_clock::now();
    runtime_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(returned);
}

// Binding the same port twice in one runtime fails, and the error text names the port and the
// cause.
TEST(HttpRuntimeBind, BusyPortNamesTheFailure) {
    auto rt = HttpRuntime::create(1);
    auto first = rt->bind(0);
    ASSERT_TRUE(first.has_value());
    int port = HttpRuntime::localPort(**first);
    auto second = rt->bind(port);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "listen tcp :" + std::to_string(port) + ": bind: address already in use");
}
// All connections come from 127.0.0.1, so the total cap and the per-client
// cap are each reached in turn by making the other one larger.
TEST(HttpRuntimeCaps, ConnectionsBeyondTheCapsGet503) {
    // Both cap settings allow exactly three connections from one client: either `total` or
    // `perClient` is 3, and the other is 10.
    for (auto caps : {ConnectionCaps{.total = 3, .perClient = 10}, ConnectionCaps{.total = 10, .perClient = 3}}) {
        SCOPED_TRACE(caps.total);
        auto rt = HttpRuntime::create(1, caps);
        auto sock = rt->bind(0);
        ASSERT_TRUE(sock.has_value()) << sock.error();
        int port = HttpRuntime::localPort(**sock);
        rt->serve(*sock, ListenerLimits{}, [](Request&, Response& res) { res.send(200, "ok"); });

        // Three are served; the fourth is refused at once.
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(std::make_unique<Client>(port));
            held.back()->send(get("/"));
            auto r = held.back()->read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
        }
        // The extra client sends nothing; the server writes the 503 as soon as it accepts, then
        // closes.
        Client extra(port);
        auto refused = extra.read();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
        EXPECT_EQ(refused->body, "too many connections\n");
        EXPECT_TRUE(extra.closedByServer());

        // A closed connection makes room again.
        held.pop_back();
        bool served = false;
        for (int attempt = 0; attempt < 50 && !served; ++attempt) {
            Client again(port);
            again.send(get("/"));
            auto r = again.read();
            served = r && r->status == 200;
            if (!served) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(served);
        rt->stop();
    }
}

}  // namespace
}  // namespace kvl
