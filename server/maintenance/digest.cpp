/*
 * Computes SHA-256 digests of memory and of files and checks Ed25519 signatures through OpenSSL's
 * EVP interface. Small deleters let unique_ptr free each OpenSSL object and the FILE handle on
 * every return path. sha256File streams the file through one digest context in 64 KiB pieces.
 * hexOf turns a 32-byte Digest into 64 lowercase hex characters, and ed25519Verify builds a raw
 * public key and runs a one-shot verify.
 */
#include "maintenance/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/fs.h"

namespace kvl::maintenance {
namespace {

// Deleters for unique_ptr; each passes its pointer to the matching OpenSSL or C library release
// call.
struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Digest sha256(std::string_view bytes) {
    Digest d{};
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

std::string hexOf(const Digest& d) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (uint8_t b : d) {
        // High nibble first, so byte 0xa5 becomes "a5".
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::expected<Digest, std::string> sha256File(const std::filesystem::path& p) {
    std::unique_ptr<std::FILE, FileClose> f(std::fopen(p.c_str(), "rbe"));
    if (!f) return std::unexpected(sysError("open", p, errno));
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected("SHA-256 nicht verfügbar");
    std::string buf(1 << 16, '\0');
    for (;;) {
        size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
        // A short read means end of file or an error, and ferror tells them apart. An empty file
        // ends after one read of 0 bytes and yields the digest of no data.
        if (n < buf.size()) {
            if (std::ferror(f.get())) return std::unexpected(sysError("read", p, errno));
            break;
        }
    }
    Digest d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), d.data(), &len);
    return d;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    // Wrong sizes are rejected before any OpenSSL object is made: the raw key must be 32 bytes and
    // the signature 64.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 hashes internally, which is also why the one-shot
    // EVP_DigestVerify is used rather than update calls.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace kvl::maintenance
