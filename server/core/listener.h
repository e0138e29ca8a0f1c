#pragma once
// HTTP/1.1 listeners. One io_context with a few threads does accept, TLS and
// header reading; a complete request head is handed to a pool thread where
// the handler may block, reads its own body and writes its answer. Then the
// connection goes back to asynchronous reading, so idle keep-alive
// connections cost no thread.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "http.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace kvl {

struct ListenerLimits {
    size_t headerLimit = 1 << 20;                          // bytes of request head
    std::chrono::seconds headerTimeout{10};                // head must arrive within
    std::optional<std::chrono::seconds> idleTimeout;       // keep-alive idle limit
};

// Answers a connection's first bytes before TLS starts (the port test's probe).
// Given the bytes peeked so far, answers: nullopt = need more / not a probe
// decision yet is made by the layer; see probe.h of the network area.
struct ProbeHook {
    // Called with the first bytes of a connection (at most 8, read within 10 s).
    // Answers the bytes to write back and close, or nullopt to go on with TLS.
    std::function<std::optional<std::string>(std::string_view first)> onFirstBytes;
    size_t prefixLength = 8;
};

class BoundSocket;  // a listening socket, bound but not yet serving

class HttpRuntime {
public:
    // `ioThreads` for socket I/O; handler threads are made as needed.
    static std::unique_ptr<HttpRuntime> create(int ioThreads = 2);
    virtual ~HttpRuntime() = default;

    // Binds TCP `port` on every local address (IPv6 dual-stack, else IPv4).
    // The error text reads like "listen tcp :80: bind: permission denied".
    virtual std::expected<std::shared_ptr<BoundSocket>, std::string> bind(int port) = 0;

    // Serves plain HTTP on a bound socket until stop().
    virtual void serve(std::shared_ptr<BoundSocket> sock, ListenerLimits limits, Handler handler) = 0;

    // Serves HTTPS (TLS 1.2+, ALPN http/1.1) on a bound socket; `probe` sees
    // the first bytes before the TLS handshake.
    virtual void serveTLS(std::shared_ptr<BoundSocket> sock, ListenerLimits limits, Handler handler,
                          SSL_CTX* ctx, ProbeHook probe) = 0;

    // Stops accepting and closes every connection; waits for the I/O threads.
    virtual void stop() = 0;

    // The port a bound socket listens on (for port 0 binds in tests).
    static int localPort(const BoundSocket& sock);
};

}  // namespace kvl
