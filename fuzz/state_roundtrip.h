#pragma once
// The round trip of a decoded state through saves and starts, shared by the
// state targets: from the second save on the text stays the same, and already
// from the first when the texts were valid UTF-8 (invalid bytes are written
// as the escape "\ufffd" once, and as the character itself after they were
// read back).

#include <cstdlib>
#include <string>

#include "core/json.h"
#include "core/records.h"

namespace kvl::fuzz {

inline std::string resave(const std::string& text, JsonStyle style) {
    Data d;
    if (!decode(text, d)) std::abort();
    return encode(d, style);
}

inline void checkRoundTrip(const Data& d, JsonStyle style) {
    const std::string first = encode(d, style);
    const std::string second = resave(first, style);
    if (resave(second, style) != second) std::abort();
    if (first.find("\\ufffd") == std::string::npos && second != first) std::abort();
}

}  // namespace kvl::fuzz
