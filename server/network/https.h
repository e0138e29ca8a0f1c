#pragma once
// The HTTPS listener on the remote port: the certificate, the TLS context
// built from it, and the port-test probe that the listener answers before
// TLS starts.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/server.h"
#include "http/http.h"
#include "http/listener.h"
#include "network/cert.h"

namespace kvl::network {

// The port test's current nonce and when it expires. The port test sets it
// when it asks the check service to connect; the listener reads it for every
// probe. Thread-safe (its own mutex, held only to copy).
class ProbeNonce {
public:
    using Clock = std::chrono::steady_clock;

    // Replaces the nonce; valid for `validFor` from now.
    void set(std::string nonce, Clock::duration validFor);
    // What a probe gets: "KVLOK <nonce>\n", or "KVLOK \n" once the nonce has
    // expired (or none was ever set).
    std::string answer(Clock::time_point now = Clock::now()) const;
    // The listener's hook: a connection whose first eight bytes are
    // "KVLPROBE" is answered; any other goes on to TLS.
    ProbeHook hook();

private:
    mutable std::mutex mu_;
    std::string nonce_;            // guarded by mu_
    Clock::time_point expires_{};  // guarded by mu_
};

struct SslCtxFree {
    void operator()(SSL_CTX* c) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A TLS server context presenting `cert` (leaf first) as its only
// certificate. The listener sets the protocol versions and ALPN.
std::expected<SslCtxPtr, std::string> tlsServerContext(const TlsCertificate& cert);

// Start-up step of the remote listener: loads or makes the certificate in
// `dataDir` and stores its pin in `server`; on failure logs
// "Zertifikat: <error>" and serves no HTTPS. Otherwise binds
// `server.remotePort()` (read once, here) and serves `handler` over TLS
// behind the probe; a port that cannot be bound logs
// "HTTPS-Port <port>: <error>". Answers the bound port, if any.
std::optional<int> startRemoteListener(Server& server, HttpRuntime& runtime, const std::filesystem::path& dataDir,
                                       ProbeNonce& probe, Handler handler);

// The remote port's limits: heads within 10 s and up to 1 MiB, no idle limit.
ListenerLimits remoteListenerLimits();

}  // namespace kvl::network
