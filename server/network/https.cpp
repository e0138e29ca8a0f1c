/*
 * Serves the remote port over TLS and answers a plain-text port probe before TLS starts.
 * ProbeNonce keeps a nonce and its expiry under a mutex. Its hook() gives the listener a callback
 * that sees each connection's first eight bytes. tlsServerContext turns a DER chain and a key into
 * an SSL_CTX. startRemoteListener runs certificate loading, context building, pin storing and
 * binding in that order, and stops at the first failure.
 */
#include "https.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/log.h"

namespace kvl::network {

namespace {

// Its size, eight, becomes the hook's prefixLength, so the listener reads exactly this many bytes
// before choosing between probe and TLS.
constexpr std::string_view kProbe = "KVLPROBE";

// Takes the oldest queued OpenSSL error and clears the rest, so the next failing call reports its
// own error and not a leftover one.
std::string sslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

}  // namespace

void ProbeNonce::set(std::string nonce, Clock::duration validFor) {
    auto expires = Clock::now() + validFor;
    std::lock_guard lk(mu_);
    nonce_ = std::move(nonce);
    expires_ = expires;
}

std::string ProbeNonce::answer(Clock::time_point now) const {
    std::string nonce;
    {
        std::lock_guard lk(mu_);
        // A default expires_ is the clock's epoch, which now is never before, so an unset or
        // expired nonce yields "KVLOK \n".
        if (now < expires_) nonce = nonce_;
    }
    return "KVLOK " + nonce + "\n";
}

ProbeHook ProbeNonce::hook() {
    ProbeHook h;
    h.prefixLength = kProbe.size();
    // The lambda keeps `this`, so the ProbeNonce must outlive every listener that holds the hook.
    h.onFirstBytes = [this](std::string_view first) -> std::optional<std::string> {
        // The match is exact and case-sensitive: "kvlprobe" or "KVLPROB" gives nullopt, and the
        // bytes go on to TLS.
        if (first != kProbe) return std::nullopt;
        return answer();
    };
    return h;
}

void SslCtxFree::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }

std::expected<SslCtxPtr, std::string> tlsServerContext(const TlsCertificate& cert) {
    if (cert.chain.empty() || !cert.key) return std::unexpected(std::string("no certificate"));
    // Emptying the queue first lets sslError report only errors raised while this context is
    // built.
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return std::unexpected(sslError());
    for (size_t i = 0; i < cert.chain.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(cert.chain[i].data());
        // d2i_X509 parses one DER certificate; index 0 is the leaf, and later entries become extra
        // chain certificates.
        X509* x = d2i_X509(nullptr, &p, long(cert.chain[i].size()));
        if (!x) return std::unexpected(sslError());
        // use_certificate takes its own reference; add_extra_chain_cert takes ours.
        int ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), x) : int(SSL_CTX_add_extra_chain_cert(ctx.get(), x));
        if (i == 0) X509_free(x);
        if (ok != 1) {
            if (i != 0) X509_free(x);
            return std::unexpected(sslError());
        }
    }
    // check_private_key fails when the key does not belong to the leaf certificate, so a
    // mismatched pair is reported here instead of at handshake time.
    if (SSL_CTX_use_PrivateKey(ctx.get(), cert.key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
        return std::unexpected(sslError());
    // Idle connections give their record buffers back.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

ListenerLimits remoteListenerLimits() {
    ListenerLimits l;
    l.headerLimit = 1 << 20;
    l.headerTimeout = std::chrono::seconds(10);
    l.idleTimeout.reset();
    return l;
}

std::optional<int> startRemoteListener(Server& server, HttpRuntime& runtime, const std::filesystem::path& dataDir,
                                       ProbeNonce& probe, Handler handler) {
    auto loaded = loadOrCreateCert(dataDir);
    if (!loaded) {
        logf("Zertifikat: {}", loaded.error());
        return std::nullopt;
    }
    auto ctx = tlsServerContext(loaded->cert);
    if (!ctx) {
        logf("Zertifikat: {}", ctx.error());
        return std::nullopt;
    }
    // The pin is stored before binding, so a port that is already taken still leaves the pin
    // known.
    server.setPin(loaded->pin);
    const int port = server.remotePort();
    auto sock = runtime.bind(port);
    if (!sock) {
        logf("HTTPS-Port {}: {}", port, sock.error());
        return std::nullopt;
    }
    runtime.serveTLS(*sock, remoteListenerLimits(), std::move(handler), ctx->get(), probe.hook());
    // Returns the port the bound socket actually holds.
    return HttpRuntime::localPort(**sock);
}

}  // namespace kvl::network
