#pragma once
// Percent-encoding of values put into provider URLs. Provider user names and
// passwords may hold any character, so both forms encode everything outside
// their small sets of safe characters, with upper-case hex digits.

#include <string>
#include <string_view>

namespace kvl {

// A query component: a space becomes "+"; letters, digits and "-_.~" stay;
// every other byte becomes %XX.
std::string queryEscape(std::string_view s);

// A path segment: letters, digits, "-_.~" and "$&+:=@" stay; every other byte
// (including "/", ";", ",", "?" and space) becomes %XX.
std::string pathEscape(std::string_view s);

}  // namespace kvl
