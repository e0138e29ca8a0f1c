/*
 * Test helpers that speak HTTP/1.1 byte by byte: `Client` writes raw text and parses each answer
 * from a single receive buffer (status line, headers, then a body by chunks, by Content-Length or
 * up to the close). `get` builds a minimal GET request. `TempFile` gives a file whose exact bytes
 * the tests can compare against. `TlsServerContext` builds a server context in memory. `read`,
 * `readExactly`, `readLine` and `closedByServer` all consume `buf_` through `fill`, so bytes
 * received past one answer stay buffered for the next call.
 */
#pragma once
// A raw HTTP/1.1 client on a blocking socket, a temporary file of known
// bytes and a throw-away TLS server context, for the listener tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"

namespace kvl::listenertest {

using namespace std::chrono_literals;

struct Reply {
    int status = 0;
    Headers headers;
    std::string body;
};

// A plain HTTP/1.1 client over a blocking socket, precise about what goes on
// the wire. Reads time out (after 5 s unless told) so a broken server fails
// the test instead of hanging it.
class Client {
public:
    // The receive buffer is set before `connect`, while it can still shape the connection's
    // window. `SO_RCVTIMEO` makes every `recv` give up after `readTimeoutSeconds`.
    explicit Client(int port, int receiveBuffer = 0, int readTimeoutSeconds = 5) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        timeval tv{readTimeoutSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // Loops over partial sends. `MSG_NOSIGNAL` turns a write to a closed peer into an error
    // instead of SIGPIPE, and any error ends the send silently.
    void send(std::string_view s) {
        while (!s.empty()) {
            ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            s.remove_prefix(size_t(n));
        }
    }

    // One response; `head` for the answer to a HEAD request (no body).
    std::optional<Reply> read(bool head = false) {
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        std::string headText = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        Reply r;
        auto lineEnd = headText.find("\r\n");
        std::string statusLine = headText.substr(0, lineEnd);
        // The status is the three characters at offset 9, as in "HTTP/1.1 200", so a line shorter
        // than 12 characters is rejected.
        if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/1.")) return std::nullopt;
        r.status = std::stoi(statusLine.substr(9, 3));
        size_t pos = lineEnd == std::string::npos ? headText.size() : lineEnd + 2;
        while (pos < headText.size()) {
            auto e = headText.find("\r\n", pos);
            if (e == std::string::npos) e = headText.size();
            std::string line = headText.substr(pos, e - pos);
            auto colon = line.find(':');
            // Takes the value from two characters past the colon, which assumes a ": " separator.
            r.headers.add(line.substr(0, colon), line.substr(colon + 2));
            pos = e + 2;
        }
        // HEAD answers, 1xx, 204 and 304 carry no body.
        if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
        if (equalFoldAscii(r.headers.get("Transfer-Encoding"), "chunked")) {
            for (;;) {
                auto line = readLine();
                if (!line) return std::nullopt;
                // `stoul` stops at the first non-hex character, so a chunk extension after the
                // size is ignored. The chunk is read with its trailing CRLF (n + 2 bytes), and
                // only n bytes are kept.
                size_t n = std::stoul(*line, nullptr, 16);
                if (n == 0) {
                    // After the zero-size chunk, only one more line is read, the empty line, so
                    // trailers are not expected.
                    if (!readLine()) return std::nullopt;
                    return r;
                }
                auto data = readExactly(n + 2);
                if (!data) return std::nullopt;
                r.body += data->substr(0, n);
            }
        }
        if (r.headers.has("Content-Length")) {
            auto data = readExactly(std::stoull(r.headers.get("Content-Length")));
            if (!data) return std::nullopt;
            r.body = *data;
            return r;
        }
        // With neither chunking nor a length, the body is whatever arrives until close or timeout.
        while (fill()) {}
        r.body = std::move(buf_);
        buf_.clear();
        return r;
    }

    // True when the server closes the connection (after sending nothing
    // more than `got`) before the read time-out.
    bool closedByServer(std::string* got = nullptr) {
        // Reads until EOF or the read timeout. Only EOF sets `eof_`, so a server that stays open
        // gives false after the timeout. `got` also holds bytes left over from earlier reads.
        while (fill()) {}
        if (got) *got = buf_;
        return eof_;
    }

    std::optional<std::string> readExactly(size_t n) {
        while (buf_.size() < n) {
            if (!fill()) return std::nullopt;
        }
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }

private:
    std::optional<std::string> readLine() {
        size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        std::string line = buf_.substr(0, e);
        buf_.erase(0, e + 2);
        return line;
    }

    // `recv` returning 0 marks EOF. A negative return (an error or the `SO_RCVTIMEO` timeout) also
    // gives false but leaves `eof_` unset.
    bool fill() {
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n == 0) eof_ = true;
        if (n <= 0) return false;
        buf_.append(tmp, size_t(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buf_;
};

// `extra` must hold whole header lines, each ending in CRLF; the final CRLF ends the head.
inline std::string get(std::string_view target, std::string_view extra = {}) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// A temporary file with a known pattern.
class TempFile {
public:
    explicit TempFile(size_t size) {
        f_ = std::tmpfile();
        data_.resize(size);
        // Byte i is 'a' + (i*7 + i/251) % 26, so byte 0 is 'a' and byte 1 is 'h'. The i/251 term
        // shifts the 26-byte cycle every 251 bytes, so a long range taken at an offset 26 bytes
        // off does not compare equal.
        for (size_t i = 0; i < size; ++i) data_[i] = char('a' + (i * 7 + i / 251) % 26);
        std::fwrite(data_.data(), 1, size, f_);
        // The flush puts the bytes in the file before the tests read it through `fd()`.
        std::fflush(f_);
    }
    ~TempFile() { std::fclose(f_); }
    int fd() const { return fileno(f_); }
    const std::string& data() const { return data_; }

private:
    FILE* f_;
    std::string data_;
};

// A TLS server context with a fresh self-signed P-256 certificate.
struct TlsServerContext {
    TlsServerContext() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // Version value 2 denotes X.509 v3. The certificate is valid from one hour ago to one hour
        // ahead, and its issuer is its own subject name, so it is self-signed.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        // `SSL_CTX_use_certificate` and `SSL_CTX_use_PrivateKey` take their own references, so the
        // local certificate and key can be freed here.
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~TlsServerContext() { SSL_CTX_free(ctx); }
    SSL_CTX* ctx;
};

}  // namespace kvl::listenertest
