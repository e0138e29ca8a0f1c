#pragma once
// Text rules shared by planning, library and follow-up: white space and
// letter case beyond ASCII (German titles carry umlauts), and the short local
// date form of the log lines.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/time.h"

namespace kvl::recording {

// Without leading and trailing Unicode white space.
std::string trimText(std::string_view s);
// Every run of Unicode white space replaced by one space.
std::string collapseSpace(std::string_view s);
// Lower case for ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters;
// other characters (and broken UTF-8 bytes) stay as they are.
std::string lowerText(std::string_view s);
bool equalFoldText(std::string_view a, std::string_view b);
// Removes from both ends every character that occurs in `set` (both UTF-8).
std::string trimCharSet(std::string_view s, std::string_view set);
// The longest prefix of at most `maxBytes` bytes that does not cut a character.
std::string_view cutUtf8(std::string_view s, size_t maxBytes);

// "01.03. 20:15" in local time.
std::string dayMonthTime(const Time& t);

}  // namespace kvl::recording
