/*
 * Provides the character-set trim of planning texts, which works by UTF-8 runes, and the short
 * local "day.month. hour:minute" form of the log lines.
 */
#include "recording/rec_text.h"

#include <fmt/format.h>

#include "core/text.h"

namespace kvl::recording {

// Keeps the span from the first to the last rune not in `set`. Bytes that decode to kBadRune
// always count as kept. For "-ab-" with set "-", begin is 1 and end is 3, giving "ab". A string
// made only of set characters gives an empty result.
std::string trimCharSet(std::string_view s, std::string_view set) {
    auto inSet = [&](char32_t c) {
        for (size_t k = 0; k < set.size();) {
            size_t len;
            if (decodeRune(set, k, len) == c) return true;
            k += len;
        }
        return false;
    };
    size_t begin = 0, end = 0, i = 0;
    bool seen = false;
    while (i < s.size()) {
        size_t len;
        char32_t c = decodeRune(s, i, len);
        if (c == kBadRune || !inSet(c)) {
            if (!seen) begin = i;
            seen = true;
            end = i + len;
        }
        i += len;
    }
    return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

std::string dayMonthTime(const Time& t) {
    auto p = t.inLocal().parts();
    return fmt::format("{:02d}.{:02d}. {:02d}:{:02d}", p.day, p.month, p.hour, p.minute);
}

}  // namespace kvl::recording
