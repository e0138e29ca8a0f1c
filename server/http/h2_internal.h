#pragma once
// Internal to the HTTP/2 session (h2_session.cpp: connection I/O and the
// frames that arrive; h2_streams.cpp: the body queues between a stream's
// handler thread and the connection's strand; h2_bridge.cpp: the Request and
// Response a handler sees).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "h2_session.h"

namespace kvl::h2 {

using Clock = std::chrono::steady_clock;

// Frames are gathered up to about this size before one TLS write.
inline constexpr size_t kWriteBatch = 128 * 1024;

// The bytes of one TLS write. Grows without zero-filling (file bytes are read
// straight into it) and is given back while the connection is quiet.
class WriteBatch {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const char* data() const { return p_.get(); }
    // Makes room for `n` more bytes and answers where they go.
    char* extend(size_t n) {
        if (size_ + n > cap_) grow(size_ + n);
        char* at = p_.get() + size_;
        size_ += n;
        return at;
    }
    void append(const void* src, size_t n) {
        if (n > 0) std::memcpy(extend(n), src, n);
    }
    void truncate(size_t n) { size_ = std::min(size_, n); }
    void clear() { size_ = 0; }
    void release() {
        p_.reset();
        size_ = cap_ = 0;
    }

private:
    // Starts small, so that a connection that only exchanges a few small
    // frames never carries a large buffer, and doubles under load.
    void grow(size_t need) {
        size_t cap = std::max<size_t>(cap_ ? cap_ * 2 : 4096, need);
        std::unique_ptr<char[]> p(new char[cap]);
        if (size_ > 0) std::memcpy(p.get(), p_.get(), size_);
        p_ = std::move(p);
        cap_ = cap;
    }
    std::unique_ptr<char[]> p_;
    size_t size_ = 0, cap_ = 0;
};

// A piece of a response body: bytes the handler wrote, or a range of a file
// that the handler keeps open until the range has been framed.
struct OutPiece {
    std::string bytes;
    int fd = -1;
    uint64_t offset = 0;  // next byte: of the file, or into `bytes`
    uint64_t left = 0;    // bytes still to frame
    uint64_t serial = 0;  // file ranges: unique in the session, names the read-ahead
};

// File bytes read ahead of the DATA frames of one file range: frames are
// 16 KiB, a read is 64 KiB, so a file costs a quarter of the system calls.
// One per stream, as streams' frames interleave; it exists only while the
// stream's handler waits for its range, so the handler threads bound them.
class ReadAhead {
public:
    static constexpr size_t kSize = 64 * 1024;
    // Copies `n` bytes of piece `p` from its current offset to `dst`;
    // false when the file is shorter.
    bool copy(const OutPiece& p, char* dst, size_t n);
    void release() {
        buf_.reset();
        serial_ = 0;
    }

private:
    std::unique_ptr<char[]> buf_;
    uint64_t serial_ = 0;  // 0: holds nothing
    uint64_t start_ = 0;   // file offset of buf_[0]
    size_t len_ = 0;
};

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
    bool inBroken = false;       // the body missed its deadline; no more reads
    Clock::time_point inStart{}; // the handler's first read
    uint64_t inRead = 0;         // body bytes the handler has read
    std::deque<OutPiece> out;    // response body not yet framed
    ReadAhead ahead;             // of the file range at the front of `out`
    uint64_t outQueued = 0;      // bytes in `out`
    uint64_t outPushed = 0;      // bytes ever queued
    uint64_t outSent = 0;        // bytes ever framed
    uint64_t wakeAtSent = 0;     // the handler waits until outSent reaches this; 0: it does not
    bool outEnded = false;       // the handler ended the body
    bool outDeferred = false;    // nghttp2 waits for resume_data
    bool closed = false;         // the stream or the connection is gone
    bool handlerDone = false;
    std::condition_variable cv;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    Session(ConnOwner& owner, std::shared_ptr<ListenerState> ls, Stream& stream, std::shared_ptr<void> keep,
            std::string remoteAddr, std::string peerHost);
    ~Session();

    // On the strand.
    void start();

    // Any thread: runs `fn` on the strand, then sends what it queued.
    template <class Fn>
    void post(Fn fn) {
        boost::asio::post(stream_.get_executor(), [self = shared_from_this(), fn = std::move(fn)]() mutable {
            if (self->closed_) return;
            fn();
            self->flush();
        });
    }

    // Handler side (any thread), h2_streams.cpp.
    // Waits for request body bytes within the listener's body deadline.
    std::expected<size_t, std::string> readBody(H2Stream& st, char* buf, size_t n);
    // Queues response body bytes; waits while the stream's queue is full.
    bool enqueue(H2Stream& st, std::string chunk);
    // Queues a file range and waits until it has been framed: the caller
    // keeps `fd` open until then. `last` ends the body with it.
    bool sendFileRange(H2Stream& st, int fd, uint64_t offset, uint64_t length, bool last);
    void endBody(H2Stream& st);
    void resetStream(const std::shared_ptr<H2Stream>& st, uint32_t code);
    void handlerFinished(const std::shared_ptr<H2Stream>& st);

    // h2_bridge.cpp.
    void submitHead(const std::shared_ptr<H2Stream>& st, int status, std::vector<std::pair<std::string, std::string>> fields,
                    bool withBody);

private:
    // nghttp2's callbacks, on the strand.
    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
    static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t streamId, const uint8_t* data, size_t len, void* user);
    static int onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int, void* user);
    static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* user);
    // h2_streams.cpp: DATA frames are written by sendData straight into the
    // write batch; readData only says how much is ready.
    static ssize_t readData(nghttp2_session*, int32_t streamId, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* user);
    static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                        nghttp2_data_source* source, void* user);

    std::shared_ptr<H2Stream> find(int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }
    nghttp2_data_provider dataProvider(H2Stream& st) {
        nghttp2_data_provider prd;
        prd.source.ptr = &st;
        prd.read_callback = readData;
        return prd;
    }
    // Waits, under `lk`, until `target` bytes of the body have been framed;
    // false once the stream is gone or the client took nothing for the I/O
    // time-out.
    bool waitSent(H2Stream& st, std::unique_lock<std::mutex>& lk, uint64_t target);
    void resumeLater(H2Stream& st, bool deferred);

    // h2_bridge.cpp.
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
    boost::asio::steady_timer timer_;
    uint64_t timerGen_ = 0;
    int32_t headOpen_ = 0;     // the stream whose header block has begun and is not complete; 0 for none
    bool anyRequest_ = false;  // a request head has been complete
    std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
    size_t running_ = 0;  // handlers of this connection not yet finished
    std::unique_ptr<char[]> inBuf_;
    size_t inSize_ = 0;
    size_t lastRead_ = 0;
    WriteBatch batch_;
    bool writing_ = false;
    size_t lingered_ = 0;
    std::atomic<bool> closed_{false};

    std::mutex mu_;  // guards the shared fields of every H2Stream
    uint64_t lastSerial_ = 0;  // guarded by mu_
};

}  // namespace kvl::h2
