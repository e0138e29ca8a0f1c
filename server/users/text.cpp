/*
 * Decodes UTF-8 one code point at a time and lowers Latin, Greek and Cyrillic capitals, so two
 * user names can be compared without regard to case; trimming strips ASCII white space only.
 */
#include "users/text.h"

#include <cstdint>

namespace kvl {

namespace {

// Next code point of UTF-8 text; an invalid byte becomes a value outside the
// Unicode range, so it only matches the same byte.
char32_t nextCodePoint(std::string_view s, size_t& i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xc0) == 0x80; };
    unsigned char c = b(i);
    // Each bad byte maps to its own value above the largest code point, so invalid input never
    // folds together with a real character.
    char32_t invalid = 0x110000 + c;
    if (c < 0x80) { i += 1; return c; }
    // Lead bytes below 0xc2 and decoded values below 0x800 or 0x10000 are rejected, so overlong
    // forms and surrogates fall through to the one-byte invalid case; `cont` checks bounds, so a
    // sequence cut off at the end does too. Example: 0xc3 0xa9 gives (0x03 << 6) | 0x29 = 0xe9.
    if (c >= 0xc2 && c <= 0xdf && cont(i + 1)) {
        char32_t cp = (char32_t(c & 0x1f) << 6) | (b(i + 1) & 0x3f);
        i += 2;
        return cp;
    }
    if (c >= 0xe0 && c <= 0xef && cont(i + 1) && cont(i + 2)) {
        char32_t cp = (char32_t(c & 0x0f) << 12) | (char32_t(b(i + 1) & 0x3f) << 6) | (b(i + 2) & 0x3f);
        if (cp >= 0x800 && (cp < 0xd800 || cp > 0xdfff)) { i += 3; return cp; }
    }
    if (c >= 0xf0 && c <= 0xf4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        char32_t cp = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3f) << 12) | (char32_t(b(i + 2) & 0x3f) << 6) |
                      (b(i + 3) & 0x3f);
        if (cp >= 0x10000 && cp <= 0x10ffff) { i += 4; return cp; }
    }
    i += 1;
    return invalid;
}

char32_t fold(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if (c < 0x80) return c;
    if (c >= 0xc0 && c <= 0xde && c != 0xd7) return c + 0x20;
    if (c == 0x178) return 0xff;
    if (c == 0x17f) return 's';
    if (c == 0x1e9e) return 0xdf;
    if (c == 0x130 || c == 0x131) return c;  // dotted and dotless i have no simple fold
    // In these blocks a capital is even and its small letter the next odd value, so setting the
    // low bit folds; in the next line's blocks the capital is odd and moves up by one.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14a && c <= 0x177)) return c | 1;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e)) return (c & 1) ? c + 1 : c;
    if (c >= 0x391 && c <= 0x3a9 && c != 0x3a2) return c + 0x20;
    if (c == 0x3c2) return 0x3c3;  // final sigma
    if (c >= 0x410 && c <= 0x42f) return c + 0x20;
    if (c >= 0x400 && c <= 0x40f) return c + 0x50;
    return c;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return s;
}

bool equalFoldName(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    // Separate indices because a letter and its fold can differ in UTF-8 length, e.g. U+1E9E takes
    // three bytes and U+00DF two.
    while (i < a.size() && j < b.size()) {
        if (fold(nextCodePoint(a, i)) != fold(nextCodePoint(b, j))) return false;
    }
    // A prefix match is not enough: both names must be used up; two empty names compare equal.
    return i == a.size() && j == b.size();
}

}  // namespace kvl
