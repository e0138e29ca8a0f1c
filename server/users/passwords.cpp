/*
 * Derives, stores and checks password keys with PBKDF2-HMAC-SHA-256 through OpenSSL, and enforces
 * the password length rule by counting UTF-8 code points. hashPassword draws a salt and calls
 * derivePasswordKey, which hex-encodes the 32-byte key. checkPassword repeats the derivation with
 * the stored salt and compares the result through equalConstantTime. The iteration count used to
 * check must therefore equal the one used to hash.
 */
#include "users/passwords.h"

#include <openssl/evp.h>


#include "core/store.h"

namespace kvl {

namespace {

// Writes each byte as two digits, high nibble first: 0xa5 becomes "a5", so n bytes yield exactly
// 2n characters.
std::string toHex(const unsigned char* p, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(n * 2, '\0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 0x0f];
    }
    return out;
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t utf8SequenceLength(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    // cont checks bounds on k, so a sequence cut off at the end of s returns 0 instead of reading
    // past it. The byte(i + 1) tests below run only after cont(i + 1) has passed.
    auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xc0) == 0x80; };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    // 0x80 to 0xbf are continuation bytes and 0xc0 and 0xc1 could only start overlong forms, so
    // all of these fall through to 0. For example "ä" (0xc3 0xa4) gives 2.
    if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xe0 && byte(i + 1) < 0xa0) return 0;   // overlong
        if (c == 0xed && byte(i + 1) >= 0xa0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xf0 && byte(i + 1) < 0x90) return 0;   // overlong
        if (c == 0xf4 && byte(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::expected<std::string, std::string> derivePasswordKey(std::string_view password, std::string_view salt,
                                                          int iterations) {
    unsigned char key[kPasswordKeyBytes];
    // The salt goes in as its text bytes, not decoded from hex. Both sizes are narrowed to int for
    // the OpenSSL call.
    if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                          int(salt.size()), iterations, EVP_sha256(), int(sizeof key), key) != 1)
        return std::unexpected("PBKDF2 fehlgeschlagen");
    return toHex(key, sizeof key);
}

std::expected<PasswordHash, std::string> hashPassword(std::string_view password, int iterations) {
    PasswordHash out;
    out.salt = randHex(16);
    auto key = derivePasswordKey(password, out.salt, iterations);
    if (!key) return std::unexpected(key.error());
    out.hash = std::move(*key);
    return out;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
    // Only a length difference ends the comparison early. Byte differences are ORed into acc, so
    // for equal lengths the loop visits every byte wherever the first mismatch lies.
    if (a.size() != b.size()) return false;
    unsigned char acc = 0;
    for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

bool checkPassword(const User& user, std::string_view password, int iterations) {
    auto key = derivePasswordKey(password, user.Salt, iterations);
    // A failed derivation yields false. A stored hash of another length fails in
    // equalConstantTime.
    return key && equalConstantTime(*key, user.Hash);
}

size_t countCodePoints(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        size_t len = utf8SequenceLength(s, i);
        // An invalid byte advances by one and counts as one code point. The loop therefore always
        // makes progress, and valid text after a bad byte is still counted normally.
        i += len == 0 ? 1 : len;
    }
    return n;
}

bool passwordRuleOK(std::string_view password) {
    size_t n = countCodePoints(password);
    // Both bounds are inclusive. Eight "ä" are 16 bytes but 8 code points, so they pass.
    return n >= 8 && n <= 20;
}

}  // namespace kvl
