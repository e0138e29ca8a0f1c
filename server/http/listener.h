#pragma once
// HTTP/1.1 listeners. One io_context with a few threads does accept, TLS and
// header reading; a complete request head is handed to a pool thread where
// the handler may block, reads its own body and writes its answer. Then the
// connection goes back to asynchronous reading, so idle keep-alive
// connections cost no thread.

#include <chrono>
#include <expected>
#include <functional>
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
    // A request body must arrive within bodyGrace plus the time its bytes
    // take at bodyMinRate, so a trickling client frees its handler thread.
    std::chrono::milliseconds bodyGrace{20000};
    size_t bodyMinRate = 16 * 1024;                        // bytes per second
    // A body the handler did not read is thrown away within this time, or
    // the connection closes.
    std::chrono::milliseconds drainTime{5000};
};

// The web port's limits, used by every plain listener of the server.
inline ListenerLimits webListenerLimits() {
    ListenerLimits l;
    l.headerLimit = 64 * 1024;
    l.idleTimeout = std::chrono::seconds(120);
    return l;
}

// Connections the runtime holds at once, in total and per client address;
// one more is answered "503 Service Unavailable" (plain HTTP) or closed.
// The total leaves room beyond a thousand idle app connections for the
// clients at work (bench/soak.sh); an idle one costs a few KiB.
struct ConnectionCaps {
    size_t total = 2048;
    size_t perClient = 128;
};

// Looks at a connection's first bytes before TLS starts (the port test's
// probe). The layer reads up to `prefixLength` bytes within 10 s (a silent
// connection is closed) and calls onFirstBytes with what arrived, on an I/O
// thread (it must not block). An answer is written back after the rest of
// the first line has been read and discarded, and the connection is closed;
// nullopt hands the connection, those bytes included, to the TLS handshake.
struct ProbeHook {
    std::function<std::optional<std::string>(std::string_view first)> onFirstBytes;
    size_t prefixLength = 8;
};

// A listening socket, bound but not yet serving. It belongs to the runtime
// that bound it and stops working when that runtime stops.
class BoundSocket;

class HttpRuntime {
public:
    // `ioThreads` for socket I/O; handler threads are made as needed (up to
    // 256, idle ones reused). Sets SIGPIPE to be ignored: writes to a closed
    // peer must fail, not end the process.
    static std::unique_ptr<HttpRuntime> create(int ioThreads = 2, ConnectionCaps caps = {});
    virtual ~HttpRuntime() = default;

    // Binds TCP `port` (0 = any free port) on every local address: IPv6
    // dual-stack, else IPv4. The error text reads like
    // "listen tcp :80: bind: address already in use".
    virtual std::expected<std::shared_ptr<BoundSocket>, std::string> bind(int port) = 0;

    // Starts serving plain HTTP/1.1 on a bound socket and returns at once;
    // serves until stop(). `handler` runs on a pool thread per request.
    virtual void serve(std::shared_ptr<BoundSocket> sock, ListenerLimits limits, Handler handler) = 0;

    // Starts serving HTTPS (TLS 1.2+, ALPN "h2" or "http/1.1") on a bound socket and
    // returns at once. `ctx` holds the certificate; the runtime keeps a
    // reference and sets the minimum version and the ALPN choice on it.
    // `probe` sees the first bytes before the TLS handshake, which must then
    // finish within the head timeout.
    virtual void serveTLS(std::shared_ptr<BoundSocket> sock, ListenerLimits limits, Handler handler,
                          SSL_CTX* ctx, ProbeHook probe) = 0;

    // Stops accepting, closes every connection, waits for running handlers
    // and the I/O threads. Not to be called from a handler. Idempotent; the
    // destructor calls it.
    virtual void stop() = 0;

    // The port a bound socket listens on (for port 0 binds in tests).
    static int localPort(const BoundSocket& sock);
};

}  // namespace kvl
