/*
 * Dials one address with a nonblocking socket, sends a fixed probe line, and sorts the outcome
 * into a reason code with a readable detail. probe bounds the connect by the dial timeout, counted
 * from socket creation. It bounds the reading of one reply line by the answer timeout, counted
 * from after the send. probeAll runs one probe per host, each on its own thread, and keeps the
 * results in host order.
 */
#include "probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>

namespace fakecloud {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound on the bytes read from the peer; the reply line has to fit in it.
constexpr size_t kMaxAnswer = 256;

// Closes the socket on every return path of probe.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Floored at 0, because a negative timeout would make poll wait without limit; 0 makes it return
// at once.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

void fail(ProbeResult& r, const char* reason, std::string detail) {
    r.ok = false;
    r.reason = reason;
    r.detail = std::move(detail);
}

// Maps an errno from connecting onto the reason codes. Anything other than refused or timed out
// counts as unreachable and carries the strerror text.
void connectFailed(ProbeResult& r, int err, int port) {
    switch (err) {
        case ECONNREFUSED:
            fail(r, "refused", fmt::format("Verbindung abgelehnt – Port {} ist zu oder nicht weitergeleitet", port));
            return;
        case ETIMEDOUT:
            fail(r, "timeout", "keine Antwort auf den Verbindungsaufbau");
            return;
        default:
            fail(r, "unreachable", fmt::format("nicht erreichbar: {}", std::strerror(err)));
    }
}

}  // namespace

ProbeResult probe(const std::string& hostIn, int port, const std::string& nonce, ProbeTimeouts t) {
    ProbeResult r;
    r.host = hostIn;
    // URL-style brackets around IPv6 are stripped. The family guessed from ':' is replaced once
    // getaddrinfo has parsed the address.
    if (r.host.size() >= 2 && r.host.front() == '[' && r.host.back() == ']') r.host = r.host.substr(1, r.host.size() - 2);
    r.family = r.host.find(':') != std::string::npos ? "IPv6" : "IPv4";

    addrinfo hints{};
    // Only a numeric host and service are accepted, so no DNS lookup happens and a host name ends
    // as "unreachable".
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    if (getaddrinfo(r.host.c_str(), std::to_string(port).c_str(), &hints, &ai) != 0 || !ai) {
        fail(r, "unreachable", "keine IP-Adresse");
        return r;
    }
    r.family = ai->ai_family == AF_INET ? "IPv4" : "IPv6";

    const auto start = Clock::now();
    // Nonblocking, so the connect can be bounded by poll instead of the system's own connect
    // timeout.
    Fd s{::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) {
        freeaddrinfo(ai);
        connectFailed(r, errno, port);
        return r;
    }
    int rc = ::connect(s.fd, ai->ai_addr, ai->ai_addrlen);
    // errno is saved before freeaddrinfo can change it.
    const int connectErr = errno;
    freeaddrinfo(ai);
    if (rc != 0 && connectErr != EINPROGRESS) {
        connectFailed(r, connectErr, port);
        return r;
    }
    // Here rc != 0 means EINPROGRESS: wait until the socket is writable, then read SO_ERROR for
    // the real outcome.
    if (rc != 0) {
        pollfd p{s.fd, POLLOUT, 0};
        const auto deadline = start + t.dial;
        int n = 0;
        // On EINTR, poll is restarted with only the time left until the same deadline.
        do {
            n = ::poll(&p, 1, remainingMs(deadline));
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            // Seconds are rounded up, so a 2500 ms dial timeout shows as 3 s.
            fail(r, "timeout", fmt::format("keine Antwort innerhalb von {} s", (t.dial.count() + 999) / 1000));
            return r;
        }
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr != 0) {
            connectFailed(r, soErr, port);
            return r;
        }
    }

    constexpr std::string_view kProbe = "KVLPROBE\n";
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE. A failed or short
    // send is reported as a device that closed at once.
    if (::send(s.fd, kProbe.data(), kProbe.size(), MSG_NOSIGNAL) != ssize_t(kProbe.size())) {
        fail(r, "wrong-device", "Verbindung sofort wieder geschlossen");
        return r;
    }

    std::string answer;
    const auto deadline = Clock::now() + t.answer;
    bool timedOut = false;
    // Reads until a newline arrives or 256 bytes are in. Each recv asks only for the room left, so
    // answer never grows past kMaxAnswer.
    while (answer.size() < kMaxAnswer && answer.find('\n') == std::string::npos) {
        pollfd p{s.fd, POLLIN, 0};
        int n = ::poll(&p, 1, remainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            timedOut = true;
            break;
        }
        char buf[kMaxAnswer];
        ssize_t got = ::recv(s.fd, buf, kMaxAnswer - answer.size(), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero means the peer closed; other errors also end reading, and whatever arrived is still
        // judged.
        if (got <= 0) break;
        answer.append(buf, size_t(got));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Only the first line counts; without a newline the whole answer is that line.
    const std::string line = answer.substr(0, answer.find('\n'));
    if (line == "KVLOK " + nonce) {
        r.ok = true;
        // Floored at 1 ms, so a success always carries a nonzero time; the service adds "ms" only
        // when it is nonzero.
        r.ms = std::max<int64_t>(1, ms);
    } else if (line.starts_with("KVLOK")) {
        fail(r, "other-server", "Ein anderer Kavolin-Server antwortet an dieser Adresse");
    } else if (answer.empty() && timedOut) {
        fail(r, "wrong-device", fmt::format("Ein Gerät nimmt die Verbindung an, antwortet aber nicht (Port {})", port));
    } else {
        fail(r, "wrong-device", fmt::format("Ein anderes Gerät antwortet auf Port {}", port));
    }
    return r;
}

// One thread per host; each thread writes only its own slot of `out`, so no lock is needed. All
// threads are joined before `out` is returned.
std::vector<ProbeResult> probeAll(const std::vector<std::string>& hosts, int port, const std::string& nonce,
                                  ProbeTimeouts t) {
    std::vector<ProbeResult> out(hosts.size());
    std::vector<std::jthread> workers;
    workers.reserve(hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i) {
        workers.emplace_back([&, i] { out[i] = probe(hosts[i], port, nonce, t); });
    }
    for (auto& w : workers) w.join();
    return out;
}

}  // namespace fakecloud
