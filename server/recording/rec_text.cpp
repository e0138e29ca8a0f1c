#include "recording/rec_text.h"

#include <fmt/format.h>

namespace kvl::recording {
namespace {

constexpr char32_t kBad = 0xFFFFFFFF;

// Decodes one character at `i`; a broken sequence answers kBad with length 1.
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b < 0x80) return b;
    size_t n = 0;
    char32_t c = 0;
    if ((b & 0xE0) == 0xC0) { n = 2; c = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { n = 3; c = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { n = 4; c = b & 0x07; }
    else return kBad;
    if (i + n > s.size()) return kBad;
    for (size_t k = 1; k < n; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) return kBad;
        c = (c << 6) | (cb & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kBad;
    len = n;
    return c;
}

void appendUtf8(std::string& out, char32_t c) {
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

bool isSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

char32_t lowerRune(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0xC0) return c;
    if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x130) return 'i';
        if (c == 0x178) return 0xFF;
        bool evenUpper = (c <= 0x137) || (c >= 0x14A && c <= 0x177);
        bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (evenUpper && c % 2 == 0) return c + 1;
        if (oddUpper && c % 2 == 1) return c + 1;
        return c;
    }
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c == 0x1E9E) return 0xDF;
    return c;
}

}  // namespace

std::string trimText(std::string_view s) {
    size_t begin = 0, end = 0, i = 0;
    bool seen = false;
    while (i < s.size()) {
        size_t len;
        char32_t c = decodeAt(s, i, len);
        if (c == kBad || !isSpace(c)) {
            if (!seen) begin = i;
            seen = true;
            end = i + len;
        }
        i += len;
    }
    return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

std::string collapseSpace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool inSpace = false;
    for (size_t i = 0; i < s.size();) {
        size_t len;
        char32_t c = decodeAt(s, i, len);
        if (c != kBad && isSpace(c)) {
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

std::string lowerText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len;
        char32_t c = decodeAt(s, i, len);
        if (c == kBad) out += s[i];
        else appendUtf8(out, lowerRune(c));
        i += len;
    }
    return out;
}

bool equalFoldText(std::string_view a, std::string_view b) { return lowerText(a) == lowerText(b); }

std::string trimCharSet(std::string_view s, std::string_view set) {
    auto inSet = [&](char32_t c) {
        for (size_t k = 0; k < set.size();) {
            size_t len;
            if (decodeAt(set, k, len) == c) return true;
            k += len;
        }
        return false;
    };
    size_t begin = 0, end = 0, i = 0;
    bool seen = false;
    while (i < s.size()) {
        size_t len;
        char32_t c = decodeAt(s, i, len);
        if (c == kBad || !inSet(c)) {
            if (!seen) begin = i;
            seen = true;
            end = i + len;
        }
        i += len;
    }
    return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

std::string_view cutUtf8(std::string_view s, size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    size_t cut = 0;
    for (size_t i = 0; i < s.size();) {
        size_t len;
        decodeAt(s, i, len);
        if (i + len > maxBytes) break;
        i += len;
        cut = i;
    }
    return s.substr(0, cut);
}

std::string dayMonthTime(const Time& t) {
    auto p = t.inLocal().parts();
    return fmt::format("{:02d}.{:02d}. {:02d}:{:02d}", p.day, p.month, p.hour, p.minute);
}

}  // namespace kvl::recording
