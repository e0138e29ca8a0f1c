#include "h2_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "request_target.h"
#include "socket_io.h"
#include "static_files.h"

namespace kvl {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Frames are gathered up to this size before one TLS write.
constexpr size_t kWriteBatch = 64 * 1024;
constexpr size_t kFileChunk = 64 * 1024;
// How long, and how much, a closing connection still reads and drops.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr size_t kLingerLimit = 4 << 20;

bool allowsBody(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

bool isTokenChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
    return kSeparators.find(char(c)) == std::string_view::npos;
}

// Fields that belong to an HTTP/1.1 connection and are not allowed in HTTP/2.
bool connectionSpecific(std::string_view lower) {
    return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
           lower == "transfer-encoding" || lower == "upgrade";
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

// One stream, shared by the session (on the strand) and its handler thread.
struct H2Stream {
    explicit H2Stream(int32_t streamId) : id(streamId) {}
    const int32_t id;

    // Strand only, while the request head arrives.
    Request req;
    std::string authority;
    size_t headBytes = 0;
    bool headTooLarge = false;
    bool dispatched = false;

    // Guarded by Session::mu_.
    std::deque<std::string> in;  // request body chunks not yet read by the handler
    size_t inOffset = 0;         // into in.front()
    bool inEnded = false;        // the peer ended its side
    std::deque<std::string> out; // response body chunks not yet framed
    size_t outOffset = 0;        // into out.front()
    size_t outQueued = 0;
    bool outEnded = false;       // the handler ended the body
    bool outDeferred = false;    // nghttp2 waits for resume_data
    bool closed = false;         // the stream or the connection is gone
    bool handlerDone = false;
    std::condition_variable cv;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    using Stream = net::ssl::stream<tcp::socket>;

    Session(ConnOwner& owner, std::shared_ptr<ListenerState> ls, Stream& stream, std::shared_ptr<void> keep,
            std::string remoteAddr, std::string peerHost)
        : owner_(owner),
          ls_(std::move(ls)),
          stream_(stream),
          keep_(std::move(keep)),
          remoteAddr_(std::move(remoteAddr)),
          peerHost_(std::move(peerHost)),
          timer_(stream.get_executor()) {}

    ~Session() {
        if (ng_) nghttp2_session_del(ng_);
    }

    // On the strand.
    void start();

    // Any thread: runs `fn` on the strand, then sends what it queued.
    template <class Fn>
    void post(Fn fn) {
        net::post(stream_.get_executor(), [self = shared_from_this(), fn = std::move(fn)]() mutable {
            if (self->closed_) return;
            fn();
            self->flush();
        });
    }

    // Handler side (any thread). Waits for request body bytes.
    std::expected<size_t, std::string> readBody(H2Stream& st, char* buf, size_t n);
    // Queues response body bytes; waits while the stream's queue is full.
    bool enqueue(H2Stream& st, std::string chunk);
    void endBody(H2Stream& st);
    void submitHead(const std::shared_ptr<H2Stream>& st, int status, std::vector<std::pair<std::string, std::string>> fields,
                    bool withBody);
    void resetStream(const std::shared_ptr<H2Stream>& st, uint32_t code);
    void handlerFinished(const std::shared_ptr<H2Stream>& st);

private:
    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
    static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t streamId, const uint8_t* data, size_t len, void* user);
    static int onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int, void* user);
    static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* user);
    static ssize_t readData(nghttp2_session*, int32_t streamId, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* user);

    std::shared_ptr<H2Stream> find(int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }
    void dispatch(const std::shared_ptr<H2Stream>& st);
    void serve(std::shared_ptr<H2Stream> st);
    void answerDirectly(const std::shared_ptr<H2Stream>& st, int status, std::string text);
    void armHeadTimer();
    void headComplete(int32_t streamId) {
        if (headOpen_ != streamId) return;
        headOpen_ = 0;
        if (anyRequest_) {
            ++timerGen_;
            timer_.cancel();
        }
    }
    void doRead();
    void flush();
    // Ends every stream and wakes their handlers; then closes at once, or
    // after a short linger once the last frames are out.
    void close();
    void closeGracefully();
    void endStreams();
    void lingerRead();
    void closeSocket();

    ConnOwner& owner_;
    std::shared_ptr<ListenerState> ls_;
    Stream& stream_;
    std::shared_ptr<void> keep_;
    const std::string remoteAddr_, peerHost_;

    // Strand only.
    nghttp2_session* ng_ = nullptr;
    net::steady_timer timer_;
    uint64_t timerGen_ = 0;
    int32_t headOpen_ = 0;     // the stream whose header block has begun and is not complete; 0 for none
    bool anyRequest_ = false;  // a request head has been complete
    std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
    size_t running_ = 0;  // handlers of this connection not yet finished
    std::array<char, 16384> inBuf_{};
    std::string outBuf_;
    bool writing_ = false;
    size_t lingered_ = 0;
    std::atomic<bool> closed_{false};

    std::mutex mu_;  // guards the shared fields of every H2Stream
};

void Session::start() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_option* opt = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0 || nghttp2_option_new(&opt) != 0) {
        if (cb) nghttp2_session_callbacks_del(cb);
        return close();
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cb, onInvalidFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    // Request bodies are acknowledged as the handler reads them: a client
    // can have no more in flight than the windows below.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_send_header_block_length(opt, 256 * 1024);
    int rv = nghttp2_session_server_new2(&ng_, cb, this, opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_option_del(opt);
    if (rv != 0) {
        ng_ = nullptr;
        return close();
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kH2StreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(std::min<size_t>(ls_->limits.headerLimit, UINT32_MAX))},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    if (nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
        nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kH2ConnWindow) != 0)
        return close();
    // The first request must be complete within the head time, as on HTTP/1.1.
    armHeadTimer();
    flush();
    doRead();
}

void Session::armHeadTimer() {
    uint64_t gen = ++timerGen_;
    timer_.expires_after(ls_->limits.headerTimeout);
    timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
        if (ec || gen != self->timerGen_ || self->closed_) return;
        if (self->headOpen_ != 0 || !self->anyRequest_) self->close();
    });
}

void Session::doRead() {
    stream_.async_read_some(net::buffer(inBuf_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        if (self->closed_) return;
        if (ec) return self->close();
        ssize_t rv = nghttp2_session_mem_recv(self->ng_, reinterpret_cast<const uint8_t*>(self->inBuf_.data()), n);
        if (rv < 0) {
            // A broken or hostile peer: say so when the library queued a
            // GOAWAY, then end.
            nghttp2_session_terminate_session(self->ng_, NGHTTP2_PROTOCOL_ERROR);
        }
        self->flush();
        if (!self->closed_ && nghttp2_session_want_read(self->ng_)) self->doRead();
    });
}

void Session::flush() {
    if (closed_ || writing_) return;
    outBuf_.clear();
    while (outBuf_.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(ng_, &data);
        if (n < 0) return close();
        if (n == 0) break;
        outBuf_.append(reinterpret_cast<const char*>(data), size_t(n));
    }
    if (outBuf_.empty()) {
        // An idle connection keeps no batch buffer.
        if (outBuf_.capacity() > 4096) std::string().swap(outBuf_);
        if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) closeGracefully();
        return;
    }
    writing_ = true;
    net::async_write(stream_, net::buffer(outBuf_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
        self->writing_ = false;
        if (self->closed_) return;
        if (ec) return self->close();
        self->flush();
    });
}

void Session::closeGracefully() {
    if (closed_) return;
    endStreams();
    // Keep reading for a moment so that closing with unread bytes does not
    // reset the connection before the peer has read our last frames.
    boost::system::error_code ec;
    stream_.next_layer().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeSocket();
    uint64_t gen = ++timerGen_;
    timer_.expires_after(kLingerTime);
    timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code e) {
        if (!e && gen == self->timerGen_) self->closeSocket();
    });
    lingerRead();
}

void Session::lingerRead() {
    stream_.next_layer().async_read_some(net::buffer(inBuf_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        self->lingered_ += n;
        if (ec || self->lingered_ > kLingerLimit) return self->closeSocket();
        self->lingerRead();
    });
}

void Session::closeSocket() {
    ++timerGen_;
    timer_.cancel();
    boost::system::error_code ec;
    stream_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream_.next_layer().close(ec);
}

void Session::close() {
    if (closed_) return;
    endStreams();
    closeSocket();
}

void Session::endStreams() {
    if (closed_.exchange(true)) return;
    ++timerGen_;
    timer_.cancel();
    {
        std::lock_guard lk(mu_);
        for (auto& [id, st] : streams_) {
            st->closed = true;
            st->cv.notify_all();
        }
    }
    streams_.clear();
}

int Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // Header blocks do not interleave: at most one is open at a time.
    s->headOpen_ = frame->hd.stream_id;
    s->armHeadTimer();
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>(frame->hd.stream_id);
    st->req.remoteAddr = s->remoteAddr_;
    st->req.peerHost = s->peerHost_;
    st->req.tls = true;
    s->streams_[st->id] = st;
    return 0;
}

int Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* s = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are dropped
    auto st = s->find(frame->hd.stream_id);
    if (!st || st->headTooLarge) return 0;
    // Counted the way SETTINGS_MAX_HEADER_LIST_SIZE counts.
    st->headBytes += namelen + valuelen + 32;
    if (st->headBytes > s->ls_->limits.headerLimit) {
        st->headTooLarge = true;
        st->req.headers = Headers{};
        return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
        st->req.method = std::move(v);
    } else if (n == ":path") {
        st->req.target = std::move(v);
    } else if (n == ":authority") {
        st->authority = std::move(v);
    } else if (!n.empty() && n.front() != ':') {
        st->req.headers.add(n, std::move(v));
    }
    return 0;
}

int Session::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    auto st = s->find(frame->hd.stream_id);
    if (frame->hd.type == NGHTTP2_HEADERS) {
        s->headComplete(frame->hd.stream_id);
        if (st && !st->dispatched && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            s->anyRequest_ = true;
            if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->inEnded = true;  // not yet shared
            s->dispatch(st);
            return 0;
        }
    }
    if (st && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        std::lock_guard lk(s->mu_);
        st->inEnded = true;
        st->cv.notify_all();
    }
    return 0;
}

int Session::onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
    // A refused header block (a malformed field) is over as well.
    if (frame->hd.type == NGHTTP2_HEADERS) static_cast<Session*>(user)->headComplete(frame->hd.stream_id);
    return 0;
}

int Session::onDataChunk(nghttp2_session* ng, uint8_t, int32_t streamId, const uint8_t* data, size_t len, void* user) {
    auto* s = static_cast<Session*>(user);
    auto st = s->find(streamId);
    if (st) {
        std::lock_guard lk(s->mu_);
        if (!st->handlerDone && !st->closed) {
            st->in.emplace_back(reinterpret_cast<const char*>(data), len);
            st->cv.notify_all();
            return 0;
        }
    }
    // Nobody will read it: free the window at once.
    nghttp2_session_consume(ng, streamId, len);
    return 0;
}

int Session::onFrameSend(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto st = s->find(frame->hd.stream_id);
    if (!st) return 0;
    bool inEnded;
    {
        std::lock_guard lk(s->mu_);
        inEnded = st->inEnded;
    }
    // The answer is complete while the client still sends a body nobody
    // reads: stop it without an error.
    if (!inEnded) nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    return 0;
}

int Session::onStreamClose(nghttp2_session* ng, int32_t streamId, uint32_t, void* user) {
    auto* s = static_cast<Session*>(user);
    s->headComplete(streamId);
    auto st = s->find(streamId);
    if (!st) return 0;
    size_t unread = 0;
    {
        std::lock_guard lk(s->mu_);
        st->closed = true;
        for (auto& c : st->in) unread += c.size();
        unread -= st->inOffset;
        st->in.clear();
        st->inOffset = 0;
        st->out.clear();
        st->outQueued = 0;
        st->cv.notify_all();
    }
    if (unread > 0) nghttp2_session_consume_connection(ng, unread);
    s->streams_.erase(streamId);
    return 0;
}

ssize_t Session::readData(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    auto* s = static_cast<Session*>(user);
    auto* st = static_cast<H2Stream*>(source->ptr);
    std::lock_guard lk(s->mu_);
    size_t n = 0;
    while (n < length && !st->out.empty()) {
        auto& front = st->out.front();
        size_t k = std::min(length - n, front.size() - st->outOffset);
        std::copy_n(front.data() + st->outOffset, k, buf + n);
        n += k;
        st->outOffset += k;
        if (st->outOffset == front.size()) {
            st->out.pop_front();
            st->outOffset = 0;
        }
    }
    st->outQueued -= n;
    if (n > 0) st->cv.notify_all();
    if (st->out.empty() && st->outEnded) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return ssize_t(n);
    }
    if (n == 0) {
        st->outDeferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    return ssize_t(n);
}

void Session::dispatch(const std::shared_ptr<H2Stream>& st) {
    st->dispatched = true;
    if (st->headTooLarge) return answerDirectly(st, 431, "431 Request Header Fields Too Large");
    // One connection may keep only so many handler threads busy, also with
    // streams it has reset already.
    if (running_ >= kH2MaxStreams) {
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
        return;
    }
    Request& req = st->req;
    if (!st->authority.empty() && !req.headers.has("Host")) req.headers.add("Host", st->authority);
    if (req.method.empty() || !splitTarget(req)) return answerDirectly(st, 400, "400 Bad Request");
    ++running_;
    if (!owner_.pool().submit([self = shared_from_this(), st] { self->serve(st); })) {
        --running_;
        close();
    }
}

void Session::answerDirectly(const std::shared_ptr<H2Stream>& st, int status, std::string text) {
    {
        std::lock_guard lk(mu_);
        st->handlerDone = true;
        st->out.push_back(std::move(text));
        st->outQueued = st->out.back().size();
        st->outEnded = true;
    }
    std::string len = std::to_string(st->outQueued);
    std::string code = std::to_string(status);
    const nghttp2_nv nv[] = {
        {(uint8_t*)":status", (uint8_t*)code.data(), 7, code.size(), NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)"content-type", (uint8_t*)"text/plain; charset=utf-8", 12, 25, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)"content-length", (uint8_t*)len.data(), 14, len.size(), NGHTTP2_NV_FLAG_NONE},
    };
    nghttp2_data_provider prd;
    prd.source.ptr = st.get();
    prd.read_callback = readData;
    nghttp2_submit_response(ng_, st->id, nv, std::size(nv), &prd);
}

// What a handler answers on a stream.
class H2Response final : public Response {
public:
    H2Response(std::shared_ptr<Session> s, std::shared_ptr<H2Stream> st, bool head)
        : s_(std::move(s)), st_(std::move(st)), head_(head) {}

    void send(int status, std::string body) override {
        if (started()) return;
        status_ = normalStatus(status);
        bool hasBody = allowsBody(status_);
        if (!hasBody) body.clear();
        if (hasBody && !body.empty() && !headers_.has("Content-Type")) headers_.set("Content-Type", sniffContentType(body));
        std::optional<uint64_t> length;
        if (hasBody) length = body.size();
        if (head_ && body.empty() && hasBody) {
            if (auto given = declaredLength()) length = given;
        }
        bool withBody = !head_ && !body.empty();
        s_->submitHead(st_, status_, fields(length), withBody);
        if (!withBody) return done();
        if (!s_->enqueue(*st_, std::move(body))) failed_ = true;
        s_->endBody(*st_);
        done();
    }

    void sendFile(int status, int fd, uint64_t offset, uint64_t length, std::string prefix) override {
        if (started()) return;
        status_ = normalStatus(status);
        bool hasBody = allowsBody(status_);
        bool withBody = hasBody && !head_ && prefix.size() + length > 0;
        s_->submitHead(st_, status_, fields(hasBody ? std::optional<uint64_t>(prefix.size() + length) : std::nullopt), withBody);
        if (!withBody) return done();
        bool ok = prefix.empty() || s_->enqueue(*st_, std::move(prefix));
        ok = ok && pumpFile(fd, offset, length);
        if (!ok) {
            failed_ = true;
            s_->resetStream(st_, NGHTTP2_INTERNAL_ERROR);
        } else {
            s_->endBody(*st_);
        }
        done();
    }

    bool beginStream(int status, std::optional<uint64_t> contentLength) override {
        if (started()) return false;
        status_ = normalStatus(status);
        bool hasBody = allowsBody(status_);
        if (!hasBody) contentLength.reset();
        declared_ = contentLength;
        streaming_ = true;
        bool withBody = hasBody && !head_ && contentLength != uint64_t(0);
        s_->submitHead(st_, status_, fields(contentLength), withBody);
        if (!withBody) ended_ = true;
        return true;
    }

    bool write(std::string_view data) override {
        if (!started()) beginStream(200, std::nullopt);
        if (!streaming_ || ended_ || failed_) return false;
        if (data.empty()) return true;
        if (!account(data.size())) return false;
        // Copied in slices so that one large write does not sit whole in the queue.
        for (size_t off = 0; off < data.size(); off += kFileChunk) {
            if (!s_->enqueue(*st_, std::string(data.substr(off, kFileChunk)))) return fail();
        }
        return true;
    }

    bool writeFile(int fd, uint64_t offset, uint64_t length) override {
        if (!started()) beginStream(200, std::nullopt);
        if (!streaming_ || ended_ || failed_) return false;
        if (length == 0) return true;
        if (!account(length)) return false;
        return pumpFile(fd, offset, length) || fail();
    }

    void endStream() override {
        if (!streaming_ || ended_) return;
        ended_ = true;
        if (failed_) return;
        // A body shorter than its content-length must not look complete.
        if (declared_ && written_ < *declared_) {
            failed_ = true;
            s_->resetStream(st_, NGHTTP2_INTERNAL_ERROR);
            return;
        }
        s_->endBody(*st_);
    }

    void finish() {
        if (!started()) {
            send(200, {});
        } else if (streaming_ && !ended_) {
            endStream();
        }
    }

private:
    static int normalStatus(int status) { return status < 100 || status > 999 ? 500 : status; }

    void done() {
        streaming_ = false;
        ended_ = true;
    }

    bool fail() {
        if (!failed_) s_->resetStream(st_, NGHTTP2_INTERNAL_ERROR);
        failed_ = true;
        return false;
    }

    bool account(uint64_t n) {
        if (declared_ && written_ + n > *declared_) return fail();
        written_ += n;
        return true;
    }

    bool pumpFile(int fd, uint64_t offset, uint64_t length) {
        while (length > 0) {
            // Filled by the read, so no zeroing first: at segment rates the
            // memset cost as much as the read.
            std::string buf;
            bool read = false;
            buf.resize_and_overwrite(size_t(std::min<uint64_t>(length, kFileChunk)), [&](char* p, size_t n) {
                read = httpio::preadAll(fd, p, n, offset);
                return n;
            });
            if (!read) return false;
            offset += buf.size();
            length -= buf.size();
            if (!s_->enqueue(*st_, std::move(buf))) return false;
        }
        return true;
    }

    std::optional<uint64_t> declaredLength() const {
        std::string v = headers_.get("Content-Length");
        if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return std::stoull(v);
    }

    std::vector<std::pair<std::string, std::string>> fields(std::optional<uint64_t> length) const {
        std::vector<std::pair<std::string, std::string>> out;
        bool haveDate = false;
        for (const auto& [k, v] : headers_.list()) {
            if (k.empty() || !std::all_of(k.begin(), k.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
                continue;
            std::string name = lowerAscii(k);
            if (connectionSpecific(name) || name == "content-length") continue;
            if (name == "date") haveDate = true;
            std::string value = v;
            for (char& c : value) {
                if (c == '\r' || c == '\n' || c == '\0') c = ' ';
            }
            out.emplace_back(std::move(name), std::move(value));
        }
        if (!haveDate) out.emplace_back("date", httpDate(std::time(nullptr)));
        if (length) out.emplace_back("content-length", std::to_string(*length));
        return out;
    }

    std::shared_ptr<Session> s_;
    std::shared_ptr<H2Stream> st_;
    const bool head_;
    bool streaming_ = false;
    bool ended_ = false;
    bool failed_ = false;
    std::optional<uint64_t> declared_;
    uint64_t written_ = 0;
};

class H2Body final : public BodySource {
public:
    H2Body(std::shared_ptr<Session> s, std::shared_ptr<H2Stream> st) : s_(std::move(s)), st_(std::move(st)) {}
    std::expected<size_t, std::string> read(char* buf, size_t n) override {
        if (!active_.load()) return std::unexpected(std::string("request already finished"));
        if (n == 0) return size_t(0);
        return s_->readBody(*st_, buf, n);
    }
    void detach() { active_.store(false); }

private:
    std::shared_ptr<Session> s_;
    std::shared_ptr<H2Stream> st_;
    std::atomic<bool> active_{true};
};

void Session::serve(std::shared_ptr<H2Stream> st) {
    Request req = std::move(st->req);
    auto body = std::make_shared<H2Body>(shared_from_this(), st);
    req.body = body;
    H2Response res(shared_from_this(), st, req.method == "HEAD");
    try {
        ls_->handler(req, res);
    } catch (...) {
        if (!res.started()) {
            res.headers() = Headers{};
            res.setHeader("Content-Type", "text/plain; charset=utf-8");
            res.send(500, "500 Internal Server Error");
        } else {
            resetStream(st, NGHTTP2_INTERNAL_ERROR);
        }
    }
    body->detach();
    res.finish();
    handlerFinished(st);
}

std::expected<size_t, std::string> Session::readBody(H2Stream& st, char* buf, size_t n) {
    std::unique_lock lk(mu_);
    if (!st.cv.wait_for(lk, httpio::kIoTimeout, [&] { return !st.in.empty() || st.inEnded || st.closed; }))
        return std::unexpected(std::string("timeout reading the request body"));
    if (st.in.empty()) {
        if (st.inEnded) return size_t(0);
        return std::unexpected(std::string("stream closed"));
    }
    size_t got = 0;
    while (got < n && !st.in.empty()) {
        auto& front = st.in.front();
        size_t k = std::min(n - got, front.size() - st.inOffset);
        std::copy_n(front.data() + st.inOffset, k, buf + got);
        got += k;
        st.inOffset += k;
        if (st.inOffset == front.size()) {
            st.in.pop_front();
            st.inOffset = 0;
        }
    }
    lk.unlock();
    int32_t id = st.id;
    post([this, id, got] { nghttp2_session_consume(ng_, id, got); });
    return got;
}

bool Session::enqueue(H2Stream& st, std::string chunk) {
    if (chunk.empty()) return true;
    bool resume = false;
    {
        std::unique_lock lk(mu_);
        auto deadline = Clock::now() + httpio::kIoTimeout;
        size_t before = st.outQueued;
        while (!st.closed && st.outQueued >= kH2OutQueue) {
            if (st.cv.wait_until(lk, deadline) == std::cv_status::timeout) {
                if (st.outQueued < before) {
                    // Some progress: the client reads, only slowly.
                    before = st.outQueued;
                    deadline = Clock::now() + httpio::kIoTimeout;
                    continue;
                }
                return false;
            }
        }
        if (st.closed) return false;
        st.outQueued += chunk.size();
        st.out.push_back(std::move(chunk));
        resume = std::exchange(st.outDeferred, false);
    }
    if (resume) {
        int32_t id = st.id;
        post([this, id] { nghttp2_session_resume_data(ng_, id); });
    }
    return true;
}

void Session::endBody(H2Stream& st) {
    bool resume;
    {
        std::lock_guard lk(mu_);
        st.outEnded = true;
        resume = std::exchange(st.outDeferred, false);
    }
    if (resume) {
        int32_t id = st.id;
        post([this, id] { nghttp2_session_resume_data(ng_, id); });
    }
}

void Session::submitHead(const std::shared_ptr<H2Stream>& st, int status,
                         std::vector<std::pair<std::string, std::string>> fields, bool withBody) {
    post([this, st, status, fields = std::move(fields), withBody] {
        std::string code = std::to_string(status);
        std::vector<nghttp2_nv> nv;
        nv.reserve(fields.size() + 1);
        nv.push_back({(uint8_t*)":status", (uint8_t*)code.data(), 7, code.size(), NGHTTP2_NV_FLAG_NONE});
        for (auto& [k, v] : fields)
            nv.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider prd;
        prd.source.ptr = st.get();
        prd.read_callback = readData;
        // Fails for a stream the client has reset already; nothing to do then.
        nghttp2_submit_response(ng_, st->id, nv.data(), nv.size(), withBody ? &prd : nullptr);
    });
}

void Session::resetStream(const std::shared_ptr<H2Stream>& st, uint32_t code) {
    {
        std::lock_guard lk(mu_);
        st->closed = true;
        st->cv.notify_all();
    }
    post([this, st, code] { nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id, code); });
}

void Session::handlerFinished(const std::shared_ptr<H2Stream>& st) {
    {
        std::lock_guard lk(mu_);
        st->handlerDone = true;
    }
    net::post(stream_.get_executor(), [self = shared_from_this(), st] {
        --self->running_;
        if (self->closed_) return;
        // Body bytes that arrived and were never read free their window.
        size_t unread = 0;
        {
            std::lock_guard lk(self->mu_);
            for (auto& c : st->in) unread += c.size();
            unread -= st->inOffset;
            st->in.clear();
            st->inOffset = 0;
        }
        if (unread > 0) nghttp2_session_consume(self->ng_, st->id, unread);
        self->flush();
    });
}

}  // namespace

void startH2Session(ConnOwner& owner, std::shared_ptr<ListenerState> ls, net::ssl::stream<tcp::socket>& stream,
                    std::shared_ptr<void> keep, std::string remoteAddr, std::string peerHost) {
    auto s = std::make_shared<Session>(owner, std::move(ls), stream, std::move(keep), std::move(remoteAddr),
                                       std::move(peerHost));
    s->start();
}

}  // namespace kvl
