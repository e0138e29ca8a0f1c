// The body queues of an HTTP/2 stream, between its handler thread and the
// connection's strand. Request bodies wait in `in` until the handler reads
// them; the handler's answer waits in `out` as bytes or as file ranges, which
// the strand reads straight into the write batch when the peer's window
// lets the next DATA frame go. The handler is woken only when what it waits
// for happened, not for every frame.

#include <algorithm>

#include "h2_internal.h"
#include "socket_io.h"

namespace kvl::h2 {

namespace net = boost::asio;

namespace {

constexpr size_t kFrameHead = 9;

}  // namespace

std::expected<size_t, std::string> Session::readBody(H2Stream& st, char* buf, size_t n) {
    const ListenerLimits& l = ls_->limits;
    std::unique_lock lk(mu_);
    if (st.inBroken) return std::unexpected(std::string("request body unreadable"));
    // As on HTTP/1.1: the whole body by the grace time plus its bytes at the
    // minimum rate, and each read within the I/O time-out.
    auto now = Clock::now();
    if (st.inStart == Clock::time_point{}) st.inStart = now;
    auto earned = std::chrono::milliseconds(l.bodyMinRate ? st.inRead * 1000 / l.bodyMinRate : 0);
    auto deadline = std::min(now + httpio::kIoTimeout, st.inStart + l.bodyGrace + earned);
    if (deadline <= now || !st.cv.wait_until(lk, deadline, [&] { return !st.in.empty() || st.inEnded || st.closed; })) {
        st.inBroken = true;
        return std::unexpected(std::string("timeout reading the request body"));
    }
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
    st.inRead += got;
    lk.unlock();
    // Only now may the peer send more.
    int32_t id = st.id;
    post([this, id, got] { nghttp2_session_consume(ng_, id, got); });
    return got;
}

bool Session::waitSent(H2Stream& st, std::unique_lock<std::mutex>& lk, uint64_t target) {
    auto deadline = Clock::now() + httpio::kIoTimeout;
    uint64_t seen = st.outSent;
    while (!st.closed && st.outSent < target) {
        st.wakeAtSent = target;
        if (st.cv.wait_until(lk, deadline) == std::cv_status::timeout) {
            // Some progress: the client reads, only slowly.
            if (st.outSent == seen) break;
            seen = st.outSent;
            deadline = Clock::now() + httpio::kIoTimeout;
        }
    }
    st.wakeAtSent = 0;
    return !st.closed && st.outSent >= target;
}

void Session::resumeLater(H2Stream& st, bool deferred) {
    if (!deferred) return;
    int32_t id = st.id;
    post([this, id] { nghttp2_session_resume_data(ng_, id); });
}

bool Session::enqueue(H2Stream& st, std::string chunk) {
    if (chunk.empty()) return true;
    bool resume;
    {
        std::unique_lock lk(mu_);
        // Room when what is queued drops below the limit.
        if (st.outQueued >= kH2OutQueue && !waitSent(st, lk, st.outPushed - kH2OutQueue + 1)) return false;
        if (st.closed) return false;
        OutPiece p;
        p.left = chunk.size();
        p.bytes = std::move(chunk);
        st.outQueued += p.left;
        st.outPushed += p.left;
        st.out.push_back(std::move(p));
        resume = std::exchange(st.outDeferred, false);
    }
    resumeLater(st, resume);
    return true;
}

bool Session::sendFileRange(H2Stream& st, int fd, uint64_t offset, uint64_t length, bool last) {
    std::unique_lock lk(mu_);
    if (st.closed) return false;
    if (length > 0) {
        st.out.push_back(OutPiece{{}, fd, offset, length, ++lastSerial_});
        st.outQueued += length;
        st.outPushed += length;
    }
    if (last) st.outEnded = true;
    uint64_t target = st.outPushed;
    bool resume = std::exchange(st.outDeferred, false);
    lk.unlock();
    resumeLater(st, resume);
    lk.lock();
    if (waitSent(st, lk, target)) return true;
    // The range stays unread from here on: the caller may close `fd`.
    st.closed = true;
    return false;
}

void Session::endBody(H2Stream& st) {
    bool resume;
    {
        std::lock_guard lk(mu_);
        st.outEnded = true;
        resume = std::exchange(st.outDeferred, false);
    }
    resumeLater(st, resume);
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
        // No file range may be read once the handler has returned.
        if (std::any_of(st->out.begin(), st->out.end(), [](const OutPiece& p) { return p.fd >= 0; })) st->closed = true;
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

bool ReadAhead::copy(const OutPiece& p, char* dst, size_t n) {
    // A frame larger than the buffer is read straight into place.
    if (n > kSize) return httpio::preadAll(p.fd, dst, n, p.offset);
    if (serial_ != p.serial || p.offset < start_ || p.offset + n > start_ + len_) {
        if (!buf_) buf_.reset(new char[kSize]);
        serial_ = 0;
        // The range's next bytes, as far as the buffer and the range go.
        size_t want = size_t(std::min<uint64_t>(p.left, kSize));
        if (!httpio::preadAll(p.fd, buf_.get(), want, p.offset)) return false;
        serial_ = p.serial;
        start_ = p.offset;
        len_ = want;
    }
    std::memcpy(dst, buf_.get() + (p.offset - start_), n);
    return true;
}

ssize_t Session::readData(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    auto* s = static_cast<Session*>(user);
    auto* st = static_cast<H2Stream*>(source->ptr);
    std::lock_guard lk(s->mu_);
    if (st->closed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = size_t(std::min<uint64_t>(length, st->outQueued));
    if (n == 0 && !st->outEnded) {
        st->outDeferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == st->outQueued && st->outEnded) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
}

int Session::sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* user) {
    auto* s = static_cast<Session*>(user);
    auto* st = static_cast<H2Stream*>(source->ptr);
    WriteBatch& batch = s->batch_;
    // nghttp2 offers the same frame again after this batch is written.
    if (batch.size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
    const size_t mark = batch.size();
    const size_t pad = frame->data.padlen;
    std::lock_guard lk(s->mu_);
    if (st->closed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    batch.append(framehd, kFrameHead);
    if (pad > 0) *batch.extend(1) = char(pad - 1);
    char* dst = batch.extend(length);
    size_t done = 0;
    while (done < length) {
        OutPiece& p = st->out.front();
        size_t k = size_t(std::min<uint64_t>(length - done, p.left));
        if (p.fd >= 0) {
            // Under the lock: the handler keeps the file open while its range
            // is queued, and gives it up only after taking the lock.
            if (!st->ahead.copy(p, dst + done, k)) {
                batch.truncate(mark);
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
        } else {
            std::memcpy(dst + done, p.bytes.data() + p.offset, k);
        }
        p.offset += k;
        p.left -= k;
        done += k;
        if (p.left == 0) {
            if (p.fd >= 0) st->ahead.release();
            st->out.pop_front();
        }
    }
    if (pad > 1) std::memset(batch.extend(pad - 1), 0, pad - 1);
    st->outQueued -= length;
    st->outSent += length;
    if (st->wakeAtSent != 0 && st->outSent >= st->wakeAtSent) {
        st->wakeAtSent = 0;
        st->cv.notify_all();
    }
    return 0;
}

}  // namespace kvl::h2
