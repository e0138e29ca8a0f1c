/*
 * Draws bytes from OpenSSL's RAND_bytes and aborts the process if it fails. The bytes are
 * formatted as lowercase hex or as version-4 UUID text. tokensEqual compares with CRYPTO_memcmp
 * only after the lengths match.
 */
#include "random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kvl {

bool tokensEqual(std::string_view secret, std::string_view given) {
    return secret.size() == given.size() && CRYPTO_memcmp(secret.data(), given.data(), secret.size()) == 0;
}

void randomBytes(void* out, size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        // RAND_bytes takes an int length, so large requests are split into chunks of at most 1
        // MiB.
        int chunk = static_cast<int>(std::min<size_t>(n, 1 << 20));
        if (RAND_bytes(p, chunk) != 1) {
            std::fputs("kvl: cryptographic random source failed\n", stderr);
            std::abort();
        }
        p += chunk;
        n -= static_cast<size_t>(chunk);
    }
}

std::string randHex(size_t nBytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::vector<unsigned char> b(nBytes);
    randomBytes(b.data(), nBytes);
    std::string s;
    s.reserve(nBytes * 2);
    for (unsigned char c : b) {
        s.push_back(kHex[c >> 4]);
        s.push_back(kHex[c & 0xF]);
    }
    return s;
}

std::string uuidV4() {
    static constexpr char kHex[] = "0123456789abcdef";
    unsigned char b[16];
    randomBytes(b, sizeof b);
    // Forces the version nibble to 4 and the top two bits of byte 8 to 10. The third group then
    // starts with 4, and the fourth with 8, 9, a or b.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(kHex[b[i] >> 4]);
        s.push_back(kHex[b[i] & 0xF]);
    }
    return s;
}

}  // namespace kvl
