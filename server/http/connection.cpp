/*
 * Serves one accepted TCP connection per Conn object, plain or TLS depending on whether the
 * listener carries an SSL context. On the connection's executor, start admits the connection with
 * its owner. For TLS, it may first read a probe prefix and answer it without TLS, and otherwise it
 * handshakes and hands ALPN "h2" connections to the HTTP/2 session. HTTP/1 requests cycle
 * readHead, onHead, serveRequest on a pool thread, then back to readHead or closeGracefully. The
 * handler thread does blocking body reads and writes through runSync, which starts the operation
 * on the executor and waits on a condition variable, while a generation-numbered timer cancels
 * operations that run too long. Closing sends TLS close_notify, half-closes, and reads for a while
 * before the final close.
 */
#include "connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "h2_session.h"
#include "request_head.h"
#include "response_writer.h"
#include "socket_io.h"

namespace kvl {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Shared deadline for reading the probe prefix and the rest of its line, measured from start;
// writing the probe answer gets its own kProbeTimeout.
constexpr auto kProbeTimeout = std::chrono::seconds(10);
// Unread request body that is still read and thrown away to keep the
// connection; more than this closes it.
constexpr size_t kDrainLimit = 256 * 1024;
// How long a closing connection keeps reading what the peer still sends, so
// that closing does not reset the connection before the answer arrived.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Lingering stops early once more than this many bytes have been read.
constexpr size_t kLingerLimit = 256 * 1024;
// At most this many bytes after the prefix are skipped while looking for the end of the probe's
// line.
constexpr size_t kProbeLineLimit = 4096;

// When no protocol was selected, p is null, so the length is forced to 0 and the comparison fails,
// leaving the connection on HTTP/1.1.
bool negotiatedH2(SSL* ssl) {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &p, &len);
    return std::string_view(reinterpret_cast<const char*>(p), p ? len : 0) == "h2";
}

std::string formatHost(const net::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

std::string formatAddr(const tcp::endpoint& ep) {
    std::string host = formatHost(ep.address());
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

// The ConnCore methods run blocking on the handler's thread; everything else runs as handlers on
// the socket's executor. Pending handlers capture shared_from_this, which keeps the object alive
// until its last operation completes.
template <bool Tls>
class Conn final : public ConnBase, public ConnCore, public std::enable_shared_from_this<Conn<Tls>> {
public:
    using Stream = std::conditional_t<Tls, net::ssl::stream<tcp::socket>, tcp::socket>;

    Conn(ConnOwner& rt, std::shared_ptr<ListenerState> ls, tcp::socket sock)
        : rt_(rt), ls_(std::move(ls)), stream_(makeStream(std::move(sock), *ls_)), timer_(lowest().get_executor()) {}

    ~Conn() override { rt_.unregisterConn(this); }

    // Runs on the connection's strand.
    void start() {
        // Failures to set options are ignored; only a missing remote endpoint, meaning the peer is
        // already gone, ends the connection.
        beast::error_code ec;
        lowest().set_option(tcp::no_delay(true), ec);
        lowest().native_non_blocking(true, ec);
        auto peer = lowest().remote_endpoint(ec);
        if (ec) return closeNow();
        remoteAddr_ = formatAddr(peer);
        peerHost_ = formatHost(peer.address());
        // A full server still answers plain clients with a 503; a stopped one closes silently.
        switch (rt_.registerConn(this->shared_from_this(), peerHost_)) {
            case ConnOwner::Admit::Yes: break;
            case ConnOwner::Admit::Stopped: return closeNow();
            case ConnOwner::Admit::Full:
                // Plain HTTP can say why; a TLS client would not read it.
                if constexpr (Tls) {
                    return closeNow();
                } else {
                    return writeErrorAndClose("503 Service Unavailable", "too many connections\n");
                }
        }
        if constexpr (Tls) {
            // The probe deadline is fixed once here, and every probe read re-arms the timer to it.
            probeDeadline_ = Clock::now() + kProbeTimeout;
            readProbe();
        } else {
            readHead();
        }
    }

    // Callable from any thread: the work is dispatched to the executor. Shutdown plus cancel make
    // any pending operation complete with an error, and aborted_ stops the next step and any later
    // runSync from starting I/O.
    void abort() override {
        auto self = this->shared_from_this();
        net::dispatch(lowest().get_executor(), [self] {
            self->aborted_ = true;
            beast::error_code ec;
            self->lowest().shutdown(tcp::socket::shutdown_both, ec);
            self->lowest().cancel(ec);
            self->timer_.cancel();
        });
    }

    // ConnCore, on the handler's thread.

    bool writeAll(std::initializer_list<std::string_view> parts, bool more = false) override {
        if constexpr (!Tls) {
            return httpio::plainWrite(lowest().native_handle(), parts, more);
        } else {
            // The TLS stream is driven only on its executor through runSync; a write of only empty
            // parts returns success without any I/O.
            std::vector<net::const_buffer> bufs;
            for (auto p : parts) {
                if (!p.empty()) bufs.emplace_back(p.data(), p.size());
            }
            if (bufs.empty()) return true;
            auto r = runSync(httpio::kIoTimeout, [&](auto done) { net::async_write(stream_, bufs, std::move(done)); });
            return !r.ec;
        }
    }

    bool sendFileRange(int fd, uint64_t offset, uint64_t length) override {
        if constexpr (!Tls) {
            return httpio::plainSendFile(lowest().native_handle(), fd, offset, length);
        } else {
            // TLS cannot send straight from the file, so ranges are read and encrypted in chunks
            // of at most 64 KiB. For example, a length of 150000 goes out as 65536, 65536 and
            // 18928 bytes. A zero length allocates nothing and returns true.
            std::string buf(size_t(std::min<uint64_t>(length, 1 << 16)), '\0');
            while (length > 0) {
                size_t want = size_t(std::min<uint64_t>(length, buf.size()));
                if (!httpio::preadAll(fd, buf.data(), want, offset)) return false;
                if (!writeAll({std::string_view(buf.data(), want)})) return false;
                offset += want;
                length -= want;
            }
            return true;
        }
    }

    std::expected<size_t, std::string> readBodySome(char* buf, size_t n) override {
        // Each call allows kIoTimeout from now, further capped by the rate-based bodyDeadline.
        return readBody(buf, n, Clock::now() + httpio::kIoTimeout);
    }

    bool bodyDone() const override { return parser_->is_done(); }

    // Reads and discards the rest of the body so the connection can serve another request; false
    // tells the caller the stream is not at a message boundary.
    bool drainBody() override {
        if (parser_->is_done()) return true;
        if (bodyBroken_) return false;
        // The client waits for "100 Continue" before it sends the body; it
        // never got one, so the body may or may not come.
        if (expectContinue_ && !continueSent_) return false;
        char scratch[16384];
        size_t total = 0;
        auto deadline = Clock::now() + ls_->limits.drainTime;
        while (!parser_->is_done()) {
            auto n = readBody(scratch, sizeof scratch, deadline);
            if (!n) return false;
            total += *n;
            // For example, 300 KiB of unread body stops here, even inside drainTime.
            if (total > kDrainLimit) return false;
        }
        return true;
    }

    void responseStarted() override { responseStarted_ = true; }

private:
    // timedOut is true when this connection's timer cancelled the operation, as opposed to another
    // error.
    struct OpResult {
        beast::error_code ec;
        size_t n = 0;
        bool timedOut = false;
    };

    static Stream makeStream(tcp::socket sock, ListenerState& ls) {
        if constexpr (Tls) {
            return Stream(std::move(sock), *ls.ssl);
        } else {
            (void)ls;
            return sock;
        }
    }

    tcp::socket& lowest() {
        if constexpr (Tls) {
            return stream_.next_layer();
        } else {
            return stream_;
        }
    }

    // Timers: each armed wait carries a generation; a wait that fires after
    // its operation already completed finds a newer generation and does
    // nothing.
    void armTimer(Clock::duration d) { armTimerAt(Clock::now() + d); }

    // Each arm bumps the generation and clears timedOut_. When it fires, the timer cancels every
    // operation on the socket, which then completes with an error that callers check against
    // timedOut_.
    void armTimerAt(Clock::time_point at) {
        uint64_t gen = ++timerGen_;
        timedOut_ = false;
        timer_.expires_at(at);
        timer_.async_wait([self = this->shared_from_this(), gen](beast::error_code ec) {
            if (ec || gen != self->timerGen_) return;
            self->timedOut_ = true;
            beast::error_code ignored;
            self->lowest().cancel(ignored);
        });
    }

    // Ends the current timer; answers whether it had fired.
    bool disarmTimer() {
        // timedOut_ is read before the generation changes; a wait already queued with the old
        // generation then finds a mismatch and does nothing.
        bool fired = timedOut_;
        ++timerGen_;
        timedOut_ = false;
        timer_.cancel();
        return fired;
    }

    // Runs one asynchronous operation on the strand and waits for it on the
    // handler's thread. `start` gets the completion handler.
    template <class Start>
    OpResult runSync(Clock::duration limit, Start start) {
        // These locals live on the waiting thread's stack, and the references stay valid because
        // this thread does not return until finish has run.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        OpResult result;
        auto finish = [&](OpResult r) {
            std::lock_guard lk(m);
            result = r;
            done = true;
            cv.notify_one();
        };
        auto self = this->shared_from_this();
        net::dispatch(lowest().get_executor(), [&, self] {
            // After abort no operation is started, and the caller gets operation_aborted at once.
            if (aborted_) return finish(OpResult{net::error::operation_aborted, 0, false});
            armTimer(limit);
            start([&, self](beast::error_code ec, size_t n) {
                // Disarming inside the completion reports whether the timer, rather than the peer,
                // ended the operation.
                bool fired = disarmTimer();
                finish(OpResult{ec, n, fired});
            });
        });
        // The calling thread blocks until the completion runs, so this is called from the ConnCore
        // methods on the handler's thread.
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return done; });
        return result;
    }

    // The whole body must arrive by the grace time plus its bytes at the
    // minimum rate; each read also ends at `deadline`.
    Clock::time_point bodyDeadline() const {
        // Deadline equals bodyStart_ plus bodyGrace plus bodyRead_*1000/bodyMinRate milliseconds.
        // For example, a 10 s grace at 1000 B/s with 5000 bytes read ends 15 s after the first
        // read. A zero rate leaves only the grace.
        const auto& l = ls_->limits;
        auto earned = std::chrono::milliseconds(l.bodyMinRate ? bodyRead_ * 1000 / l.bodyMinRate : 0);
        return bodyStart_ + l.bodyGrace + earned;
    }

    std::expected<size_t, std::string> readBody(char* buf, size_t n, Clock::time_point deadline) {
        // A finished body answers 0 bytes, which callers read as the end.
        if (parser_->is_done()) return size_t(0);
        if (bodyBroken_) return std::unexpected(std::string("request body unreadable"));
        // "100 Continue" is sent lazily, on the first body read and only before any response
        // bytes. A handler that answers without reading never invites the body, and drainBody then
        // refuses to wait for it.
        if (expectContinue_ && !continueSent_ && !responseStarted_) {
            continueSent_ = true;
            if (!writeAll({"HTTP/1.1 100 Continue\r\n\r\n"})) {
                bodyBroken_ = true;
                return std::unexpected(std::string("connection closed"));
            }
        }
        for (;;) {
            auto& body = parser_->get().body();
            // buffer_body writes into the caller's buffer and shrinks size by what it stored. For
            // example, with n=16384 and 12000 left, got is 4384.
            body.data = buf;
            body.size = n;
            body.more = true;
            // The grace period counts from the handler's first body read, not from the head.
            if (bodyStart_ == Clock::time_point{}) bodyStart_ = Clock::now();
            // The read gets the earlier of the per-call deadline and the rate deadline; if that is
            // already past, the body is marked broken.
            auto limit = std::min(deadline, bodyDeadline()) - Clock::now();
            if (limit <= Clock::duration::zero()) {
                bodyBroken_ = true;
                return std::unexpected(std::string("timeout reading the request body"));
            }
            auto r = runSync(limit, [&](auto done) { http::async_read_some(stream_, buffer_, *parser_, std::move(done)); });
            size_t got = n - parser_->get().body().size;
            bodyRead_ += got;
            // need_buffer only means the caller's buffer is full.
            if (r.ec == http::error::need_buffer) r.ec = {};
            if (r.ec) {
                bodyBroken_ = true;
                if (r.timedOut) return std::unexpected(std::string("timeout reading the request body"));
                return std::unexpected(r.ec.message());
            }
            // A read that consumed only framing, such as chunk headers, yields no body bytes, so
            // it loops.
            if (got > 0 || parser_->is_done()) return got;
        }
    }

    // I/O side, on the strand.

    void readProbe() {
        // With no probe configured, the first bytes go straight to the TLS handshake.
        if (!ls_->probe.onFirstBytes || ls_->probe.prefixLength == 0) return handshake();
        pre_.assign(ls_->probe.prefixLength, '\0');
        armTimerAt(probeDeadline_);
        // The read error is ignored and n decides. Zero bytes closes, and a short prefix is passed
        // on as it is.
        net::async_read(lowest(), net::buffer(pre_), [self = this->shared_from_this()](beast::error_code, size_t n) {
            self->disarmTimer();
            self->pre_.resize(n);
            if (n == 0 || self->aborted_) return self->closeNow();
            std::optional<std::string> answer;
            try {
                // nullopt means go on with TLS. A string is sent back and the connection closes
                // without TLS, and a throw closes it at once.
                answer = self->ls_->probe.onFirstBytes(self->pre_);
            } catch (...) {
                return self->closeNow();
            }
            if (!answer) return self->handshake();
            self->probeAnswer_ = std::move(*answer);
            // If the newline is already inside the prefix, no more bytes are skipped.
            self->skipProbeLine(self->pre_.find('\n') != std::string::npos);
        });
    }

    // Reads the rest of the probe's line before answering, so the answer is
    // not lost to a reset when the connection closes with unread bytes.
    void skipProbeLine(bool seenNewline) {
        // Skipping ends at a newline, after kProbeLineLimit bytes, or at the probe deadline,
        // whichever comes first.
        if (seenNewline || probeSkipped_ >= kProbeLineLimit || Clock::now() >= probeDeadline_) return writeProbeAnswer();
        armTimerAt(probeDeadline_);
        // Each read is capped so the total skipped never exceeds kProbeLineLimit.
        lowest().async_read_some(net::buffer(scratch(), std::min(kScratchSize, kProbeLineLimit - probeSkipped_)),
                                 [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                                     self->disarmTimer();
                                     // A read error still lets the answer be attempted.
                                     if (ec) return self->writeProbeAnswer();
                                     self->probeSkipped_ += n;
                                     bool nl = std::string_view(self->scratch(), n).find('\n') != std::string_view::npos;
                                     self->skipProbeLine(nl);
                                 });
    }

    void writeProbeAnswer() {
        if (aborted_) return closeNow();
        armTimer(kProbeTimeout);
        // Write errors are ignored; lingerClose handles both outcomes.
        net::async_write(lowest(), net::buffer(probeAnswer_), [self = this->shared_from_this()](beast::error_code, size_t) {
            self->disarmTimer();
            self->lingerClose();
        });
    }

    void handshake() {
        if constexpr (Tls) {
            // The handshake is limited by the header timeout.
            armTimer(ls_->limits.headerTimeout);
            auto done = [self = this->shared_from_this()](beast::error_code ec) {
                self->disarmTimer();
                if (ec || self->aborted_) return self->closeNow();
                self->handshakeDone_ = true;
                // Once the handshake has consumed the probe bytes, their buffer is released.
                self->pre_.clear();
                self->pre_.shrink_to_fit();
                if (negotiatedH2(self->stream_.native_handle())) {
                    // From here the HTTP/2 session drives the stream; this object reads no more
                    // heads.
                    startH2Session(self->rt_, self->ls_, self->stream_, self, self->remoteAddr_, self->peerHost_);
                    return;
                }
                self->readHead();
            };
            // The bytes the probe already read are the start of the handshake.
            if (pre_.empty()) {
                stream_.async_handshake(net::ssl::stream_base::server, std::move(done));
            } else {
                stream_.async_handshake(net::ssl::stream_base::server, net::buffer(pre_),
                                        [done = std::move(done)](beast::error_code ec, size_t) mutable { done(ec); });
            }
        }
    }

    void readHead() {
        if (aborted_) return closeNow();
        // A fresh parser and reset per-request flags for each request. Serving the previous
        // request has already finished on the handler thread before it dispatched back here.
        parser_.emplace();
        // The parser takes a 32-bit limit, so larger configured limits are clamped.
        parser_->header_limit(std::uint32_t(std::min<size_t>(ls_->limits.headerLimit, UINT32_MAX)));
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // each handler applies its own limit
        continueSent_ = false;
        responseStarted_ = false;
        bodyBroken_ = false;
        bodyRead_ = 0;
        bodyStart_ = {};
        // The first request, or pipelined bytes already buffered, goes straight to the header
        // timeout; otherwise the connection first waits idle.
        if (firstRequest_ || buffer_.size() > 0) return readHeadNow();
        // Between requests: idle until the next one starts (as long as the
        // listener allows), then the head timeout applies.
        if (ls_->limits.idleTimeout) armTimer(*ls_->limits.idleTimeout);
        stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
            self->disarmTimer();
            if (ec || self->aborted_) return self->closeNow();
            self->buffer_.commit(n);
            self->readHeadNow();
        });
    }

    void readHeadNow() {
        firstRequest_ = false;
        // The header timeout covers the whole head from its first byte.
        armTimer(ls_->limits.headerTimeout);
        http::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
            bool timedOut = self->disarmTimer();
            self->onHead(ec, timedOut);
        });
    }

    void onHead(beast::error_code ec, bool timedOut) {
        if (ec) {
            // Aborts, timeouts, peers closing between or inside messages, and non-parser errors
            // such as socket or TLS failures close silently. Only HTTP parse errors get a status.
            if (aborted_ || timedOut || ec == http::error::end_of_stream || ec == http::error::partial_message ||
                ec.category() != http::make_error_code(http::error::bad_method).category())
                return closeNow();
            if (ec == http::error::header_limit)
                return writeErrorAndClose("431 Request Header Fields Too Large");
            return writeErrorAndClose("400 Bad Request");
        }
        auto self = this->shared_from_this();
        // If the pool refuses the job, the connection closes without an answer.
        if (!rt_.pool().submit([self] { self->serveRequest(); })) closeNow();
    }

    void writeErrorAndClose(std::string status, std::string text = {}) {
        // The status line doubles as the body when no text is given, for example "400 Bad
        // Request".
        if (text.empty()) text = status;
        errorText_ = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
                     "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
        armTimer(ls_->limits.headerTimeout);
        net::async_write(stream_, net::buffer(errorText_), [self = this->shared_from_this()](beast::error_code, size_t) {
            self->disarmTimer();
            self->closeGracefully();
        });
    }

    // On a pool thread: one request from head to answer.
    void serveRequest() {
        // The executor does not touch the parser or the per-request flags until the dispatch at
        // the end of this method.
        auto& msg = parser_->get();
        Request req;
        const bool isPath = fillRequest(req, msg);
        req.remoteAddr = remoteAddr_;
        req.peerHost = peerHost_;
        req.tls = Tls;
        // Expect: 100-continue is honoured only for HTTP/1.1 and later.
        expectContinue_ = msg.version() >= 11 && equalFoldAscii(req.headers.get("Expect"), "100-continue");

        auto body = std::make_shared<ConnBody>(*this);
        req.body = body;
        ConnResponse res(*this, msg.method() == http::verb::head, msg.keep_alive(), msg.version() < 11);

        if (!isPath) {
            res.closeAfter();
            res.setHeader("Content-Type", "text/plain; charset=utf-8");
            res.send(400, "400 Bad Request");
        } else {
            try {
                ls_->handler(req, res);
            } catch (...) {
                // After a handler throws, the connection always closes; a 500 is sent only if no
                // response bytes went out, otherwise the answer is cut short.
                res.closeAfter();
                if (!res.started()) {
                    res.headers() = Headers{};
                    res.setHeader("Content-Type", "text/plain; charset=utf-8");
                    res.send(500, "500 Internal Server Error");
                }
            }
        }
        body->detach();
        res.finish();
        // An unread or broken body leaves the stream mid-message, so the next head could not be
        // parsed and the connection closes.
        bool keep = res.keepAlive() && bodyDone() && !bodyBroken_;
        auto self = this->shared_from_this();
        net::dispatch(lowest().get_executor(), [self, keep] {
            if (keep) {
                self->readHead();
            } else {
                self->closeGracefully();
            }
        });
    }

    // TLS close_notify is sent at most once, bounded by kLingerTime, and plain closing follows
    // either way.
    void closeGracefully() {
        if (aborted_) return closeNow();
        if constexpr (Tls) {
            if (handshakeDone_ && !shutdownSent_) {
                shutdownSent_ = true;
                armTimer(kLingerTime);
                stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
                    self->disarmTimer();
                    self->lingerClose();
                });
                return;
            }
        }
        lingerClose();
    }

    void lingerClose() {
        beast::error_code ec;
        // Only the sending side is shut, and incoming data keeps being read. Closing with unread
        // bytes could reset the connection and drop the answer before the peer reads it.
        lowest().shutdown(tcp::socket::shutdown_send, ec);
        if (ec || aborted_) return closeNow();
        armTimer(kLingerTime);
        lingerRead();
    }

    void lingerRead() {
        // Ends on any error, including end of stream or the linger timer cancelling the read, or
        // after kLingerLimit bytes.
        lowest().async_read_some(net::buffer(scratch(), kScratchSize), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
            self->lingered_ += n;
            if (ec || self->lingered_ > kLingerLimit) return self->closeNow();
            self->lingerRead();
        });
    }

    // Pending operations complete with errors and drop their references to the object, which lets
    // it be destroyed.
    void closeNow() {
        disarmTimer();
        beast::error_code ec;
        lowest().shutdown(tcp::socket::shutdown_both, ec);
        lowest().close(ec);
    }

    ConnOwner& rt_;
    std::shared_ptr<ListenerState> ls_;
    Stream stream_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::string remoteAddr_, peerHost_;
    std::string errorText_;
    // Bytes read only to be dropped; made when first needed, so that an
    // open connection does not carry it.
    static constexpr size_t kScratchSize = 16384;
    // Allocated on first use, so connections that never discard bytes do not hold 16 KiB.
    char* scratch() {
        if (!scratch_) scratch_.reset(new char[kScratchSize]);
        return scratch_.get();
    }
    std::unique_ptr<char[]> scratch_;
    uint64_t timerGen_ = 0;
    bool timedOut_ = false;
    // Set only by abort, on the executor; every later step checks it and closes.
    bool aborted_ = false;
    // Only the first head skips the idle wait between requests.
    bool firstRequest_ = true;
    bool handshakeDone_ = false;
    bool shutdownSent_ = false;
    // Counts every byte read while lingering, checked against kLingerLimit.
    size_t lingered_ = 0;
    // Probe before TLS.
    std::string pre_, probeAnswer_;
    Clock::time_point probeDeadline_{};
    // Bytes skipped after the probe prefix, checked against kProbeLineLimit.
    size_t probeSkipped_ = 0;
    // Per request; touched by the handler's thread while it owns the connection.
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool responseStarted_ = false;
    // Once set, every body read fails and the connection is not kept for another request.
    bool bodyBroken_ = false;
    Clock::time_point bodyStart_{};  // the first body read
    uint64_t bodyRead_ = 0;
};

}  // namespace

// Lowercases the first letter of the system message unless the second is also uppercase. For
// example, "Connection reset by peer" becomes "connection reset by peer", while a message starting
// with an acronym such as "TLS" keeps it.
std::string errnoText(const boost::system::error_code& ec) {
    std::string m = ec.message();
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) m[0] = char(m[0] - 'A' + 'a');
    return m;
}

// The presence of an SSL context picks TLS. start is dispatched on the socket's executor, and the
// lambda's shared_ptr keeps the connection alive until start has taken its own references.
void startConnection(ConnOwner& owner, std::shared_ptr<ListenerState> ls, tcp::socket sock) {
    auto exec = sock.get_executor();
    if (ls->ssl) {
        auto c = std::make_shared<Conn<true>>(owner, std::move(ls), std::move(sock));
        net::dispatch(exec, [c] { c->start(); });
    } else {
        auto c = std::make_shared<Conn<false>>(owner, std::move(ls), std::move(sock));
        net::dispatch(exec, [c] { c->start(); });
    }
}

}  // namespace kvl
