#pragma once
// Text rules of planning, library and follow-up beyond the shared ones of
// core/text.h: trimming a set of characters and the short local date form of
// the log lines.

#include <string>
#include <string_view>

#include "core/time.h"

namespace kvl::recording {

// Removes from both ends every character that occurs in `set` (both UTF-8).
std::string trimCharSet(std::string_view s, std::string_view set);

// "01.03. 20:15" in local time.
std::string dayMonthTime(const Time& t);

}  // namespace kvl::recording
