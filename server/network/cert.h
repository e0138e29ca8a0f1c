#pragma once
// The server's TLS certificate for the remote port: one self-signed P-256
// pair in the data folder, made on first start and kept for good, and the
// SHA-256 fingerprint (pin) that paired apps compare it with.
//
// Files: tls-cert.pem (CERTIFICATE) and tls-key.pem (EC PRIVATE KEY, SEC 1),
// both 0600. No renewal: a pair found on disk is used as it is, also when it
// has expired; a missing, damaged or mismatched pair is replaced by a new one.

#include <openssl/evp.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvl {

struct EvpKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A certificate chain with the private key of its first certificate, as a
// TLS server presents it.
struct TlsCertificate {
    std::vector<std::string> chain;        // DER of each certificate, leaf first
    std::shared_ptr<EVP_PKEY> key;         // shared: a TLS context takes its own reference
};

struct LoadedCert {
    std::string pin;  // certFingerprint of `cert`
    TlsCertificate cert;
};

inline constexpr const char* kCertFile = "tls-cert.pem";
inline constexpr const char* kKeyFile = "tls-key.pem";

// Loads the pair from `dataDir`, or makes, writes and reloads a new one.
// The error (German) is for the caller's "Zertifikat: %s" log line; the
// server then runs without HTTPS.
std::expected<LoadedCert, std::string> loadOrCreateCert(const std::filesystem::path& dataDir);

// Reads a pair the way loadOrCreateCert does before it makes a new one:
// every CERTIFICATE block of the certificate file (leaf first), the first
// private key of the key file (SEC 1, PKCS #8 or PKCS #1; encrypted keys are
// refused), and the key must belong to the leaf. Validity dates are not
// looked at.
std::expected<TlsCertificate, std::string> loadCertPair(const std::filesystem::path& certFile,
                                                        const std::filesystem::path& keyFile);

// SHA-256 of the leaf's DER as 64 lowercase hex digits; empty without a leaf.
std::string certFingerprint(const TlsCertificate& cert);

}  // namespace kvl
