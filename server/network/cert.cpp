#include "network/cert.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>

#include "core/digest.h"
#include "core/fs.h"
#include "core/random.h"

namespace kvl {
namespace {

namespace fs = std::filesystem;

// A PEM file larger than this is no certificate or key of ours.
constexpr uintmax_t kMaxPemFile = 1 << 20;
constexpr const char* kCommonName = "Kavolin Media Server";
constexpr const char* kDnsName = "DNS:kavolin.local";
constexpr int kValidityYears = 20;

template <auto freeFn>
struct Free {
    template <class T>
    void operator()(T* p) const {
        freeFn(p);
    }
};
using Bio = std::unique_ptr<BIO, Free<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;

// The newest OpenSSL error of this thread as text; the queue is emptied.
std::string sslError() {
    const unsigned long e = ERR_peek_last_error();
    std::string text = "unbekannter Fehler";
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text = buf;
    }
    ERR_clear_error();
    return text;
}

// Encrypted keys are not ours: refuse instead of asking a terminal for a password.
int noPassword(char*, int, int, void*) { return -1; }

std::expected<std::string, std::string> readPem(const fs::path& path) {
    const std::string name = path.filename().string();
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(name + " nicht lesbar: " + ec.message());
    if (size > kMaxPemFile) return std::unexpected(name + " ist zu groß");
    auto bytes = readFile(path);
    if (!bytes) return std::unexpected(name + " nicht lesbar: " + bytes.error().message());
    return std::move(*bytes);
}

Bio memoryBio(const std::string& bytes) { return Bio(BIO_new_mem_buf(bytes.data(), int(bytes.size()))); }

bool addExtension(X509* x, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

// Twenty calendar years after `now` (29 February becomes 1 March).
time_t yearsLater(time_t now, int years) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    tm.tm_year += years;
    return timegm(&tm);
}

struct PemPair {
    std::string cert;
    std::string key;
};

// A fresh key and the self-signed certificate over it, as PEM texts.
std::expected<PemPair, std::string> makePair() {
    std::unique_ptr<EVP_PKEY, EvpKeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return std::unexpected("Schlüssel erzeugen fehlgeschlagen: " + sslError());

    X509Ptr x(X509_new());
    uint64_t serial = 0;
    randomBytes(&serial, sizeof serial);
    serial &= (uint64_t(1) << 62) - 1;  // uniform in [0, 2^62)
    const time_t now = std::time(nullptr);
    std::unique_ptr<X509_NAME, Free<X509_NAME_free>> name(X509_NAME_new());
    const bool built =
        x && name && X509_set_version(x.get(), X509_VERSION_3) == 1 &&
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial) == 1 &&
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0) == 1 &&
        X509_set_subject_name(x.get(), name.get()) == 1 && X509_set_issuer_name(x.get(), name.get()) == 1 &&
        ASN1_TIME_set(X509_getm_notBefore(x.get()), now - 3600) != nullptr &&
        ASN1_TIME_set(X509_getm_notAfter(x.get()), yearsLater(now, kValidityYears)) != nullptr &&
        X509_set_pubkey(x.get(), key.get()) == 1 &&
        addExtension(x.get(), NID_key_usage, "critical,digitalSignature") &&
        addExtension(x.get(), NID_ext_key_usage, "serverAuth") &&
        addExtension(x.get(), NID_subject_alt_name, kDnsName) && X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
    if (!built) return std::unexpected("Zertifikat erstellen fehlgeschlagen: " + sslError());

    Bio certOut(BIO_new(BIO_s_mem()));
    Bio keyOut(BIO_new(BIO_s_mem()));
    if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), x.get()) != 1 ||
        PEM_write_bio_PrivateKey_traditional(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::unexpected("Zertifikat erstellen fehlgeschlagen: " + sslError());
    }
    auto text = [](BIO* b) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(b, &data);
        return std::string(data, size_t(n));
    };
    return PemPair{text(certOut.get()), text(keyOut.get())};
}

}  // namespace

std::expected<TlsCertificate, std::string> loadCertPair(const fs::path& certFile, const fs::path& keyFile) {
    auto certPem = readPem(certFile);
    if (!certPem) return std::unexpected(certPem.error());
    auto keyPem = readPem(keyFile);
    if (!keyPem) return std::unexpected(keyPem.error());
    const std::string certName = certFile.filename().string();
    const std::string keyName = keyFile.filename().string();

    ERR_clear_error();
    TlsCertificate out;
    X509Ptr leaf;
    Bio in = memoryBio(*certPem);
    for (;;) {
        X509Ptr c(PEM_read_bio_X509(in.get(), nullptr, noPassword, nullptr));
        if (!c) break;
        unsigned char* der = nullptr;
        const int n = i2d_X509(c.get(), &der);
        if (n <= 0) return std::unexpected(certName + ": " + sslError());
        out.chain.emplace_back(reinterpret_cast<char*>(der), size_t(n));
        OPENSSL_free(der);
        if (!leaf) leaf = std::move(c);
    }
    // The loop ends at the first block it cannot read: past the last one
    // (no start line) that is the normal end; anything else is damage.
    const unsigned long end = ERR_peek_last_error();
    if (end != 0 && !(ERR_GET_LIB(end) == ERR_LIB_PEM && ERR_GET_REASON(end) == PEM_R_NO_START_LINE)) {
        return std::unexpected(certName + " beschädigt: " + sslError());
    }
    ERR_clear_error();
    if (!leaf) return std::unexpected(certName + " enthält kein Zertifikat");

    Bio keyIn = memoryBio(*keyPem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassword, nullptr);
    if (!key) return std::unexpected(keyName + " enthält keinen lesbaren privaten Schlüssel: " + sslError());
    out.key.reset(key, EvpKeyFree());
    if (X509_check_private_key(leaf.get(), key) != 1) {
        ERR_clear_error();
        return std::unexpected(keyName + " passt nicht zu " + certName);
    }
    return out;
}

std::expected<LoadedCert, std::string> loadOrCreateCert(const fs::path& dataDir) {
    const fs::path certFile = dataDir / kCertFile;
    const fs::path keyFile = dataDir / kKeyFile;
    if (auto pair = loadCertPair(certFile, keyFile)) {
        std::string pin = certFingerprint(*pair);
        return LoadedCert{std::move(pin), std::move(*pair)};
    }
    auto made = makePair();
    if (!made) return std::unexpected(made.error());
    // Write errors show in the reload below, which then fails with its reason.
    (void)writeFileAtomic(keyFile, made->key, 0600);
    (void)writeFileAtomic(certFile, made->cert, 0600);
    auto pair = loadCertPair(certFile, keyFile);
    if (!pair) return std::unexpected(pair.error());
    std::string pin = certFingerprint(*pair);
    return LoadedCert{std::move(pin), std::move(*pair)};
}

std::string certFingerprint(const TlsCertificate& cert) {
    if (cert.chain.empty() || cert.chain.front().empty()) return "";
    return sha256Hex(cert.chain.front());
}

}  // namespace kvl
