/*
 * Writes to and streams files into non-blocking sockets as if blocking: each call retries on
 * EINTR, waits with poll on EAGAIN, and fails only on an error or after kIoTimeout passes without
 * progress. plainWrite gathers several buffers into sendmsg calls, and plainSendFile uses sendfile
 * on Linux. When sendfile is missing or refuses the descriptor, plainSendFile falls back to
 * preadAll plus plainWrite from the offset already reached.
 */
#include "socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // SIGPIPE is ignored process-wide instead
#endif

namespace kvl::httpio {

using Clock = std::chrono::steady_clock;

namespace {

// Waits until `fd` can take more bytes, or the deadline passes (false).
bool waitWritable(int fd, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        // A single poll waits at most an hour; the loop then recomputes the time left until the
        // deadline.
        int r = ::poll(&p, 1, int(std::min<long long>(left, 1000 * 60 * 60)));
        if (r > 0) return true;  // writable or failed: the next write tells
        // Any other poll error returns true so that the next write reports the real failure.
        if (r < 0 && errno != EINTR) return true;
    }
}

}  // namespace

bool plainWrite(int fd, std::initializer_list<std::string_view> parts, bool more) {
    std::vector<iovec> iov;
    for (auto p : parts) {
        // Empty parts are skipped, so the loop never waits on a zero-length buffer.
        if (!p.empty()) iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});
    }
    size_t first = 0;
    auto deadline = Clock::now() + kIoTimeout;
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        // At most 64 buffers are passed per sendmsg call; the rest follow in the next round.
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
        // The deadline restarts after each bit of progress, so the timeout bounds a stall, not the
        // whole write.
        deadline = Clock::now() + kIoTimeout;
        size_t k = size_t(n);
        // Skips the buffers fully sent and moves into a partly sent one: with parts of 10 and 20
        // bytes and 15 sent, the second part continues at its sixth byte with 15 left.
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
        // A read of zero bytes means the file ended before n bytes, which counts as failure.
        if (k <= 0) return false;
        buf += k;
        n -= size_t(k);
        offset += uint64_t(k);
    }
    return true;
}

bool plainSendFile(int sock, int fd, uint64_t offset, uint64_t length) {
#ifdef __linux__
    auto deadline = Clock::now() + kIoTimeout;
    off_t off = off_t(offset);
    while (length > 0) {
        // Each sendfile call moves at most 4 MiB.
        ssize_t n = ::sendfile(sock, fd, &off, size_t(std::min<uint64_t>(length, 1 << 22)));
        if (n > 0) {
            length -= uint64_t(n);
            deadline = Clock::now() + kIoTimeout;
            continue;
        }
        // sendfile returning zero means the file is shorter than the range.
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitWritable(sock, deadline)) return false;
            continue;
        }
        // Falls back to reading and writing, keeping the bytes already sent.
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;  // not a file sendfile takes
        return false;
    }
    // The fallback resumes where sendfile stopped.
    offset = uint64_t(off);
#endif
    // The copy buffer holds at most 64 KiB, or less for a shorter range.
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
}  // namespace kvl::httpio
