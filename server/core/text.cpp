/*
 * Works on UTF-8 byte strings one character at a time: the functions that walk text do so with
 * decodeRune, stepping by the length it reports, and a broken byte counts as one byte that decodes
 * to kBadRune. On top of it sit validation, cutting at a byte limit, trimming and collapsing
 * Unicode white space, a lower-case mapping written as code-point ranges, and case-insensitive
 * comparison and fold keys built on the same per-character fold. Strict padded Base64 decoding,
 * with an optional UTF-8 check of the result, completes the set.
 */
#include "core/text.h"

#include <cstdint>

namespace kvl {

// Requires i < s.size(). Example: bytes C3 A4 give n = 2, c = 0x03, then (0x03 << 6) | 0x24 =
// 0xE4, with len 2.
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b < 0x80) return b;
    size_t n = 0;
    char32_t c = 0;
    if ((b & 0xE0) == 0xC0) { n = 2; c = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { n = 3; c = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { n = 4; c = b & 0x07; }
    else return kBadRune;
    // A sequence cut off by the end of the text is broken.
    if (i + n > s.size()) return kBadRune;
    for (size_t k = 1; k < n; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) return kBadRune;
        c = (c << 6) | (cb & 0x3F);
    }
    // Smallest value each length may carry: C0 80 decodes to 0, below 0x80, so overlong forms
    // fail, and so do surrogates and values past 0x10FFFF.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kBadRune;
    len = n;
    return c;
}

// Each bound is the largest value the prefix's payload holds (7, 11, 16 bits); 0xE4 becomes C3 A4.
void appendRune(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool validUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t len;
        if (decodeRune(s, i, len) == kBadRune) return false;
        i += len;
    }
    return true;
}

// Example "aä" with maxBytes 2: 'a' ends at 1, so cut = 1; ä would end at 3 > 2, so the result is
// "a". A broken byte counts as a one-byte unit and may be kept.
std::string_view cutUtf8(std::string_view s, size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    size_t cut = 0;
    for (size_t i = 0; i < s.size();) {
        size_t len;
        decodeRune(s, i, len);
        if (i + len > maxBytes) break;
        i += len;
        cut = i;
    }
    return s.substr(0, cut);
}

bool isSpaceRune(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// begin is the first non-space byte and end follows the last; an empty or all-space text gives an
// empty view. Broken bytes count as content.
std::string_view trimSpace(std::string_view s) {
    size_t begin = 0, end = 0;
    bool seen = false;
    for (size_t i = 0; i < s.size();) {
        size_t len;
        char32_t c = decodeRune(s, i, len);
        if (c == kBadRune || !isSpaceRune(c)) {
            if (!seen) begin = i;
            seen = true;
            end = i + len;
        }
        i += len;
    }
    return seen ? s.substr(begin, end - begin) : std::string_view();
}

// Runs at the edges also become one space; nothing is trimmed. "a \t\n b" becomes "a b", and a
// lone U+00A0 becomes an ASCII space.
std::string collapseSpace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool inSpace = false;
    for (size_t i = 0; i < s.size();) {
        size_t len;
        char32_t c = decodeRune(s, i, len);
        if (c != kBadRune && isSpaceRune(c)) {
            if (!inSpace) out += ' ';
            inSpace = true;
        } else {
            out.append(s.substr(i, len));
            inSpace = false;
        }
        i += len;
    }
    return out;
}

namespace {
bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Lower case, plus the two letters whose lower-case form has a second shape.
char32_t foldRune(char32_t c) {
    // Checked before lowerRune: ſ and ς fold to s and σ, and İ keeps its own code point, so it
    // does not fold to plain i although lowerText maps it to 'i'.
    if (c == 0x17F) return 's';     // long s
    if (c == 0x3C2) return 0x3C3;   // final sigma
    if (c == 0x130) return c;       // dotted capital I has no simple fold
    return lowerRune(c);
}
}  // namespace

char32_t lowerRune(char32_t c) {
    if (in(c, 'A', 'Z')) return c + 32;
    // Below 0xC0 only A–Z change here.
    if (c < 0xC0) return c;
    // 0xD7 lies inside the capital block but is skipped, so it stays as it is.
    if (in(c, 0xC0, 0xDE) && c != 0xD7) return c + 32;
    // Must come before the paired ranges, where the even 0x130 would otherwise become 0x131.
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    // In these blocks the even code is the capital and the next one its small form: 0x100 becomes
    // 0x101.
    if ((in(c, 0x100, 0x137) || in(c, 0x14A, 0x177) || in(c, 0x1DE, 0x1EF) || in(c, 0x1F8, 0x21F) ||
         in(c, 0x3D8, 0x3EF) || in(c, 0x460, 0x481) || in(c, 0x48A, 0x4BF) || in(c, 0x4D0, 0x52F) ||
         in(c, 0x1E00, 0x1E95) || in(c, 0x1EA0, 0x1EFF)) &&
        c % 2 == 0)
        return c + 1;
    // Here the odd code is the capital: 0x139 becomes 0x13A.
    if ((in(c, 0x139, 0x148) || in(c, 0x179, 0x17E) || in(c, 0x1CD, 0x1DC) || in(c, 0x4C1, 0x4CE)) && c % 2 == 1)
        return c + 1;
    if (c == 0x386) return 0x3AC;
    // 0x388 becomes 0x3AD; 0x3A2 is left out of the range below.
    if (in(c, 0x388, 0x38A)) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (in(c, 0x38E, 0x38F)) return c + 63;
    if (in(c, 0x391, 0x3A1) || in(c, 0x3A3, 0x3AB)) return c + 32;
    if (in(c, 0x400, 0x40F)) return c + 80;
    if (in(c, 0x410, 0x42F)) return c + 32;
    if (c == 0x4C0) return 0x4CF;
    if (in(c, 0x531, 0x556)) return c + 48;
    if (c == 0x1E9E) return 0xDF;
    if (in(c, 0xFF21, 0xFF3A)) return c + 32;
    return c;
}

namespace {
// `s` with every character mapped by `f`; a broken byte stays as it is.
std::string mapRunes(std::string_view s, char32_t (*f)(char32_t)) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len;
        char32_t c = decodeRune(s, i, len);
        // A broken byte has len 1, so exactly that byte is copied.
        if (c == kBadRune) out += s[i];
        else appendRune(out, f(c));
        i += len;
    }
    return out;
}
}  // namespace

std::string lowerText(std::string_view s) { return mapRunes(s, lowerRune); }

std::string foldKey(std::string_view s) { return mapRunes(s, foldRune); }

// Two indices because folded equals may differ in byte length: ſ takes two bytes, s one.
bool equalFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        size_t la, lb;
        char32_t ca = decodeRune(a, i, la), cb = decodeRune(b, j, lb);
        // A broken byte only matches the same byte.
        if (ca == kBadRune || cb == kBadRune) {
            // ca != cb holds when only one side is broken; when both are, the raw bytes must
            // match.
            if (ca != cb || a[i] != b[j]) return false;
        } else if (foldRune(ca) != foldRune(cb)) {
            return false;
        }
        i += la;
        j += lb;
    }
    // Both texts must be used up, so a proper prefix is not equal.
    return i == a.size() && j == b.size();
}

namespace {
// Standard alphabet only; '-', '_' and '=' give -1.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::optional<std::string> decodeBase64(std::string_view s) {
    // Padding is required, so the length must be a multiple of 4; an empty text decodes to an
    // empty string.
    if (s.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(s.size() / 4 * 3);
    for (size_t i = 0; i < s.size(); i += 4) {
        const bool lastQuad = i + 4 == s.size();
        int v[4];
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i + k];
            // '=' is allowed only in the last quad at position 2 or 3; elsewhere it reaches
            // base64Value and fails, and "ab=c" fails because 'c' follows a pad.
            if (c == '=' && lastQuad && k >= 2) {
                v[k] = 0;
                ++pads;
                continue;
            }
            if (pads > 0) return std::nullopt;  // data after padding
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits. Example "bw==": 27 << 18 | 48 << 12, top byte (27 << 2)
        // | (48 >> 4) = 111, 'o'.
        uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out += static_cast<char>(bits >> 16);
        // One pad keeps two bytes, two pads keep one.
        if (pads < 2) out += static_cast<char>((bits >> 8) & 0xFF);
        if (pads < 1) out += static_cast<char>(bits & 0xFF);
    }
    return out;
}

std::optional<std::string> decodeBase64Text(std::string_view s) {
    auto out = decodeBase64(s);
    if (!out || !validUTF8(*out)) return std::nullopt;
    return out;
}

}  // namespace kvl
