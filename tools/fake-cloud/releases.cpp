/*
 * Builds the update-feed answer from a folder of release descriptions. latestFeed reads each small
 * .json file there and keeps those made for the requested platform or for none. It picks the
 * highest version with newerVersion and copies a fixed set of members. When the chosen release
 * names an archive, it fills in the download URL, the SHA-256 digest and an Ed25519 signature over
 * the raw digest. archivePath limits archive names to plain files directly in that folder and also
 * serves the download route.
 */
#include "releases.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "config.h"

namespace fakecloud {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Release descriptions larger than 1 MiB are skipped rather than parsed.
constexpr uintmax_t kMaxReleaseFile = 1 << 20;

// Splits at every dot. A part that is empty, has a non-digit or has 18 or more digits becomes 0,
// so stoll cannot throw: "1.2b.10" gives {1, 0, 10} and "" gives {0}.
std::vector<long long> versionParts(const std::string& v) {
    std::vector<long long> out;
    size_t pos = 0;
    for (;;) {
        const size_t dot = v.find('.', pos);
        const std::string part = v.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        long long n = 0;
        bool digits = !part.empty();
        for (char c : part) digits = digits && c >= '0' && c <= '9';
        if (digits && part.size() < 18) n = std::stoll(part);
        out.push_back(n);
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return out;
}

// Two lowercase hex digits per byte, high nibble first.
std::string hex(std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// SHA-256 of a file as raw bytes.
std::expected<std::string, std::string> fileDigest(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 16);
    // The final partial read is still hashed, since gcount gives how many bytes it actually
    // delivered.
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        EVP_DigestUpdate(ctx.get(), buf.data(), size_t(in.gcount()));
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}

// Standard Base64 of the Ed25519 signature over `message`.
std::expected<std::string, std::string> sign(const std::string& keyFile, const std::string& message) {
    // The key file is opened and parsed again on each signing.
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(keyFile.c_str(), "r"), std::fclose);
    if (!f) return std::unexpected("cannot read the signing key " + keyFile);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        return std::unexpected("the signing key is no Ed25519 private key");
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 signatures are 64 bytes. Ed25519 is used one-shot with EVP_DigestSign and no digest,
    // because the algorithm hashes internally.
    unsigned char sig[64];
    size_t sigLen = sizeof sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        return std::unexpected("signing failed");
    }
    // 64 signature bytes encode to 88 Base64 characters, plus the NUL that EVP_EncodeBlock
    // appends.
    unsigned char b64[4 * ((sizeof sig + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, sig, int(sigLen));
    return std::string(reinterpret_cast<char*>(b64), size_t(n));
}

// Empty both for an absent member and for a member that is not a string.
std::string textMember(const json::object& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    unsigned char md[32];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return hex(std::string_view(reinterpret_cast<char*>(md), len));
}

// Shorter lists are padded with zeros, so "1.2" and "1.2.0" are equal, and an equal version is not
// newer. Parts compare as numbers, so "1.10" is newer than "1.9".
bool newerVersion(const std::string& a, const std::string& b) {
    auto pa = versionParts(a), pb = versionParts(b);
    const size_t n = std::max(pa.size(), pb.size());
    pa.resize(n, 0);
    pb.resize(n, 0);
    for (size_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i]) return pa[i] > pb[i];
    }
    return false;
}

std::string archivePath(const Config& cfg, const std::string& name) {
    // A name that starts with '.' or contains '/' is refused, which rules out ".." and subfolders.
    if (cfg.releasesDir.empty() || name.empty() || name.front() == '.' || name.find('/') != std::string::npos) {
        return "";
    }
    fs::path p = fs::path(cfg.releasesDir) / name;
    std::error_code ec;
    // With the error_code overload, a missing file or an unreadable folder yields an empty path
    // instead of throwing.
    return fs::is_regular_file(p, ec) ? p.string() : "";
}

std::expected<json::object, std::string> latestFeed(const Config& cfg, const std::string& platform,
                                                    const std::string& baseURL) {
    json::object best;
    std::error_code ec;
    if (!cfg.releasesDir.empty()) {
        // A listing error ends the loop with ec set and is reported after it.
        for (const auto& entry : fs::directory_iterator(cfg.releasesDir, ec)) {
            if (entry.path().extension() != ".json" || !entry.is_regular_file()) continue;
            if (entry.file_size() > kMaxReleaseFile) continue;
            std::ifstream in(entry.path());
            std::stringstream ss;
            ss << in.rdbuf();
            boost::system::error_code jec;
            json::value v = json::parse(ss.str(), jec);
            // One malformed description fails the whole feed instead of being skipped.
            if (jec || !v.is_object()) return std::unexpected(entry.path().string() + " is no JSON object");
            const json::object& rel = v.as_object();
            const std::string relPlatform = textMember(rel, "platform");
            if (!relPlatform.empty() && relPlatform != platform) continue;
            // A later release replaces the current best only when it is strictly newer. Ties keep
            // whichever came first in directory order.
            if (best.empty() || newerVersion(textMember(rel, "version"), textMember(best, "version"))) best = rel;
        }
        if (ec) return std::unexpected("cannot list " + cfg.releasesDir + ": " + ec.message());
    }
    // When no release matches the platform, the answer is {"latest": null}.
    if (best.empty()) return json::object{{"latest", nullptr}};

    json::object out;
    // Only these members reach the client. Values written in the description win over the computed
    // ones below.
    for (const char* key : {"version", "url", "sha256", "signature", "notes", "date"}) {
        if (auto it = best.find(key); it != best.end()) out[key] = it->value();
    }
    const std::string archive = textMember(best, "archive");
    if (!archive.empty()) {
        const std::string path = archivePath(cfg, archive);
        if (path.empty()) return std::unexpected("archive " + archive + " is not in the releases folder");
        if (!out.contains("url")) {
            out["url"] = (cfg.publicURL.empty() ? baseURL : cfg.publicURL) + "/releases/" + archive;
        }
        // The archive is hashed only when the digest or the signature is still needed. The
        // signature covers the 32 raw digest bytes, not the hex text.
        if (!out.contains("sha256") || !out.contains("signature")) {
            auto digest = fileDigest(path);
            if (!digest) return std::unexpected(digest.error());
            if (!out.contains("sha256")) {
                out["sha256"] = hex(*digest);
            }
            // Without a signing key, the release goes out without a signature unless its
            // description carries one.
            if (!out.contains("signature") && !cfg.signingKey.empty()) {
                auto sig = sign(cfg.signingKey, *digest);
                if (!sig) return std::unexpected(sig.error());
                out["signature"] = *sig;
            }
        }
    }
    return json::object{{"latest", std::move(out)}};
}

}  // namespace fakecloud
