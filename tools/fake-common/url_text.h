#pragma once
// Request targets and times as the fake services read and write them.

#include <map>
#include <string>
#include <string_view>

namespace fakecommon {

// %XX sequences decoded (and "+" as a space when asked); broken ones stay.
std::string percentDecode(std::string_view s, bool plusIsSpace);
// Decoded query parameters (first value wins).
std::map<std::string, std::string> parseQuery(std::string_view raw);

// Now as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string utcStamp();

}  // namespace fakecommon
