/*
 * Tests the TLS listener: one port serves a plain-text probe answered before any TLS, and HTTPS
 * requests over TLS. `httpsExchange` performs a one-shot client handshake over a `Client` socket,
 * sends the request and collects bytes until the server closes. That is why each request asks for
 * "Connection: close".
 */
#include "listener.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

#include "listener_test_client.h"

namespace kvl {
namespace {

using namespace listenertest;

// Sends one request over TLS and answers everything the server sent until
// it closed, and the protocol chosen by ALPN (`alpn`: the offer in wire form).
std::pair<std::string, std::string> httpsExchange(int port, const std::string& request,
                                                  std::string_view alpn = "\x08http/1.1") {
    // The `Client` socket supplies the 5 s read timeout, so `SSL_read` cannot wait forever on a
    // server that never closes.
    Client raw(port);
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(cctx);
    SSL_set_fd(ssl, raw.fd());
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), unsigned(alpn.size()));
    std::string out, chosen;
    // If the handshake fails, both returned strings stay empty.
    if (SSL_connect(ssl) == 1) {
        const unsigned char* p = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(ssl, &p, &len);
        chosen.assign(reinterpret_cast<const char*>(p), len);
        SSL_write(ssl, request.data(), int(request.size()));
        char buf[65536];
        // Reads until `SSL_read` returns 0 or less, which happens at close or timeout, so `out`
        // holds every answer the server sent.
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(cctx);
    return {out, chosen};
}

TEST(HttpsListener, ProbeAnswersBeforeTlsAndTlsServesRequests) {
    TlsServerContext tls;
    TempFile file(300000);
    auto rt = HttpRuntime::create(2);
    auto sock = rt->bind(0);
    ASSERT_TRUE(sock.has_value());
    int port = HttpRuntime::localPort(**sock);
    ProbeHook probe;
    // The hook answers only when the bytes it is given equal "KVLPROBE". The test then expects
    // that reply followed by a close, with no TLS handshake.
    probe.onFirstBytes = [](std::string_view first) -> std::optional<std::string> {
        if (first == "KVLPROBE") return std::string("KVLOK nonce\n");
        return std::nullopt;
    };
    rt->serveTLS(*sock, ListenerLimits{}, [&](Request& req, Response& res) {
        // The file range, 200000 bytes from offset 100, is sent through TLS and compared after the
        // head.
        if (req.path == "/file") return res.sendFile(200, file.fd(), 100, 200000);
        // `req.tls` lets the body show that the request came over the TLS path.
        res.send(200, std::string(req.tls ? "tls " : "plain ") + req.path);
    }, tls.ctx, probe);

    Client p(port);
    p.send("KVLPROBE abc\n");
    std::string got;
    EXPECT_TRUE(p.closedByServer(&got));
    EXPECT_EQ(got, "KVLOK nonce\n");

    auto [text, alpn] = httpsExchange(port, "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(alpn, "http/1.1");
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
    EXPECT_TRUE(text.ends_with("\r\n\r\ntls /hello")) << text;

    auto [fileText, alpn2] = httpsExchange(port, "GET /file HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto bodyAt = fileText.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    EXPECT_TRUE(fileText.substr(bodyAt + 4) == file.data().substr(100, 200000));
    rt->stop();
}


}  // namespace
}  // namespace kvl
