// HTTP/2 on the TLS listener: curl, nghttp and openssl as the clients people
// use, and a small nghttp2 client for what they would not do (stop reading,
// open a thousand streams, send oversized heads).

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "h2_session.h"
#include "listener.h"
#include "listener_test_client.h"
#include "static_files.h"
#include "testsupport.h"

namespace kvl {
namespace {

using namespace listenertest;
using namespace std::chrono_literals;

using test::runTool;

// ASCII-only lowering; the cast to unsigned char keeps std::tolower defined for bytes above 127,
// and the result lets one substring search match header names whatever case either protocol's
// output gives them.
std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An HTTP/2 client over TLS built on nghttp2, driven step by step by the test.
class H2Client {
public:
    // Filled only by the session callbacks below: status from the :status field, body from DATA
    // chunks, and closed and error when the stream ends, where error 0 means it closed with
    // NO_ERROR.
    struct Result {
        int status = 0;
        std::string body;
        bool closed = false;
        uint32_t error = 0;
    };

    // If the TLS handshake fails the constructor returns early with ready_ false and ng_ null, so
    // every test checks ready() before calling request() or pump(); `this` is given as the
    // session's user data so the static callbacks can reach the instance.
    explicit H2Client(int port) : raw_(port) {
        cctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(cctx_);
        SSL_set_fd(ssl_, raw_.fd());
        // ALPN wire form is a length-prefixed list, so the single entry is the length byte 2
        // followed by the two letters.
        static const unsigned char kAlpn[] = {2, 'h', '2'};
        SSL_set_alpn_protos(ssl_, kAlpn, sizeof kAlpn);
        if (SSL_connect(ssl_) != 1) return;
        nghttp2_session_callbacks* cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_send_callback(cb, onSend);
        nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
        nghttp2_option* opt;
        nghttp2_option_new(&opt);
        // Raises the library's own cap on header blocks it will send, so the 120,000-byte and 2
        // MiB blocks of OversizedHeadsAreRefused reach the server instead of being refused
        // locally.
        nghttp2_option_set_max_send_header_block_length(opt, 8 << 20);
        // Until the server's SETTINGS arrive, open as many streams as asked.
        nghttp2_option_set_peer_max_concurrent_streams(opt, 100000);
        nghttp2_session_client_new2(&ng_, cb, this, opt);
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cb);
        // An empty SETTINGS frame; the library sends it with the client preface on the first
        // nghttp2_session_send.
        nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, nullptr, 0);
        ready_ = true;
    }
    // Destroying a client mid-stream is how AClientThatGoesAwayReleasesItsHandler makes the peer
    // disappear; ng_ is null when the handshake failed.
    ~H2Client() {
        if (ng_) nghttp2_session_del(ng_);
        SSL_free(ssl_);
        SSL_CTX_free(cctx_);
    }

    bool ready() const { return ready_; }

    // `body`, when given, is sent as the peer's window allows; with
    // `trickled` only as much of it as feed() has handed out so far.
    int32_t request(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> extra = {},
                    const std::string* body = nullptr, bool trickled = false) {
        // Pseudo-header fields must precede regular ones, so the caller's extra fields are
        // appended after them.
        std::vector<std::pair<std::string, std::string>> h = {
            {":method", method}, {":scheme", "https"}, {":authority", "test"}, {":path", path}};
        h.insert(h.end(), extra.begin(), extra.end());
        // The entries point into the strings of `h`; nghttp2_submit_request copies names and
        // values unless told not to, so `h` need only live until that call.
        std::vector<nghttp2_nv> nv;
        for (auto& [k, v] : h)
            nv.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider prd{};
        if (body) {
            // uploads_ is a deque because pushing at its back keeps earlier elements in place, so
            // pointers already held by nghttp2 and trickles_ stay valid; the caller's body must
            // outlive the stream. An untrickled body is handed out whole at once.
            uploads_.push_back({body, 0, trickled ? 0 : body->size()});
            prd.source.ptr = &uploads_.back();
            // Captureless, so it converts to the plain function pointer nghttp2 needs. With a
            // trickled 100,000-byte body after feed(id, 1): the first call copies 1 byte, the next
            // finds n == 0 with off < size and defers until feed() resumes it; EOF is flagged once
            // off reaches the body size, including at once for an empty body.
            prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                                   nghttp2_data_source* src, void*) -> ssize_t {
                auto* u = static_cast<Upload*>(src->ptr);
                size_t n = std::min(len, u->handedOut - u->off);
                if (n == 0 && u->off < u->body->size()) return NGHTTP2_ERR_DEFERRED;
                std::memcpy(buf, u->body->data() + u->off, n);
                u->off += n;
                if (u->off == u->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
                return ssize_t(n);
            };
        }
        int32_t id = nghttp2_submit_request(ng_, nullptr, nv.data(), nv.size(), body ? &prd : nullptr, nullptr);
        // Creates the entry now, so predicates and counts over `ids` see every stream even before
        // any frame for it arrives.
        results[id];
        if (body) trickles_[id] = &uploads_.back();
        return id;
    }

    // Hands out `n` more bytes of a trickled body.
    void feed(int32_t id, size_t n) {
        // at() throws for a stream that was sent without a body; the clamp keeps handedOut within
        // the body size, and resume_data makes the next send call the read callback again.
        Upload* u = trickles_.at(id);
        u->handedOut = std::min(u->body->size(), u->handedOut + n);
        nghttp2_session_resume_data(ng_, id);
    }

    // Sends what is queued and reads answers until `done` holds, the
    // connection ends, or the time is up. False on time-out.
    template <class Pred>
    bool pump(Pred done, std::chrono::milliseconds limit = 10s) {
        // Each round sends first, so requests, resumed DATA and the WINDOW_UPDATEs produced by
        // reading go out before waiting. After a send failure or end of input the loop stops and
        // reports whether `done` already holds.
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (int rv = nghttp2_session_send(ng_); rv != 0 || eof_) {
                sendError = rv;
                return done();
            }
            if (std::chrono::steady_clock::now() > end) return false;
            // Bytes OpenSSL has already decrypted do not make the socket readable, so poll only
            // when none are pending; the 50 ms tick rechecks the deadline and resends.
            if (SSL_pending(ssl_) == 0) {
                pollfd p{raw_.fd(), POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
            }
            char buf[16384];
            int n = SSL_read(ssl_, buf, sizeof buf);
            // End or error of the TLS stream only sets eof_; the next round leaves through the
            // send branch above.
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            if (nghttp2_session_mem_recv(ng_, reinterpret_cast<uint8_t*>(buf), size_t(n)) < 0) eof_ = true;
        }
        return true;
    }
    bool pumpUntilClosed(int32_t id, std::chrono::milliseconds limit = 10s) {
        return pump([&] { return results[id].closed; }, limit);
    }

    // Public so tests can read them: goaway is set by any GOAWAY frame, eof_ by a failed read or
    // input nghttp2 rejects, and sendError holds the last nghttp2_session_send result.
    std::map<int32_t, Result> results;
    bool goaway = false;
    bool eof_ = false;
    int sendError = 0;

private:
    // off counts bytes given to nghttp2, handedOut how many it may take; off <= handedOut <=
    // body->size() holds throughout.
    struct Upload {
        const std::string* body;
        size_t off;
        size_t handedOut;
    };
    // A failed write is reported as a callback failure, which makes nghttp2_session_send return
    // nonzero and ends pump().
    static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
        auto* c = static_cast<H2Client*>(user);
        int n = SSL_write(c->ssl_, data, int(len));
        return n > 0 ? ssize_t(n) : ssize_t(NGHTTP2_ERR_CALLBACK_FAILURE);
    }
    // Only :status is kept; other response fields are ignored.
    static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl, const uint8_t* value,
                        size_t vl, uint8_t, void* user) {
        auto* c = static_cast<H2Client*>(user);
        if (std::string_view((const char*)name, nl) == ":status")
            c->results[f->hd.stream_id].status = std::stoi(std::string((const char*)value, vl));
        return 0;
    }
    static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
        static_cast<H2Client*>(user)->results[id].body.append((const char*)data, len);
        return 0;
    }
    // error is the code the stream ended with, e.g. NGHTTP2_REFUSED_STREAM for streams over the
    // server's cap or NGHTTP2_INTERNAL_ERROR for the reset of /short.
    static int onClose(nghttp2_session*, int32_t id, uint32_t error, void* user) {
        auto& r = static_cast<H2Client*>(user)->results[id];
        r.closed = true;
        r.error = error;
        return 0;
    }
    static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
        if (f->hd.type == NGHTTP2_GOAWAY) static_cast<H2Client*>(user)->goaway = true;
        return 0;
    }

    // Declared first, so its socket exists before the constructor body hands its fd to ssl_, and
    // it is destroyed only after SSL_free.
    Client raw_;
    SSL_CTX* cctx_ = nullptr;
    SSL* ssl_ = nullptr;
    nghttp2_session* ng_ = nullptr;
    bool ready_ = false;
    std::deque<Upload> uploads_;
    std::map<int32_t, Upload*> trickles_;
};

// Each test gets a fresh runtime on a free port; handle() routes by path, and the shared atomics
// and condition variable let tests observe and release handlers.
class H2Listener : public ::testing::Test {
protected:
    // Small enough to reach in few frames: the library ends a connection
    // whose header block needs many CONTINUATION frames before any limit
    // of ours applies.
    static constexpr size_t kHeadLimit = 100 * 1024;
    // /stream answers this many pieces of 64 KiB.
    static constexpr int kStreamPieces = 256;

    void SetUp() override {
        // Port 0 lets the system pick a free port, which localPort reads back for both the
        // command-line tools and H2Client.
        auto sock = rt->bind(0);
        ASSERT_TRUE(sock.has_value());
        port = HttpRuntime::localPort(**sock);
        base = "https://127.0.0.1:" + std::to_string(port);
        rt->serveTLS(*sock, limits, [this](Request& req, Response& res) { handle(req, res); }, tls.ctx, ProbeHook{});
    }
    // stop() runs before the fixture is destroyed, which matters because mu, cv and the counters
    // the handlers touch are declared after rt and so would be destroyed before it.
    void TearDown() override { rt->stop(); }

    void handle(Request& req, Response& res) {
        if (req.path == "/file") {
            return serveContent(req, res, "f.ts", Time{}, Content::file(file.fd(), file.data().size()));
        }
        if (req.path == "/upload") {
            // Answers the size and std::hash of the body so tests compare it without an echo; a
            // failed read answers "error " plus its text, which the trickle test matches.
            auto b = req.readBody(64 << 20);
            return res.send(200, b ? std::to_string(b->bytes.size()) + " " + std::to_string(std::hash<std::string>{}(b->bytes))
                                   : "error " + b.error());
        }
        // Answers without reading the body, so the server must still return connection-window
        // credit for the unread bytes.
        if (req.path == "/ignore-body") return res.send(200, "ignored");
        if (req.path == "/mixed") {
            // Bytes and file ranges of one stream, in the order written.
            res.beginStream(200, std::nullopt);
            // The expected body is "<", file bytes 5 to 100,004, ">", then file bytes 0 to 4.
            res.write("<");
            res.writeFile(file.fd(), 5, 100000);
            res.write(">");
            res.writeFile(file.fd(), 0, 5);
            return;
        }
        // Starts 1,000 bytes before the file's end but announces 5,000, so only 1,000 can be sent;
        // the test expects status 200, a reset with INTERNAL_ERROR and fewer than 5,001 body
        // bytes.
        if (req.path == "/short") {
            // Announces more than the file holds.
            return res.sendFile(200, file.fd(), file.data().size() - 1000, 5000, "P");
        }
        if (req.path == "/stream") {
            // Large, produced piece by piece; counts what the client let through.
            res.beginStream(200, std::nullopt);
            // 256 pieces of 64 KiB make 16 MiB; a failed write stops the loop so streamed counts
            // only accepted bytes, and streamEnded is set on both paths to show the handler
            // returned.
            std::string piece(64 * 1024, 'x');
            for (int i = 0; i < kStreamPieces; ++i) {
                if (!res.write(piece)) break;
                streamed += piece.size();
            }
            streamEnded = true;
            return;
        }
        if (req.path == "/wait") {
            int now = ++waiting;
            // Raises maxWaiting to the highest count seen; on failure compare_exchange_weak
            // reloads `seen`, and the loop ends once another thread has stored a value at least as
            // high.
            int seen = maxWaiting.load();
            while (now > seen && !maxWaiting.compare_exchange_weak(seen, now)) {}
            std::unique_lock lk(mu);
            // Each waiting handler holds its thread until released or 20 s pass.
            cv.wait_for(lk, 20s, [&] { return released; });
            --waiting;
            return res.send(200, "done");
        }
        // Default route: echoes method, path and raw query, and reports the Host field and whether
        // the request came over TLS.
        res.setHeader("X-Seen", req.header("Host") + " " + (req.tls ? "tls" : "plain"));
        res.send(200, req.method + " " + req.path + "?" + req.rawQuery);
    }

    // Built in an initializer so headerLimit is set before SetUp; the H2BodyLimits constructor
    // changes further fields, which also runs before SetUp.
    ListenerLimits limits = [] {
        ListenerLimits l;
        l.headerLimit = kHeadLimit;
        return l;
    }();
    TlsServerContext tls;
    TempFile file{3 << 20};
    std::unique_ptr<HttpRuntime> rt = HttpRuntime::create(2);
    int port = 0;
    std::string base;
    std::atomic<uint64_t> streamed{0};
    std::atomic<bool> streamEnded{false};
    std::atomic<int> waiting{0}, maxWaiting{0};
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu.
    bool released = false;
};

TEST_F(H2Listener, CurlGetsTheSameAnswersOverBothProtocols) {
    test::TempDir dir;
    struct Case {
        std::string flag, version;
    } cases[] = {{"--http2", "2"}, {"--http1.1", "1.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        // -D - puts the response head on stdout and -w appends the protocol version, so one
        // ends_with checks both the echoed body and the version.
        auto hello = runTool({"curl", "-sk", c.flag, "-D", "-", "-w", "\n%{http_version}", base + "/hello?x=1"});
        ASSERT_EQ(hello.status, 0) << hello.err;
        EXPECT_TRUE(hello.out.ends_with("GET /hello?x=1\n" + c.version)) << hello.out;
        EXPECT_NE(lower(hello.out).find("x-seen: 127.0.0.1:" + std::to_string(port) + " tls"), std::string::npos) << hello.out;

        auto range = runTool({"curl", "-sk", c.flag, "-r", "1000-1999", "-o", (dir / "r").string(), "-w", "%{http_code}",
                          base + "/file"});
        EXPECT_EQ(range.out, "206");
        EXPECT_EQ(test::readFile(dir / "r"), file.data().substr(1000, 1000));

        auto whole = runTool({"curl", "-sk", c.flag, "-o", (dir / "w").string(), "-w", "%{http_code}", base + "/file"});
        EXPECT_EQ(whole.out, "200");
        EXPECT_TRUE(test::readFile(dir / "w") == file.data());

        std::string upload(5 << 20, 'u');
        // Varies every 4,099th byte of the 5 MiB upload so its hash differs from a uniform body's.
        for (size_t i = 0; i < upload.size(); i += 4099) upload[i] = char('a' + i % 26);
        test::writeFile(dir / "up", upload);
        auto posted = runTool({"curl", "-sk", c.flag, "--data-binary", "@" + (dir / "up").string(), base + "/upload"});
        EXPECT_EQ(posted.out, std::to_string(upload.size()) + " " + std::to_string(std::hash<std::string>{}(upload)));

        auto head = runTool({"curl", "-sk", c.flag, "-I", base + "/file"});
        EXPECT_NE(lower(head.out).find("content-length: " + std::to_string(file.data().size())), std::string::npos) << head.out;
    }
}

TEST_F(H2Listener, OpensslNegotiatesH2OrHttp11AndRefusesOldTls) {
    struct Case {
        std::vector<std::string> args;
        std::string expect;
    } cases[] = {
        {{"-alpn", "h2,http/1.1"}, "ALPN protocol: h2"},
        {{"-alpn", "http/1.1"}, "ALPN protocol: http/1.1"},
        {{"-alpn", "spdy/3"}, "No ALPN negotiated"},
    };
    // An offer of only spdy/3 still completes the handshake, with no protocol chosen.
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = runTool(argv);
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    }
    // A TLS 1.1 handshake must fail: no certificate is printed and the tool exits nonzero.
    auto old = runTool({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_1"});
    EXPECT_EQ(old.out.find("BEGIN CERTIFICATE"), std::string::npos) << old.out;
    EXPECT_NE(old.status, 0);
}

TEST_F(H2Listener, NghttpFetchesManyFilesOverOneConnection) {
    // Several URIs of one authority share one connection; -s prints a line per stream.
    std::vector<std::string> argv = {"nghttp", "-ns", base + "/file"};
    for (int i = 0; i < 10; ++i) argv.push_back(base + "/seg/" + std::to_string(i));
    auto r = runTool(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    int responses = 0;
    // Counts one response per stream line; 11 is /file plus the ten /seg paths, which the default
    // route answers with 200.
    for (size_t at = 0; (at = r.out.find(" 200 ", at)) != std::string::npos; ++at) ++responses;
    EXPECT_EQ(responses, 11) << r.out;
}

TEST_F(H2Listener, ASlowReaderHoldsTheHandlerNotTheBody) {
    H2Client c(port);
    ASSERT_TRUE(c.ready());
    int32_t id = c.request("GET", "/stream");
    // Send the request and the first answers, then stop reading.
    c.pump([&] { return c.results[id].status != 0; });
    // The client reads nothing here, so the server's writes must stall once windows and buffers
    // fill.
    std::this_thread::sleep_for(1s);
    uint64_t accepted = streamed.load();
    // Of 16 MiB, only the stream window, the queue and what the sockets
    // buffer may have left the handler.
    EXPECT_LT(accepted, 8u << 20);
    EXPECT_FALSE(streamEnded.load());
    // Reading again lets the whole body through.
    ASSERT_TRUE(c.pumpUntilClosed(id, 30s));
    EXPECT_EQ(c.results[id].body.size(), size_t(kStreamPieces) * 64 * 1024);
    EXPECT_EQ(c.results[id].error, 0u);
}

TEST_F(H2Listener, AClientThatGoesAwayReleasesItsHandler) {
    {
        H2Client c(port);
        ASSERT_TRUE(c.ready());
        int32_t id = c.request("GET", "/stream");
        c.pump([&] { return c.results[id].status != 0; });
    }
    // Waits up to 100 × 50 ms = 5 s for the handler to see its writes fail and return.
    for (int i = 0; i < 100 && !streamEnded; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(streamEnded.load());
    EXPECT_LT(streamed.load(), uint64_t(kStreamPieces) * 64 * 1024);
}

TEST_F(H2Listener, AThousandStreamsAreCappedAndOthersAreStillServed) {
    H2Client c(port);
    ASSERT_TRUE(c.ready());
    std::vector<int32_t> ids;
    // The constructor's raised stream limit lets these go out before the server's SETTINGS are
    // read.
    for (int i = 0; i < 1000; ++i) ids.push_back(c.request("GET", "/wait"));
    c.pump([&] { return waiting.load() >= int(kH2MaxStreams); }, 10s);
    // Refusals arrive while the first streams wait: every stream is either
    // waiting or refused before any is released.
    auto refusedSoFar = [&] {
        return std::count_if(ids.begin(), ids.end(), [&](int32_t id) { return c.results[id].error == NGHTTP2_REFUSED_STREAM; });
    };
    // Every one of the 1,000 streams is refused or waiting before any handler is released.
    c.pump([&] { return refusedSoFar() + waiting.load() >= 1000; }, 20s);

    // Another connection still gets an answer while the handlers are held.
    auto other = runTool({"curl", "-sk", "--http2", base + "/hello"}, 20s);
    EXPECT_EQ(other.out, "GET /hello?");

    EXPECT_LE(maxWaiting.load(), int(kH2MaxStreams));
    {
        std::lock_guard lk(mu);
        released = true;
    }
    cv.notify_all();
    // After release every stream must close, with an answer or a refusal.
    ASSERT_TRUE(c.pump([&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return c.results[id].closed; }); }, 30s));
    int done = 0, refused = 0;
    for (int32_t id : ids) {
        const auto& r = c.results[id];
        if (r.status == 200 && r.body == "done") ++done;
        if (r.error == NGHTTP2_REFUSED_STREAM) ++refused;
    }
    EXPECT_GE(done, 1);
    EXPECT_LE(done, int(kH2MaxStreams));
    // Equality means no stream ended any other way.
    EXPECT_EQ(done + refused, 1000);
}

TEST_F(H2Listener, OversizedHeadsAreRefused) {
    // Fields beyond the head limit: that request gets 431, the connection
    // goes on.
    {
        H2Client c(port);
        ASSERT_TRUE(c.ready());
        std::vector<std::pair<std::string, std::string>> big;
        // 24 fields of 5,000 bytes make 120,000 bytes, above kHeadLimit's 102,400.
        for (int i = 0; i < 24; ++i) big.emplace_back("x-big-" + std::to_string(i), std::string(5000, char('a' + i)));
        int32_t a = c.request("GET", "/a", big);
        ASSERT_TRUE(c.pumpUntilClosed(a));
        EXPECT_EQ(c.results[a].status, 431);
        int32_t b = c.request("GET", "/b");
        ASSERT_TRUE(c.pumpUntilClosed(b));
        EXPECT_EQ(c.results[b].body, "GET /b?");
    }
    // A header block of megabytes ends the connection with GOAWAY.
    {
        H2Client c(port);
        ASSERT_TRUE(c.ready());
        int32_t a = c.request("GET", "/a", {{"x-huge", std::string(2 << 20, 'h')}});
        // Waits for the stream to close or the connection to end, whichever the server does first.
        c.pump([&] { return c.results[a].closed || c.eof_; });
        EXPECT_TRUE(c.goaway);
        EXPECT_NE(c.results[a].status, 200);
    }
    auto other = runTool({"curl", "-sk", "--http2", base + "/hello"}, 20s);
    EXPECT_EQ(other.out, "GET /hello?");
}

TEST_F(H2Listener, AnUnreadUploadDoesNotStallTheConnection) {
    H2Client c(port);
    ASSERT_TRUE(c.ready());
    // Larger than the connection window: unless the unread bytes are given
    // back, the later upload on the same connection never arrives.
    std::string body(3 << 20, 'b');
    // The server answers without reading this body, and the second upload on the same connection
    // must still complete.
    int32_t a = c.request("POST", "/ignore-body", {}, &body);
    ASSERT_TRUE(c.pumpUntilClosed(a));
    EXPECT_EQ(c.results[a].body, "ignored");
    std::string second(2 << 20, 'c');
    int32_t b = c.request("POST", "/upload", {}, &second);
    ASSERT_TRUE(c.pumpUntilClosed(b, 20s));
    EXPECT_EQ(c.results[b].body, std::to_string(second.size()) + " " + std::to_string(std::hash<std::string>{}(second)));
}

TEST_F(H2Listener, BytesAndFileRangesKeepTheirOrderAndAShortFileResetsOnlyItsStream) {
    H2Client c(port);
    ASSERT_TRUE(c.ready());
    int32_t mixed = c.request("GET", "/mixed");
    ASSERT_TRUE(c.pumpUntilClosed(mixed));
    EXPECT_EQ(c.results[mixed].error, 0u);
    EXPECT_TRUE(c.results[mixed].body == "<" + file.data().substr(5, 100000) + ">" + file.data().substr(0, 5));

    int32_t cut = c.request("GET", "/short");
    ASSERT_TRUE(c.pumpUntilClosed(cut));
    EXPECT_EQ(c.results[cut].status, 200);
    EXPECT_EQ(c.results[cut].error, uint32_t(NGHTTP2_INTERNAL_ERROR));
    EXPECT_LT(c.results[cut].body.size(), 5001u);

    int32_t next = c.request("GET", "/after");
    ASSERT_TRUE(c.pumpUntilClosed(next));
    EXPECT_EQ(c.results[next].body, "GET /after?");
}

// Request bodies keep the listener's deadline: the grace time plus their
// bytes at the minimum rate, as on HTTP/1.1.
class H2BodyLimits : public H2Listener {
protected:
    H2BodyLimits() {
        // With the rate below, these reach the runtime because the constructor runs before SetUp.
        limits.bodyGrace = 1s;
        limits.bodyMinRate = 1000;
    }

    // Hands out `piece` bytes of the body every `every` until the answer
    // arrives or `limit` passes; answers how long that took.
    std::chrono::milliseconds trickle(H2Client& c, int32_t id, size_t piece, std::chrono::milliseconds every,
                                      std::chrono::milliseconds limit) {
        auto t0 = std::chrono::steady_clock::now();
        // Each round hands out `piece` more bytes, then pumps for at most `every`, returning early
        // once the answer closes the stream.
        while (!c.results[id].closed && std::chrono::steady_clock::now() - t0 < limit) {
            c.feed(id, piece);
            c.pump([&] { return c.results[id].closed; }, every);
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }
};

TEST_F(H2BodyLimits, ATricklingBodyFreesItsHandlerAndTheConnectionGoesOn) {
    H2Client c(port);
    ASSERT_TRUE(c.ready());
    std::string body(100000, 't');
    int32_t id = c.request("POST", "/upload", {}, &body, true);
    // 20 bytes a second against a minimum of 1,000.
    auto took = trickle(c, id, 1, 50ms, 10s);
    ASSERT_TRUE(c.results[id].closed);
    EXPECT_EQ(c.results[id].body, "error timeout reading the request body");
    EXPECT_LT(took, 4s);
    // Only that stream ended: the connection serves the next request.
    int32_t next = c.request("GET", "/after");
    ASSERT_TRUE(c.pumpUntilClosed(next));
    EXPECT_EQ(c.results[next].body, "GET /after?");
}

TEST_F(H2BodyLimits, ASteadyBodyOutlastsTheGraceTime) {
    H2Client c(port);
    ASSERT_TRUE(c.ready());
    std::string body(3000, 's');
    int32_t id = c.request("POST", "/upload", {}, &body, true);
    // 2,000 bytes a second for 1.5 s.
    trickle(c, id, 300, 150ms, 10s);
    ASSERT_TRUE(c.results[id].closed);
    EXPECT_EQ(c.results[id].body, "3000 " + std::to_string(std::hash<std::string>{}(body)));
}

}  // namespace
}  // namespace kvl
