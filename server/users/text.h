#pragma once
// Small text helpers for user names.

#include <string_view>

namespace kvl {

// Without leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view s);

// Equal under simple Unicode case folding (Latin, Greek and Cyrillic letters),
// so "Jörg" and "JÖRG" name the same user.
bool equalFoldName(std::string_view a, std::string_view b);

}  // namespace kvl
