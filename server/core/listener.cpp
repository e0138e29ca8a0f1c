/*
 * Serves HTTP/1.1, plain or over TLS, on Boost.Asio: bind opens a dual-stack listening socket,
 * each accepted connection gets its own strand, and its request head is read asynchronously there.
 * The parsed request is then handed to a HandlerPool thread, which calls the handler with a
 * Request and a ConnResponse; the handler's blocking reads and writes go through ConnCore,
 * directly with sendmsg/sendfile on plain sockets, or via runSync onto the strand for TLS. When
 * the answer is done, control returns to the strand to read the next head or to close gracefully
 * with a TLS shutdown, a half-close and a short linger read. Before the TLS handshake a listener
 * may inspect the first bytes with a probe hook and answer them in plain text. stop() closes
 * acceptors, aborts connections, stops the pool and then the I/O threads.
 */
#include "listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "static_files.h"

namespace kvl {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // SIGPIPE is ignored process-wide instead
#endif

namespace {

// A handler's read or write that makes no progress for this long fails.
constexpr auto kIoTimeout = std::chrono::seconds(60);
// Applies to the TLS probe: reading the prefix and skipping the rest of its line share one
// deadline set at start, and writing the answer gets its own.
constexpr auto kProbeTimeout = std::chrono::seconds(10);
// Unread request body that is still read and thrown away to keep the
// connection; more than this closes it.
constexpr size_t kDrainLimit = 256 * 1024;
// How long a closing connection keeps reading what the peer still sends, so
// that closing does not reset the connection before the answer arrived.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Bytes read during the linger after which the connection is closed at once instead of waiting out
// kLingerTime.
constexpr size_t kLingerLimit = 256 * 1024;
// Caps the threads of the HandlerPool; further requests wait in its queue until a thread is free.
constexpr size_t kMaxHandlerThreads = 256;
// Bodies above this size go out as several writeAll calls; for TLS each call gets its own
// kIoTimeout in runSync, so a slow but progressing client is not failed on a large body.
constexpr size_t kWriteSlice = 256 * 1024;
// How many bytes after the probe prefix are read looking for the end of its line before the answer
// is written anyway.
constexpr size_t kProbeLineLimit = 4096;
// How long stop() waits for the I/O threads to run out of work before it forces ioc_ to stop.
constexpr auto kStopGrace = std::chrono::seconds(2);

// 1xx, 204 and 304 answers carry no body and no Content-Length; e.g. send(204, "x") drops the "x".
bool allowsBody(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string reasonPhrase(int status) {
    std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
    // Beast's text for a code it does not know starts with '<', so such a code, e.g. 799, gets
    // "status code 799" instead.
    if (r.empty() || r.front() == '<') return "status code " + std::to_string(status);
    return std::string(r);
}

// HTTP token characters: visible ASCII without the separators, so "X-Foo" passes and a name with a
// space or colon fails.
bool isTokenChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
    return kSeparators.find(char(c)) == std::string_view::npos;
}

bool validHeaderName(std::string_view n) {
    // Headers whose names fail this are dropped silently by buildHead, not sent malformed.
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// A header value on one line: a handler's CR or LF must not start a new
// header or the body.
std::string oneLine(std::string_view v) {
    std::string out(v);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

// Case-insensitive search in a comma-separated header list with spaces and tabs trimmed:
// "keep-alive, Close" contains "close"; empty elements never match a non-empty token.
bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view t = list.substr(0, comma);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        if (equalFoldAscii(t, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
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

// Go-style error text: lower-case first letter ("address already in use").
std::string errnoText(const boost::system::error_code& ec) {
    std::string m = ec.message();
    // A message whose first two letters are both capitals, like an acronym, is left as it is.
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) m[0] = char(m[0] - 'A' + 'a');
    return m;
}

// Waits until `fd` can take more bytes, or the deadline passes (false).
bool waitWritable(int fd, Clock::time_point deadline) {
    for (;;) {
        // Recomputed each round, so EINTR and long polls do not extend the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        // Caps each poll at an hour so the millisecond count fits in an int; the loop then polls
        // again.
        int r = ::poll(&p, 1, int(std::min<long long>(left, 1000 * 60 * 60)));
        if (r > 0) return true;  // writable or failed: the next write tells
        // EINTR polls again; any other poll error answers true so the next write reports the
        // failure.
        if (r < 0 && errno != EINTR) return true;
    }
}

// Writes every byte of `parts` to a non-blocking socket; fails after
// kIoTimeout without progress. `more`: a file follows at once, so the kernel
// may hold the bytes back to fill whole packets with it.
bool plainWrite(int fd, std::initializer_list<std::string_view> parts, bool more = false) {
    // Empty parts are skipped; with all parts empty the loop below does not run and the call
    // answers true.
    std::vector<iovec> iov;
    for (auto p : parts) {
        if (!p.empty()) iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});
    }
    size_t first = 0;
    auto deadline = Clock::now() + kIoTimeout;
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        // At most 64 buffers per sendmsg call; the rest go in later rounds.
        msg.msg_iovlen = std::min<size_t>(iov.size() - first, 64);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitWritable(fd, deadline)) return false;
                continue;
            }
            return false;
        }
        // The deadline restarts after each progress, so kIoTimeout limits a stall, not the whole
        // write.
        deadline = Clock::now() + kIoTimeout;
        size_t k = size_t(n);
        // Drops the sent bytes from the front: with parts of 10 and 20 bytes and n = 15, the first
        // is done and the second continues at its byte 5 with 15 left.
        while (k > 0 && first < iov.size()) {
            if (k >= iov[first].iov_len) {
                k -= iov[first].iov_len;
                ++first;
            } else {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + k;
                iov[first].iov_len -= k;
                k = 0;
            }
        }
    }
    return true;
}

bool preadAll(int fd, char* buf, size_t n, uint64_t offset) {
    while (n > 0) {
        ssize_t k = ::pread(fd, buf, n, off_t(offset));
        if (k < 0 && errno == EINTR) continue;
        // End of file (k == 0) fails, so a file shorter than asked makes the caller fail.
        if (k <= 0) return false;
        buf += k;
        n -= size_t(k);
        offset += uint64_t(k);
    }
    return true;
}

// `length` bytes of file `fd` from `offset` to a non-blocking socket, with
// sendfile where the system has it; a short file fails.
bool plainSendFile(int sock, int fd, uint64_t offset, uint64_t length) {
#ifdef __linux__
    auto deadline = Clock::now() + kIoTimeout;
    off_t off = off_t(offset);
    while (length > 0) {
        // At most 4 MiB per call; the position advances through `off`.
        ssize_t n = ::sendfile(sock, fd, &off, size_t(std::min<uint64_t>(length, 1 << 22)));
        if (n > 0) {
            length -= uint64_t(n);
            deadline = Clock::now() + kIoTimeout;
            continue;
        }
        // Nothing sent with bytes still wanted means the file ended early.
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitWritable(sock, deadline)) return false;
            continue;
        }
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;  // not a file sendfile takes
        return false;
    }
    // The copying loop below resumes where sendfile stopped; after a full sendfile `length` is 0
    // and it does nothing.
    offset = uint64_t(off);
#endif
    // The buffer is 64 KiB or the remaining length if smaller, and empty when nothing is left.
    std::string buf(size_t(std::min<uint64_t>(length, 1 << 16)), '\0');
    while (length > 0) {
        size_t want = size_t(std::min<uint64_t>(length, buf.size()));
        if (!preadAll(fd, buf.data(), want, offset)) return false;
        if (!plainWrite(sock, {std::string_view(buf.data(), want)})) return false;
        offset += want;
        length -= want;
    }
    return true;
}

// Runs handlers on threads that may block. A task goes to an idle thread, or
// to a new one while fewer than the cap exist; beyond the cap it waits.
class HandlerPool {
public:
    explicit HandlerPool(size_t maxThreads) : maxThreads_(maxThreads) {}
    ~HandlerPool() { stop(); }

    // Answers false once stop() has run; the task is then not kept.
    bool submit(std::function<void()> task) {
        {
            std::lock_guard lk(mu_);
            if (stopping_) return false;
            queue_.push_back(std::move(task));
            // A new thread starts only when queued tasks outnumber idle threads and the cap
            // allows; e.g. with 2 idle threads and 3 tasks queued after the push, one is started.
            if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
                threads_.emplace_back([this] { run(); });
                return true;
            }
        }
        // Outside the lock, so the woken thread does not block on it at once.
        cv_.notify_one();
        return true;
    }

    // Drops queued tasks and joins the threads after their current task.
    void stop() {
        std::deque<std::function<void()>> dropped;
        std::vector<std::thread> threads;
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
            dropped.swap(queue_);
            threads.swap(threads_);
        }
        cv_.notify_all();
        // Dropped tasks are destroyed outside the lock; they may hold the last reference to a
        // connection, whose destructor takes the runtime's mutex.
        dropped.clear();
        // Joins threads after their current task; a handler blocked on I/O returns only once its
        // connection is aborted.
        for (auto& t : threads) t.join();
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            // Counted as idle only while waiting, which is what submit compares the queue against.
            ++idle_;
            cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            // Stopping wins over queued tasks; a thread woken for stop runs no further task.
            if (stopping_) return;
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            task();
            task = nullptr;  // release the connection outside the lock
            lk.lock();
        }
    }

    const size_t maxThreads_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;  // guarded by mu_
    std::vector<std::thread> threads_;         // guarded by mu_
    size_t idle_ = 0;                          // guarded by mu_
    bool stopping_ = false;                    // guarded by mu_
};

class RuntimeImpl;

// What the runtime needs of a connection to end it.
class ConnBase {
public:
    virtual ~ConnBase() = default;
    virtual void abort() = 0;  // any thread
};

// What a handler's Request and Response use of their connection; called on
// the handler's thread only while the connection is handed to it.
class ConnCore {
public:
    virtual ~ConnCore() = default;
    virtual bool writeAll(std::initializer_list<std::string_view> parts, bool more = false) = 0;
    virtual bool sendFileRange(int fd, uint64_t offset, uint64_t length) = 0;
    virtual std::expected<size_t, std::string> readBodySome(char* buf, size_t n) = 0;
    virtual bool bodyDone() const = 0;
    // Reads and drops the rest of the request body if it is small; true when
    // the body is fully consumed afterwards.
    virtual bool drainBody() = 0;
    virtual void responseStarted() = 0;
};

// The body source a handler reads; detach() after the handler returns makes a body the handler
// kept answer an error instead of touching the connection.
class ConnBody final : public BodySource {
public:
    explicit ConnBody(ConnCore& c) : c_(&c) {}
    std::expected<size_t, std::string> read(char* buf, size_t n) override {
        if (!active_.load()) return std::unexpected(std::string("request already finished"));
        // A zero-length read answers 0 at once without touching the connection.
        if (n == 0) return size_t(0);
        return c_->readBodySome(buf, n);
    }
    void detach() { active_.store(false); }

private:
    ConnCore* c_;
    std::atomic<bool> active_{true};
};

// Writes one answer on a connection and decides whether it can be kept: status, headers and
// framing (Content-Length, chunked, or close-delimited) are chosen from the request's method and
// version and from how the handler answers, with send, sendFile or a stream.
class ConnResponse final : public Response {
public:
    ConnResponse(ConnCore& c, bool headRequest, bool clientKeepAlive, bool http10)
        : c_(c), head_(headRequest), keepAlive_(clientKeepAlive), http10_(http10) {}

    void send(int status, std::string body) override {
        // Only the first answer counts; later send calls do nothing.
        if (started()) return;
        begin(status);
        if (!allowsBody(status_)) body.clear();
        // Content-Type is guessed from the body only when the handler set none and there is a
        // body.
        if (allowsBody(status_) && !body.empty() && !headers_.has("Content-Type"))
            headers_.set("Content-Type", sniffContentType(body));
        std::optional<uint64_t> length;
        if (allowsBody(status_)) length = body.size();
        // For HEAD with no body, a Content-Length the handler set is kept, since it describes the
        // GET answer; e.g. "1234" is announced with no bytes following.
        if (head_ && body.empty() && allowsBody(status_)) {
            if (auto given = declaredLength()) length = given;
        }
        // Settled before the head is built, so a body too large to drain is announced with
        // "Connection: close".
        settleRequestBody();
        std::string h = buildHead(length, false);
        // A HEAD answer or an empty body sends the head alone.
        bool ok = head_ || body.empty() ? c_.writeAll({h}) : writeSliced(h, body);
        finishWrite(ok);
    }

    void sendFile(int status, int fd, uint64_t offset, uint64_t length, std::string prefix) override {
        if (started()) return;
        begin(status);
        bool body = allowsBody(status_);
        settleRequestBody();
        // Content-Length covers prefix and file range: a 10-byte prefix and 100 file bytes
        // announce 110.
        std::string h = buildHead(body ? std::optional<uint64_t>(prefix.size() + length) : std::nullopt, false);
        bool ok;
        if (head_ || !body) {
            ok = c_.writeAll({h});
        } else {
            // `more` lets head and prefix share packets with the start of the file.
            ok = c_.writeAll({h, prefix}, true) && c_.sendFileRange(fd, offset, length);
        }
        finishWrite(ok);
    }

    bool beginStream(int status, std::optional<uint64_t> contentLength) override {
        if (started()) return false;
        begin(status);
        streaming_ = true;
        bool body = allowsBody(status_);
        if (!body) contentLength.reset();
        declared_ = contentLength;
        // Unknown length: HTTP/1.1 clients get chunked encoding, HTTP/1.0 clients get a body that
        // ends with the connection.
        if (body && !contentLength && !head_) {
            if (http10_) {
                keepAlive_ = false;  // the end of the body is the end of the connection
            } else {
                chunked_ = true;
            }
        }
        std::string h = buildHead(contentLength, chunked_);
        if (!c_.writeAll({h})) failed_ = true;
        // With no body allowed or a HEAD request the stream is over at once, so later write calls
        // answer false.
        if (!body || head_) ended_ = true;
        return !failed_;
    }

    bool write(std::string_view data) override {
        // Writing without beginStream starts a 200 of unknown length.
        if (!started()) beginStream(200, std::nullopt);
        if (!streaming_ || ended_ || failed_) return false;
        if (data.empty()) return true;
        // Writing past a declared Content-Length fails the answer and is not sent.
        if (!account(data.size())) return false;
        bool ok;
        if (chunked_) {
            char size[32];
            // The chunk size is hex: 300 bytes start with "12c\r\n".
            int k = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
            ok = c_.writeAll({std::string_view(size, size_t(k)), data, "\r\n"});
        } else {
            ok = writeSliced({}, data);
        }
        if (!ok) failed_ = true;
        return ok;
    }

    bool writeFile(int fd, uint64_t offset, uint64_t length) override {
        if (!started()) beginStream(200, std::nullopt);
        if (!streaming_ || ended_ || failed_) return false;
        if (length == 0) return true;
        if (!account(length)) return false;
        bool ok;
        if (chunked_) {
            char size[32];
            int k = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(length));
            // The size line is sent with `more` so it can share a packet with the file bytes.
            ok = c_.writeAll({std::string_view(size, size_t(k))}, true) && c_.sendFileRange(fd, offset, length) &&
                 c_.writeAll({"\r\n"});
        } else {
            ok = c_.sendFileRange(fd, offset, length);
        }
        if (!ok) failed_ = true;
        return ok;
    }

    void endStream() override {
        if (!streaming_ || ended_) return;
        ended_ = true;
        if (failed_) return;
        // The terminating zero-length chunk; failing to send it fails the answer.
        if (chunked_ && !c_.writeAll({"0\r\n\r\n"})) failed_ = true;
        // A body shorter than its Content-Length leaves the client waiting
        // for bytes that never come; only closing ends it.
        if (declared_ && written_ < *declared_) failed_ = true;
    }

    // After the handler returned: a handler that answered nothing answers
    // 200 with an empty body, an open stream is ended.
    void finish() {
        if (!started()) {
            send(200, {});
        } else if (streaming_ && !ended_) {
            endStream();
        }
        // A streamed answer does not drain the request body before its head, so the rest is
        // drained here, or the connection closes.
        if (streaming_ && !c_.bodyDone() && !c_.drainBody()) keepAlive_ = false;
    }

    // Ends the connection after this answer.
    void closeAfter() { keepAlive_ = false; }
    // Any failed write also ends the connection, since the client cannot tell where the answer
    // ended.
    bool keepAlive() const { return keepAlive_ && !failed_; }

private:
    void begin(int status) {
        // A status outside 100–999 becomes 500.
        if (status < 100 || status > 999) status = 500;
        status_ = status;
        c_.responseStarted();
        // A handler's "Connection: close" header ends the connection; buildHead drops that header
        // and writes its own.
        if (hasToken(headers_.get("Connection"), "close")) keepAlive_ = false;
    }

    // The request body must be consumed before the next request can be
    // read; a body too large to throw away ends the connection instead,
    // which the head then announces.
    void settleRequestBody() {
        if (keepAlive_ && !c_.bodyDone() && !c_.drainBody()) keepAlive_ = false;
    }

    std::optional<uint64_t> declaredLength() const {
        std::string v = headers_.get("Content-Length");
        // Only plain digits, at most 19 so stoull cannot overflow; "+5" or "1e3" count as no
        // length.
        if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return std::stoull(v);
    }

    bool account(uint64_t n) {
        // With 100 declared and 90 written, a 20-byte write fails and marks the answer failed so
        // the connection closes.
        if (declared_ && written_ + n > *declared_) {
            failed_ = true;
            return false;
        }
        written_ += n;
        return true;
    }

    bool writeSliced(std::string_view first, std::string_view body) {
        if (body.size() <= kWriteSlice) return c_.writeAll({first, body});
        if (!first.empty() && !c_.writeAll({first})) return false;
        // Every slice is at most kWriteSlice bytes; the last one takes what is left.
        for (size_t off = 0; off < body.size(); off += kWriteSlice) {
            if (!c_.writeAll({body.substr(off, kWriteSlice)})) return false;
        }
        return true;
    }

    void finishWrite(bool ok) {
        if (!ok) failed_ = true;
    }

    std::string buildHead(std::optional<uint64_t> length, bool chunked) {
        // The status line is always HTTP/1.1, also for HTTP/1.0 clients.
        std::string s = "HTTP/1.1 " + std::to_string(status_) + " " + reasonPhrase(status_) + "\r\n";
        bool haveDate = false;
        for (const auto& [k, v] : headers_.list()) {
            if (!validHeaderName(k)) continue;
            // Framing headers from the handler are dropped; the lines below write them from the
            // actual answer.
            if (equalFoldAscii(k, "Content-Length") || equalFoldAscii(k, "Transfer-Encoding") ||
                equalFoldAscii(k, "Connection"))
                continue;
            if (equalFoldAscii(k, "Date")) haveDate = true;
            s += k;
            s += ": ";
            s += oneLine(v);
            s += "\r\n";
        }
        // Date is added unless the handler gave one.
        if (!haveDate) s += "Date: " + httpDate(std::time(nullptr)) + "\r\n";
        if (length) s += "Content-Length: " + std::to_string(*length) + "\r\n";
        if (chunked) s += "Transfer-Encoding: chunked\r\n";
        // HTTP/1.0 closes by default, so keeping such a connection open must be said outright.
        if (!keepAlive_) {
            s += "Connection: close\r\n";
        } else if (http10_) {
            s += "Connection: keep-alive\r\n";
        }
        s += "\r\n";
        return s;
    }

    ConnCore& c_;
    const bool head_;
    bool keepAlive_;
    const bool http10_;
    bool streaming_ = false;
    bool chunked_ = false;
    bool ended_ = false;
    bool failed_ = false;
    // Set only for streams; `written_` is checked against it by account() and endStream().
    std::optional<uint64_t> declared_;
    uint64_t written_ = 0;
};

}  // namespace

// The listening socket bind() hands out; the runtime keeps only a weak reference.
class BoundSocket {
public:
    explicit BoundSocket(tcp::acceptor a, int port) : acceptor(std::move(a)), port(port) {}
    // The runtime's destructor resets the acceptor of a socket someone still holds, since the
    // acceptor's executor belongs to that runtime's io_context.
    std::optional<tcp::acceptor> acceptor;  // reset when the runtime goes away
    const int port;
};

int HttpRuntime::localPort(const BoundSocket& sock) { return sock.port; }

namespace {

// One serve()/serveTLS() call: what its connections share.
struct ListenerState {
    std::shared_ptr<BoundSocket> sock;
    ListenerLimits limits;
    Handler handler;
    std::unique_ptr<net::ssl::context> ssl;
    ProbeHook probe;
    // Timer on the acceptor's strand that delays the next accept after an accept error.
    std::unique_ptr<net::steady_timer> retry;
    // The current retry delay; zero after a successful accept.
    std::chrono::milliseconds backoff{0};
};

// The runtime behind HttpRuntime: one io_context run by a few threads for all socket work, a
// HandlerPool for handlers, and a registry of live connections and sockets so stop() can end them.
class RuntimeImpl final : public HttpRuntime {
public:
    explicit RuntimeImpl(int ioThreads);
    ~RuntimeImpl() override;

    std::expected<std::shared_ptr<BoundSocket>, std::string> bind(int port) override;
    void serve(std::shared_ptr<BoundSocket> sock, ListenerLimits limits, Handler handler) override;
    void serveTLS(std::shared_ptr<BoundSocket> sock, ListenerLimits limits, Handler handler, SSL_CTX* ctx,
                  ProbeHook probe) override;
    void stop() override;

    net::io_context& ioc() { return ioc_; }
    HandlerPool& pool() { return pool_; }
    // Answers false after stop(), and the caller then closes the connection.
    bool registerConn(const std::shared_ptr<ConnBase>& c);
    void unregisterConn(ConnBase* c);

private:
    void startListener(std::shared_ptr<ListenerState> ls);
    void accept(std::shared_ptr<ListenerState> ls);

    std::mutex mu_;
    // Weak entries, so the registry keeps no connection alive; the raw pointer key lets a
    // connection's destructor remove itself.
    std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns_;  // guarded by mu_
    std::vector<std::weak_ptr<BoundSocket>> sockets_;               // guarded by mu_
    bool stopped_ = false;                                          // guarded by mu_

    HandlerPool pool_{kMaxHandlerThreads};
    // Destroyed before the members above: pending operations own
    // connections, whose destructors unregister themselves.
    net::io_context ioc_;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    std::vector<std::thread> ioThreads_;
    std::mutex ioMu_;
    std::condition_variable ioCv_;
    // Counts I/O threads still inside their run loop; stop() waits for it to reach zero.
    int ioRunning_ = 0;  // guarded by ioMu_
};

// One connection; Tls picks a TLS stream over the TCP socket. It lives as long as a pending
// operation or a handler holds a shared_ptr to it, and all socket work runs on the strand of its
// socket's executor.
template <bool Tls>
class Conn final : public ConnBase, public ConnCore, public std::enable_shared_from_this<Conn<Tls>> {
public:
    using Stream = std::conditional_t<Tls, net::ssl::stream<tcp::socket>, tcp::socket>;

    Conn(RuntimeImpl& rt, std::shared_ptr<ListenerState> ls, tcp::socket sock)
        : rt_(rt), ls_(std::move(ls)), stream_(makeStream(std::move(sock), *ls_)), timer_(lowest().get_executor()) {}

    ~Conn() override { rt_.unregisterConn(this); }

    // Runs on the connection's strand.
    void start() {
        auto self = this->shared_from_this();
        // A connection accepted after stop() is closed without serving.
        if (!rt_.registerConn(self)) return closeNow();
        beast::error_code ec;
        lowest().set_option(tcp::no_delay(true), ec);
        // Non-blocking, so plainWrite and plainSendFile from the handler thread get EAGAIN and
        // wait in poll under their own deadline.
        lowest().native_non_blocking(true, ec);
        auto peer = lowest().remote_endpoint(ec);
        if (ec) return closeNow();
        remoteAddr_ = formatAddr(peer);
        peerHost_ = formatHost(peer.address());
        if constexpr (Tls) {
            // One deadline for every probe read, so a client sending byte by byte cannot extend
            // it.
            probeDeadline_ = Clock::now() + kProbeTimeout;
            readProbe();
        } else {
            readHead();
        }
    }

    void abort() override {
        auto self = this->shared_from_this();
        // Runs on the strand; the shutdown makes writes from a handler thread fail, and cancel and
        // the timer end pending operations, whose completions then see aborted_.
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
        // Plain writes go straight to the socket from the handler's thread.
        if constexpr (!Tls) {
            return plainWrite(lowest().native_handle(), parts, more);
        } else {
            std::vector<net::const_buffer> bufs;
            for (auto p : parts) {
                if (!p.empty()) bufs.emplace_back(p.data(), p.size());
            }
            if (bufs.empty()) return true;
            // TLS writes run as async_write on the strand while the handler's thread waits; the
            // kIoTimeout timer bounds each call.
            auto r = runSync(kIoTimeout, [&](auto done) { net::async_write(stream_, bufs, std::move(done)); });
            return !r.ec;
        }
    }

    bool sendFileRange(int fd, uint64_t offset, uint64_t length) override {
        if constexpr (!Tls) {
            return plainSendFile(lowest().native_handle(), fd, offset, length);
        } else {
            // Under TLS the file is read into a buffer of up to 64 KiB and written as stream data.
            std::string buf(size_t(std::min<uint64_t>(length, 1 << 16)), '\0');
            while (length > 0) {
                size_t want = size_t(std::min<uint64_t>(length, buf.size()));
                if (!preadAll(fd, buf.data(), want, offset)) return false;
                if (!writeAll({std::string_view(buf.data(), want)})) return false;
                offset += want;
                length -= want;
            }
            return true;
        }
    }

    std::expected<size_t, std::string> readBodySome(char* buf, size_t n) override {
        return readBody(buf, n, kIoTimeout);
    }

    bool bodyDone() const override { return parser_->is_done(); }

    bool drainBody() override {
        if (parser_->is_done()) return true;
        if (bodyBroken_) return false;
        // The client waits for "100 Continue" before it sends the body; it
        // never got one, so the body may or may not come.
        if (expectContinue_ && !continueSent_) return false;
        char scratch[16384];
        size_t total = 0;
        while (!parser_->is_done()) {
            // Each read is bounded by the listener's header timeout, not kIoTimeout; more than
            // kDrainLimit bytes answers false so the connection closes.
            auto n = readBody(scratch, sizeof scratch, ls_->limits.headerTimeout);
            if (!n) return false;
            total += *n;
            if (total > kDrainLimit) return false;
        }
        return true;
    }

    void responseStarted() override { responseStarted_ = true; }

private:
    // `timedOut` is set when the timer fired first and cancelled the operation.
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

    // The TCP socket itself, under the TLS layer for TLS connections.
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

    void armTimerAt(Clock::time_point at) {
        uint64_t gen = ++timerGen_;
        timedOut_ = false;
        timer_.expires_at(at);
        // The wait holds the connection alive until it completes; on firing it cancels socket
        // operations, which then complete with operation_aborted.
        timer_.async_wait([self = this->shared_from_this(), gen](beast::error_code ec) {
            // E.g. an operation arms generation 5; it completes and disarmTimer moves to 6; the
            // late timer completion carrying 5 does nothing.
            if (ec || gen != self->timerGen_) return;
            self->timedOut_ = true;
            beast::error_code ignored;
            self->lowest().cancel(ignored);
        });
    }

    // Ends the current timer; answers whether it had fired.
    bool disarmTimer() {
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
        // The completion writes these locals by reference, so the wait below must last until
        // `done` is set.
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
            // An aborted connection fails at once without starting the operation.
            if (aborted_) return finish(OpResult{net::error::operation_aborted, 0, false});
            armTimer(limit);
            start([&, self](beast::error_code ec, size_t n) {
                bool fired = disarmTimer();
                finish(OpResult{ec, n, fired});
            });
        });
        std::unique_lock lk(m);
        // No timeout here: the timer armed above cancels the operation, whose completion then sets
        // `done`.
        cv.wait(lk, [&] { return done; });
        return result;
    }

    std::expected<size_t, std::string> readBody(char* buf, size_t n, Clock::duration limit) {
        if (parser_->is_done()) return size_t(0);
        if (bodyBroken_) return std::unexpected(std::string("request body unreadable"));
        // "100 Continue" goes out only on the first body read and only before the answer started;
        // a handler that answers without reading never sends it.
        if (expectContinue_ && !continueSent_ && !responseStarted_) {
            continueSent_ = true;
            if (!writeAll({"HTTP/1.1 100 Continue\r\n\r\n"})) {
                bodyBroken_ = true;
                return std::unexpected(std::string("connection closed"));
            }
        }
        for (;;) {
            // The parser writes body bytes straight into the caller's buffer; what it leaves of
            // `size` tells how many came: with n = 16384 and 16000 left, got is 384.
            auto& body = parser_->get().body();
            body.data = buf;
            body.size = n;
            body.more = true;
            auto r = runSync(limit, [&](auto done) { http::async_read_some(stream_, buffer_, *parser_, std::move(done)); });
            size_t got = n - parser_->get().body().size;
            // need_buffer only means the caller's buffer is full, not an error.
            if (r.ec == http::error::need_buffer) r.ec = {};
            if (r.ec) {
                bodyBroken_ = true;
                if (r.timedOut) return std::unexpected(std::string("timeout reading the request body"));
                return std::unexpected(r.ec.message());
            }
            // A read that consumed only framing, e.g. a chunk header, gave no body bytes, so it
            // reads again.
            if (got > 0 || parser_->is_done()) return got;
        }
    }

    // I/O side, on the strand.

    void readProbe() {
        // Without a hook or a prefix length the TLS handshake starts at once.
        if (!ls_->probe.onFirstBytes || ls_->probe.prefixLength == 0) return handshake();
        pre_.assign(ls_->probe.prefixLength, '\0');
        armTimerAt(probeDeadline_);
        // Reads on the raw TCP socket before TLS; errors are judged by the byte count, and a short
        // read still goes to the hook with the bytes that came.
        net::async_read(lowest(), net::buffer(pre_), [self = this->shared_from_this()](beast::error_code, size_t n) {
            self->disarmTimer();
            self->pre_.resize(n);
            if (n == 0 || self->aborted_) return self->closeNow();
            std::optional<std::string> answer;
            try {
                answer = self->ls_->probe.onFirstBytes(self->pre_);
            } catch (...) {
                return self->closeNow();
            }
            // No answer from the hook: the bytes read so far become the start of the handshake.
            if (!answer) return self->handshake();
            self->probeAnswer_ = std::move(*answer);
            // An answer is sent in plain text, after the rest of the first line if it has not come
            // yet.
            self->skipProbeLine(self->pre_.find('\n') != std::string::npos);
        });
    }

    // Reads the rest of the probe's line before answering, so the answer is
    // not lost to a reset when the connection closes with unread bytes.
    void skipProbeLine(bool seenNewline) {
        // Stops skipping at a newline, after kProbeLineLimit bytes, or at the probe deadline.
        if (seenNewline || probeSkipped_ >= kProbeLineLimit || Clock::now() >= probeDeadline_) return writeProbeAnswer();
        armTimerAt(probeDeadline_);
        // Each read asks at most for what is left of the line budget.
        lowest().async_read_some(net::buffer(scratch_.data(), std::min(scratch_.size(), kProbeLineLimit - probeSkipped_)),
                                 [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                                     self->disarmTimer();
                                     if (ec) return self->writeProbeAnswer();
                                     self->probeSkipped_ += n;
                                     bool nl = std::string_view(self->scratch_.data(), n).find('\n') != std::string_view::npos;
                                     self->skipProbeLine(nl);
                                 });
    }

    void writeProbeAnswer() {
        if (aborted_) return closeNow();
        armTimer(kProbeTimeout);
        // Written on the raw socket; a failed write still ends in the lingering close.
        net::async_write(lowest(), net::buffer(probeAnswer_), [self = this->shared_from_this()](beast::error_code, size_t) {
            self->disarmTimer();
            self->lingerClose();
        });
    }

    void handshake() {
        if constexpr (Tls) {
            // The handshake is bounded by the listener's header timeout.
            armTimer(ls_->limits.headerTimeout);
            auto done = [self = this->shared_from_this()](beast::error_code ec) {
                self->disarmTimer();
                if (ec || self->aborted_) return self->closeNow();
                self->handshakeDone_ = true;
                // The probe bytes are no longer needed once TLS is up.
                self->pre_.clear();
                self->pre_.shrink_to_fit();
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
        // A fresh parser for each request, since a parser handles one message.
        parser_.emplace();
        parser_->header_limit(std::uint32_t(std::min<size_t>(ls_->limits.headerLimit, UINT32_MAX)));
        // No limit at parser level; a handler that wants one stops reading.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // each handler applies its own limit
        continueSent_ = false;
        responseStarted_ = false;
        bodyBroken_ = false;
        // The first request and a pipelined one already in the buffer go straight to reading the
        // head under the header timeout.
        if (firstRequest_ || buffer_.size() > 0) return readHeadNow();
        // Between requests: idle until the next one starts (as long as the
        // listener allows), then the head timeout applies.
        if (ls_->limits.idleTimeout) armTimer(*ls_->limits.idleTimeout);
        // Waits for the first bytes of the next request; only then does the header timeout start.
        stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
            self->disarmTimer();
            if (ec || self->aborted_) return self->closeNow();
            self->buffer_.commit(n);
            self->readHeadNow();
        });
    }

    void readHeadNow() {
        firstRequest_ = false;
        armTimer(ls_->limits.headerTimeout);
        http::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
            bool timedOut = self->disarmTimer();
            self->onHead(ec, timedOut);
        });
    }

    void onHead(beast::error_code ec, bool timedOut) {
        if (ec) {
            // Socket errors, timeouts, a closed or half-sent request close without answering; only
            // parser errors get a status.
            if (aborted_ || timedOut || ec == http::error::end_of_stream || ec == http::error::partial_message ||
                ec.category() != http::make_error_code(http::error::bad_method).category())
                return closeNow();
            if (ec == http::error::header_limit)
                return writeErrorAndClose("431 Request Header Fields Too Large");
            return writeErrorAndClose("400 Bad Request");
        }
        auto self = this->shared_from_this();
        // After stop() the pool takes no tasks, and the connection closes.
        if (!rt_.pool().submit([self] { self->serveRequest(); })) closeNow();
    }

    void writeErrorAndClose(std::string status) {
        // Kept in a member so the buffer outlives the asynchronous write.
        errorText_ = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
        armTimer(ls_->limits.headerTimeout);
        net::async_write(stream_, net::buffer(errorText_), [self = this->shared_from_this()](beast::error_code, size_t) {
            self->disarmTimer();
            self->closeGracefully();
        });
    }

    // On a pool thread: one request from head to answer.
    void serveRequest() {
        auto& msg = parser_->get();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.remoteAddr = remoteAddr_;
        req.peerHost = peerHost_;
        req.tls = Tls;
        // Every header field in order, duplicates included.
        for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
        // Expect is honoured only for HTTP/1.1 and later.
        expectContinue_ = msg.version() >= 11 && equalFoldAscii(req.headers.get("Expect"), "100-continue");

        auto body = std::make_shared<ConnBody>(*this);
        req.body = body;
        // Beast's keep_alive follows the version: HTTP/1.1 keeps unless "close", HTTP/1.0 only
        // with "keep-alive".
        ConnResponse res(*this, msg.method() == http::verb::head, msg.keep_alive(), msg.version() < 11);

        // An absolute-form target ("http://host/path?q") names the same path.
        std::string target = req.target;
        for (std::string_view scheme : {"http://", "https://"}) {
            if (target.size() >= scheme.size() && equalFoldAscii(std::string_view(target).substr(0, scheme.size()), scheme)) {
                auto slash = target.find_first_of("/?", scheme.size());
                target = slash == std::string::npos ? "/" : target.substr(slash);
                if (target.front() == '?') target.insert(0, "/");
            }
        }
        auto q = target.find('?');
        std::string_view rawPath = std::string_view(target).substr(0, q);
        if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
        auto path = tryPercentDecode(rawPath, false);
        // An undecodable path or one not starting with '/' (other than "*") gets 400 and the
        // connection closes.
        if (!path || rawPath.empty() || (rawPath.front() != '/' && rawPath != "*")) {
            res.closeAfter();
            res.setHeader("Content-Type", "text/plain; charset=utf-8");
            res.send(400, "400 Bad Request");
        } else {
            req.path = std::move(*path);
            try {
                ls_->handler(req, res);
            } catch (...) {
                // A throwing handler always ends the connection; if nothing was sent yet, its
                // headers are discarded and a 500 is sent.
                res.closeAfter();
                if (!res.started()) {
                    res.headers() = Headers{};
                    res.setHeader("Content-Type", "text/plain; charset=utf-8");
                    res.send(500, "500 Internal Server Error");
                }
            }
        }
        // Detached before finish(), so a body the handler kept cannot read while the connection
        // moves on.
        body->detach();
        res.finish();
        // The connection is kept only if the request body is fully consumed; leftover body bytes
        // would be read as the next head.
        bool keep = res.keepAlive() && bodyDone() && !bodyBroken_;
        auto self = this->shared_from_this();
        // Back to the strand, where the next head is read or the connection closes.
        net::dispatch(lowest().get_executor(), [self, keep] {
            if (keep) {
                self->readHead();
            } else {
                self->closeGracefully();
            }
        });
    }

    void closeGracefully() {
        if (aborted_) return closeNow();
        if constexpr (Tls) {
            // close_notify is sent once, only after a completed handshake, bounded by the linger
            // time.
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
        // Half-closing lets the peer see the end of the answer; reading on keeps the kernel from
        // resetting the connection over unread data.
        lowest().shutdown(tcp::socket::shutdown_send, ec);
        if (ec || aborted_) return closeNow();
        // One timer for the whole linger; when it fires the read fails and closeNow runs.
        armTimer(kLingerTime);
        lingerRead();
    }

    void lingerRead() {
        lowest().async_read_some(net::buffer(scratch_), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
            self->lingered_ += n;
            // Ends on any error, including the timer's cancel, end of stream, or after
            // kLingerLimit bytes.
            if (ec || self->lingered_ > kLingerLimit) return self->closeNow();
            self->lingerRead();
        });
    }

    void closeNow() {
        // Closes the socket only; the object goes when the last operation or handler holding it
        // finishes.
        disarmTimer();
        beast::error_code ec;
        lowest().shutdown(tcp::socket::shutdown_both, ec);
        lowest().close(ec);
    }

    RuntimeImpl& rt_;
    std::shared_ptr<ListenerState> ls_;
    Stream stream_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::string remoteAddr_, peerHost_;
    std::string errorText_;
    // Shared by probe skipping and lingering, which never run at the same time.
    std::array<char, 16384> scratch_{};
    uint64_t timerGen_ = 0;
    bool timedOut_ = false;
    bool aborted_ = false;
    // The first head is read under the header timeout, not the idle timeout.
    bool firstRequest_ = true;
    bool handshakeDone_ = false;
    bool shutdownSent_ = false;
    size_t lingered_ = 0;
    // Probe before TLS.
    std::string pre_, probeAnswer_;
    Clock::time_point probeDeadline_{};
    size_t probeSkipped_ = 0;
    // Per request; touched by the handler's thread while it owns the connection.
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool responseStarted_ = false;
    bool bodyBroken_ = false;
};

RuntimeImpl::RuntimeImpl(int ioThreads) {
    // Keeps run() from returning while there is no work; stop() releases it.
    work_.emplace(ioc_.get_executor());
    for (int i = 0; i < std::max(1, ioThreads); ++i) {
        {
            std::lock_guard lk(ioMu_);
            // Counted before the thread starts, so a stop() soon after still waits for it.
            ++ioRunning_;
        }
        ioThreads_.emplace_back([this] {
            for (;;) {
                try {
                    // run() is entered again after an exception from a completion handler.
                    ioc_.run();
                    break;
                } catch (...) {
                    // One failed completion must not take the listeners down.
                }
            }
            std::lock_guard lk(ioMu_);
            --ioRunning_;
            ioCv_.notify_all();
        });
    }
}

RuntimeImpl::~RuntimeImpl() {
    stop();
    std::lock_guard lk(mu_);
    // Sockets still held elsewhere lose their acceptor here, before this runtime's io_context is
    // destroyed.
    for (auto& w : sockets_) {
        if (auto s = w.lock()) s->acceptor.reset();
    }
}

std::expected<std::shared_ptr<BoundSocket>, std::string> RuntimeImpl::bind(int port) {
    // Error texts read e.g. "listen tcp :80: bind: address already in use".
    std::string where = "listen tcp :" + std::to_string(port) + ": ";
    tcp::acceptor acc(net::make_strand(ioc_));
    beast::error_code ec;
    // Tries a dual-stack IPv6 socket first and falls back to IPv4.
    tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(port));
    acc.open(tcp::v6(), ec);
    if (!ec) {
        acc.set_option(net::ip::v6_only(false), ec);
        if (ec) acc.close(ec);  // a system without dual-stack sockets
    }
    if (!acc.is_open()) {
        ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
        acc.open(tcp::v4(), ec);
        if (ec) return std::unexpected(where + "socket: " + errnoText(ec));
    }
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) return std::unexpected(where + "bind: " + errnoText(ec));
    acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(where + "listen: " + errnoText(ec));
    // Port 0 lets the system choose; the chosen port is read back here.
    int actual = acc.local_endpoint(ec).port();
    auto sock = std::make_shared<BoundSocket>(std::move(acc), actual);
    std::lock_guard lk(mu_);
    // Checked after binding; a socket bound by a stopped runtime is dropped, which closes it.
    if (stopped_) return std::unexpected(where + "runtime stopped");
    // Drops entries for sockets no one holds any more.
    std::erase_if(sockets_, [](const auto& w) { return w.expired(); });
    sockets_.push_back(sock);
    return sock;
}

void RuntimeImpl::serve(std::shared_ptr<BoundSocket> sock, ListenerLimits limits, Handler handler) {
    // A missing socket or one whose acceptor was reset is ignored without an error.
    if (!sock || !sock->acceptor) return;
    auto ls = std::make_shared<ListenerState>();
    ls->sock = std::move(sock);
    ls->limits = limits;
    ls->handler = std::move(handler);
    startListener(std::move(ls));
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
    // Only "http/1.1" is offered, in ALPN's length-prefixed form.
    static const unsigned char kProtos[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    unsigned char chosenLen = 0;
    // A client not listing http/1.1 gets no ALPN answer; the handshake still goes on.
    if (SSL_select_next_proto(&chosen, &chosenLen, kProtos, sizeof kProtos, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    *outlen = chosenLen;
    return SSL_TLSEXT_ERR_OK;
}

void RuntimeImpl::serveTLS(std::shared_ptr<BoundSocket> sock, ListenerLimits limits, Handler handler, SSL_CTX* ctx,
                           ProbeHook probe) {
    if (!sock || !sock->acceptor || !ctx) return;
    // These settings change the caller's context, for every user of it.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
    SSL_CTX_up_ref(ctx);  // the asio context below takes over this reference
    auto ls = std::make_shared<ListenerState>();
    ls->sock = std::move(sock);
    ls->limits = limits;
    ls->handler = std::move(handler);
    ls->ssl = std::make_unique<net::ssl::context>(ctx);
    ls->probe = std::move(probe);
    startListener(std::move(ls));
}

void RuntimeImpl::startListener(std::shared_ptr<ListenerState> ls) {
    // The retry timer runs on the acceptor's strand, like the accepts.
    ls->retry = std::make_unique<net::steady_timer>(ls->sock->acceptor->get_executor());
    auto exec = ls->sock->acceptor->get_executor();
    net::dispatch(exec, [this, ls] { accept(ls); });
}

void RuntimeImpl::accept(std::shared_ptr<ListenerState> ls) {
    auto& acc = *ls->sock->acceptor;
    if (!acc.is_open()) return;
    // Each accepted socket gets its own strand.
    acc.async_accept(net::make_strand(ioc_), [this, ls](beast::error_code ec, tcp::socket s) {
        {
            std::lock_guard lk(mu_);
            // A socket accepted after stop() is dropped, which closes it, and accepting ends.
            if (stopped_) return;
        }
        if (ec) {
            // A cancelled or closed acceptor ends the accept loop.
            if (ec == net::error::operation_aborted || !ls->sock->acceptor->is_open()) return;
            // Out of descriptors and the like: try again a little later.
            ls->backoff = std::min(std::max(ls->backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
            ls->retry->expires_after(ls->backoff);
            ls->retry->async_wait([this, ls](beast::error_code e) {
                if (!e) accept(ls);
            });
            return;
        }
        ls->backoff = std::chrono::milliseconds(0);
        auto exec = s.get_executor();
        if (ls->ssl) {
            auto c = std::make_shared<Conn<true>>(*this, ls, std::move(s));
            // start() runs on the connection's own strand.
            net::dispatch(exec, [c] { c->start(); });
        } else {
            auto c = std::make_shared<Conn<false>>(*this, ls, std::move(s));
            net::dispatch(exec, [c] { c->start(); });
        }
        // The next accept is armed at once, before the new connection does anything.
        accept(ls);
    });
}

bool RuntimeImpl::registerConn(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    conns_[c.get()] = c;
    return true;
}

void RuntimeImpl::unregisterConn(ConnBase* c) {
    std::lock_guard lk(mu_);
    conns_.erase(c);
}

void RuntimeImpl::stop() {
    std::vector<std::shared_ptr<ConnBase>> conns;
    std::vector<std::shared_ptr<BoundSocket>> socks;
    {
        std::lock_guard lk(mu_);
        // Only the first call does anything; later calls, such as the one from the destructor,
        // return at once.
        if (stopped_) return;
        stopped_ = true;
        for (auto& [p, w] : conns_) {
            if (auto c = w.lock()) conns.push_back(std::move(c));
        }
        for (auto& w : sockets_) {
            if (auto s = w.lock()) socks.push_back(std::move(s));
        }
    }
    // Acceptors are closed on their strand, where their accepts run.
    for (auto& s : socks) {
        if (!s->acceptor) continue;
        net::dispatch(s->acceptor->get_executor(), [s] {
            beast::error_code ec;
            s->acceptor->close(ec);
        });
    }
    for (auto& c : conns) c->abort();
    // Drops the strong references so connections can go once their operations finish.
    conns.clear();
    // Handlers blocked on their connection's I/O return once it is aborted.
    pool_.stop();
    // Let the closing connections finish (lingering closes take well under
    // a second), then force the rest.
    work_.reset();
    {
        std::unique_lock lk(ioMu_);
        // Waits at most kStopGrace; I/O threads still running are then forced out by ioc_.stop().
        ioCv_.wait_for(lk, kStopGrace, [&] { return ioRunning_ == 0; });
    }
    ioc_.stop();
    for (auto& t : ioThreads_) t.join();
    ioThreads_.clear();
}

}  // namespace

std::unique_ptr<HttpRuntime> HttpRuntime::create(int ioThreads) {
    // Ignoring SIGPIPE makes writes to a closed peer fail with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    return std::make_unique<RuntimeImpl>(ioThreads);
}

}  // namespace kvl
