/*
 * Percent-encodes bytes for URL query values and path segments: each byte is judged on its own,
 * kept when its form allows it and otherwise written as a percent sign and two upper-case hex
 * digits.
 */
#include "core/url_escape.h"

namespace kvl {
namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

bool isPathSafe(unsigned char c) {
    switch (c) {
        case '$': case '&': case '+': case ':': case '=': case '@':
            return true;
        default:
            return isUnreserved(c);
    }
}

// The high four bits pick the first digit and the low four the second, so a space, 0x20, becomes
// %20.
void appendPercent(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

}  // namespace

std::string queryEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 2);
    for (unsigned char c : s) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            appendPercent(out, c);
        }
    }
    return out;
}

std::string pathEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 2);
    for (unsigned char c : s) {
        if (isPathSafe(c)) {
            out += static_cast<char>(c);
        } else {
            appendPercent(out, c);
        }
    }
    return out;
}

}  // namespace kvl
