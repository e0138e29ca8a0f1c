/*
 * Two loopback test peers run on their own threads and record what the client under test sends
 * them. FakeHttp accepts TCP connections and gives each one a worker thread. The worker reads one
 * request (the head up to the blank line, then Content-Length bytes of body), stores it, and sends
 * whatever the script returns. FakeSsdp reads datagrams with kernel timestamps and sends the
 * scripted datagrams back to the sender. Both bind a kernel-chosen port, expose it through url()
 * or target(), and stop and join every thread in their destructors, so they must outlive any
 * exchange a test expects answered.
 */
#pragma once
// Stand-ins for a router's two faces on 127.0.0.1, for the UPnP client tests:
// an SSDP responder that answers search datagrams with scripted datagrams, and
// an HTTP server that answers each request with scripted bytes (descriptions
// and SOAP answers, also slow, broken or oversized ones).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/http.h"
#include "network/upnp.h"

namespace kvl::upnp::test {

using Clock = std::chrono::steady_clock;

// A complete HTTP/1.1 answer that closes the connection.
inline std::string httpAnswer(int status, std::string_view body, std::string_view type = "text/xml") {
    // The reason phrase is a fixed placeholder, and Content-Length is the body's byte count, so a
    // 5-byte body gives "Content-Length: 5" and an empty body gives 0.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// One request as FakeHttp parsed it; body may hold fewer than Content-Length bytes if the peer
// closed early, or more if extra bytes arrived in the same reads.
struct Exchange {
    std::string method;
    std::string target;
    std::string head;  // request line and header lines
    std::string body;

    // First value of a header line, matched without regard to case.
    std::string header(std::string_view name) const {
        // Scanning starts after the first CRLF so the request line is never taken for a header;
        // the last header runs to the end of head, which excludes the blank line.
        size_t pos = head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < head.size()) {
            size_t end = head.find("\r\n", pos + 2);
            std::string_view line(head.data() + pos + 2, (end == std::string::npos ? head.size() : end) - pos - 2);
            auto colon = line.find(':');
            // The colon must sit exactly at name's length, so a header whose name merely begins
            // with the wanted name is not matched.
            if (colon == name.size() && equalFoldAscii(line.substr(0, colon), name)) {
                std::string_view v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
                // Only leading spaces are removed; tabs and trailing whitespace stay in the value.
                return std::string(v);
            }
            pos = end;
        }
        // An absent header yields an empty string, which serve() turns into a Content-Length of 0
        // through atol.
        return {};
    }
};

// What a Script returns for one request: raw bytes that need not be valid HTTP, and whether the
// connection stays open after them.
struct Scripted {
    std::string bytes;                   // sent as they are
    bool holdOpen = false;               // then wait, silent, until the server ends
};

// Serves each connection on a thread of its own with what `script` answers for
// its request; keeps every request.
class FakeHttp {
public:
    using Script = std::function<Scripted(const Exchange&)>;

    // Binding port 0 lets the kernel pick a free port, read back with getsockname; a bind or
    // listen failure is reported as a test failure, but the acceptor thread still starts.
    explicit FakeHttp(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
            ADD_FAILURE() << "fake router cannot listen";
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // Order matters: stopping_ and the shutdowns under mu_ wake workers blocked in recv, and
    // notify_all releases those held open. The acceptor is joined before workers_ is walked
    // because until then it may still append. Descriptors are closed only after every worker has
    // returned.
    ~FakeHttp() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            for (int c : conns_) ::shutdown(c, SHUT_RDWR);
        }
        cv_.notify_all();
        acceptor_.join();
        for (auto& t : workers_) t.join();
        for (int c : conns_) ::close(c);
        ::close(fd_);
    }

    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

    // A copy taken under mu_, so tests can read it while workers are still recording.
    std::vector<Exchange> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    // The 20 ms poll timeout makes the loop check stopping_ at least that often even when nobody
    // connects.
    void acceptLoop() {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            int n = ::poll(&p, 1, 20);
            {
                std::lock_guard lock(mu_);
                if (stopping_) return;
            }
            if (n <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // stopping_ is checked again under the lock so that a connection accepted after the
            // destructor's shutdown pass is closed at once; a worker started for it would never be
            // woken from recv.
            std::lock_guard lock(mu_);
            if (stopping_) {
                ::close(c);
                return;
            }
            conns_.push_back(c);
            workers_.emplace_back([this, c] { serve(c); });
        }
    }

    // Exactly one request per connection; if the peer closes before the head is complete, nothing
    // is recorded and no answer is sent.
    void serve(int c) {
        std::string in;
        char buf[8192];
        size_t headEnd;
        while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, size_t(n));
        }
        Exchange ex;
        ex.head = in.substr(0, headEnd);
        ex.body = in.substr(headEnd + 4);
        // For "POST /ctl HTTP/1.1", method becomes "POST" and target "/ctl".
        auto sp1 = ex.head.find(' ');
        auto sp2 = ex.head.find(' ', sp1 + 1);
        ex.method = ex.head.substr(0, sp1);
        ex.target = ex.head.substr(sp1 + 1, sp2 - sp1 - 1);
        // A missing or non-numeric Content-Length gives 0, so only bytes that arrived with the
        // head count as body.
        size_t want = static_cast<size_t>(std::atol(ex.header("Content-Length").c_str()));
        while (ex.body.size() < want) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // A closed or failed connection ends the body early; the request is still recorded and
            // answered.
            if (n <= 0) break;
            ex.body.append(buf, size_t(n));
        }
        {
            std::lock_guard lock(mu_);
            // Recorded before the script runs, so requests() shows it even when the answer stalls
            // or never ends.
            requests_.push_back(ex);
        }
        Scripted out = script_(ex);
        std::string_view rest = out.bytes;
        while (!rest.empty()) {
            // MSG_NOSIGNAL keeps a client that already hung up from raising SIGPIPE; a failed send
            // drops the rest of the answer.
            ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(size_t(n));
        }
        // A held connection stays silent until the destructor sets stopping_, which lets tests
        // exercise a client that waits for more bytes; the destructor's shutdown closes it.
        if (out.holdOpen) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return stopping_; });
            return;
        }
        ::shutdown(c, SHUT_WR);
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;              // guarded by mu_
    std::vector<int> conns_;             // guarded by mu_
    std::vector<std::thread> workers_;   // guarded by mu_ until the acceptor ended
    std::vector<Exchange> requests_;     // guarded by mu_
};

// Answers every datagram it receives with the datagrams `script` returns for
// it (given its number, from 0); keeps what it received and when.
class FakeSsdp {
public:
    using Script = std::function<std::vector<std::string>(int index, const std::string& datagram)>;
    struct Received {
        std::chrono::system_clock::time_point at;  // when the kernel took it in
        std::string text;
    };

    // Like FakeHttp, it binds port 0 on loopback and reads back the chosen port, so every instance
    // gets a fresh target.
    explicit FakeSsdp(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "fake SSDP cannot bind";
        // Arrival times from the kernel, so a late-scheduled thread does not
        // blur the gaps between datagrams.
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    // stop_ is atomic because run() reads it without the mutex; run sees it within one 20 ms poll,
    // and only after the join is the socket closed.
    ~FakeSsdp() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    // Tells the client to send its searches to this responder's loopback address and bound port.
    SearchTarget target() const { return {"127.0.0.1", static_cast<uint16_t>(port_)}; }

    std::vector<Received> received() {
        std::lock_guard lock(mu_);
        return received_;
    }

private:
    // Each datagram is timestamped, stored, then answered. index counts datagrams from 0 over the
    // responder's life, so a script can answer only the first search, or answer a repeat
    // differently.
    void run() {
        char buf[65536];
        int index = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            iovec iov{buf, sizeof buf};
            // Room for one timespec control message, aligned as cmsghdr requires.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(fd_, &msg, 0);
            if (n < 0) continue;
            // The current wall-clock time is the fallback when no SCM_TIMESTAMPNS message comes
            // with the datagram; both sources are system_clock times, so they compare directly.
            auto at = std::chrono::system_clock::now();
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                // Seconds plus nanoseconds since the epoch, e.g. tv_sec 10 and tv_nsec 500000000
                // give 10.5 s, cast to system_clock's tick.
                at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
            }
            // An empty datagram (n of 0) is still recorded and passed to the script.
            std::string text(buf, size_t(n));
            {
                std::lock_guard lock(mu_);
                received_.push_back({at, text});
            }
            // Answers go back to the sender's address using the length recvmsg filled in; sendto
            // failures are ignored.
            for (const std::string& answer : script_(index++, text)) {
                ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
            }
        }
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<Received> received_;  // guarded by mu_
};

// An SSDP answer as routers send it, pointing at `location`.
inline std::string ssdpAnswer(std::string_view location) {
    // Only LOCATION varies; the other headers are fixed and end with the blank line that closes
    // the response.
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "USN: uuid:0::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\nLOCATION: " +
           std::string(location) + "\r\n\r\n";
}

// A device description with one service list.
inline std::string description(std::string_view services, std::string_view urlBase = {},
                               std::string_view device = "<manufacturer>AVM Berlin</manufacturer>"
                                                         "<modelName>FRITZ!Box 7590</modelName>") {
    // URLBase is emitted only when urlBase is non-empty, so tests can cover both kinds of
    // description; device and services are inserted verbatim.
    std::string out = R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">)";
    out += "<specVersion><major>1</major><minor>0</minor></specVersion>";
    if (!urlBase.empty()) out += "<URLBase>" + std::string(urlBase) + "</URLBase>";
    out += "<device>" + std::string(device) + "<serviceList>" + std::string(services) + "</serviceList></device></root>";
    return out;
}

// serviceId, eventSubURL and SCPDURL are fixed; only the type and controlURL vary, and control
// goes in as given, whether relative or absolute.
inline std::string serviceBlock(std::string_view type, std::string_view control) {
    return "<service><serviceType>" + std::string(type) + "</serviceType><serviceId>x</serviceId><controlURL>" +
           std::string(control) + "</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>";
}

}  // namespace kvl::upnp::test
