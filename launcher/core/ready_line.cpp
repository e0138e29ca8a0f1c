/*
 * Splits the server's output into lines, recognises ready lines and checks web addresses. feed and
 * finish keep the unfinished line in partial_ across calls. They hand each completed line to
 * takeLine, which keeps only a non-empty result of readyAddress. readyAddress requires the whole
 * line to pass isValidUtf8. isWebAddress stands apart and tests whether an address is an absolute
 * http or https one.
 */
#include "core/ready_line.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace kvl::launcher {

std::vector<std::string> ReadyLineReader::feed(std::string_view chunk) {
    std::vector<std::string> out;
    while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        std::string_view piece = chunk.substr(0, nl);
        if (!overlong_) {
            // The limit counts line bytes without the line feed, so a line of exactly kMaxLine
            // bytes is kept and one more byte drops it; after that the rest of the line is skipped
            // until its line feed.
            if (partial_.size() + piece.size() > kMaxLine) {
                overlong_ = true;
                partial_.clear();
            } else {
                partial_.append(piece);
            }
        }
        if (nl == std::string_view::npos) break;
        if (!overlong_) takeLine(partial_, out);
        // Reset after every line feed so the next line starts empty and counts even when the
        // previous one was overlong.
        partial_.clear();
        overlong_ = false;
        chunk.remove_prefix(nl + 1);
    }
    return out;
}

std::vector<std::string> ReadyLineReader::finish() {
    std::vector<std::string> out;
    if (!overlong_) takeLine(partial_, out);
    partial_.clear();
    overlong_ = false;
    return out;
}

void ReadyLineReader::takeLine(std::string_view line, std::vector<std::string>& out) {
    std::string addr = readyAddress(line);
    if (!addr.empty()) out.push_back(std::move(addr));
}

std::string readyAddress(std::string_view line) {
    if (!line.starts_with(kReadyPrefix) || !isValidUtf8(line)) return "";
    line.remove_prefix(kReadyPrefix.size());
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    return std::string(line);
}

bool isValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<uint8_t>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto c = static_cast<uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes, so a
        // two-byte sequence decoding below 0x80 is rejected.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

bool isWebAddress(std::string_view url) {
    auto lower = [](std::string_view s) {
        std::string r(s);
        std::ranges::transform(r, r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return r;
    };
    size_t sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    std::string scheme = lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return false;
    std::string_view rest = url.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (host.starts_with('[')) {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return !host.empty() && host != "[]";
}

}  // namespace kvl::launcher
