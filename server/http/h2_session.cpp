// One HTTP/2 connection: nghttp2's session driven on the connection's strand,
// what arrives (heads, bodies, resets) and what leaves (one TLS write per
// batch of frames), and how the connection ends.

#include "h2_session.h"

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include "h2_internal.h"

namespace kvl {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace h2 {

namespace {

// How long, and how much, a closing connection still reads and drops.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr size_t kLingerLimit = 4 << 20;
// Reads use a small buffer, and a full TLS record's worth while the peer
// fills it (uploads): the read that waits on a quiet connection, which may
// wait for hours, holds only the small one.
constexpr size_t kReadSmall = 1024;
constexpr size_t kReadLarge = 16384;

}  // namespace

Session::Session(ConnOwner& owner, std::shared_ptr<ListenerState> ls, Stream& stream, std::shared_ptr<void> keep,
                 std::string remoteAddr, std::string peerHost)
    : owner_(owner),
      ls_(std::move(ls)),
      stream_(stream),
      keep_(std::move(keep)),
      remoteAddr_(std::move(remoteAddr)),
      peerHost_(std::move(peerHost)),
      timer_(stream.get_executor()) {}

Session::~Session() {
    if (ng_) nghttp2_session_del(ng_);
}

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
    nghttp2_session_callbacks_set_send_data_callback(cb, sendData);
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
    // The rest of a record larger than the small buffer stays with TLS and
    // comes with the next read.
    size_t want = lastRead_ == inSize_ && inSize_ > 0 ? kReadLarge : kReadSmall;
    if (inSize_ != want) {
        inBuf_.reset(new char[want]);
        inSize_ = want;
    }
    stream_.async_read_some(net::buffer(inBuf_.get(), inSize_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        if (self->closed_) return;
        if (ec) return self->close();
        self->lastRead_ = n;
        ssize_t rv = nghttp2_session_mem_recv(self->ng_, reinterpret_cast<const uint8_t*>(self->inBuf_.get()), n);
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
    batch_.clear();
    // DATA frames land in the batch through sendData; the other frames come
    // back from mem_send.
    while (batch_.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(ng_, &data);
        if (n < 0) return close();
        if (n == 0) break;
        batch_.append(data, size_t(n));
    }
    if (batch_.empty()) {
        // An idle connection keeps no batch buffer.
        batch_.release();
        if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) closeGracefully();
        return;
    }
    writing_ = true;
    net::async_write(stream_, net::buffer(batch_.data(), batch_.size()),
                     [self = shared_from_this()](boost::system::error_code ec, size_t) {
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
    if (inSize_ == 0) {
        inBuf_.reset(new char[kReadSmall]);
        inSize_ = kReadSmall;
    }
    stream_.next_layer().async_read_some(net::buffer(inBuf_.get(), inSize_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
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
        st->ahead.release();
        st->outQueued = 0;
        st->cv.notify_all();
    }
    if (unread > 0) nghttp2_session_consume_connection(ng, unread);
    s->streams_.erase(streamId);
    return 0;
}

}  // namespace h2

void startH2Session(ConnOwner& owner, std::shared_ptr<ListenerState> ls, net::ssl::stream<tcp::socket>& stream,
                    std::shared_ptr<void> keep, std::string remoteAddr, std::string peerHost) {
    auto s = std::make_shared<h2::Session>(owner, std::move(ls), stream, std::move(keep), std::move(remoteAddr),
                                           std::move(peerHost));
    s->start();
}

}  // namespace kvl
