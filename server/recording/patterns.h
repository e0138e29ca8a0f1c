#pragma once
// The regular expressions of the recording area, compiled once.

#include <re2/re2.h>

namespace kvl::recording {

// "S01E02", "s1 e2": season (1–2 digits) and episode (1–3 digits).
inline const RE2& episodeMarker() {
    static const RE2 re(R"((?i)S(\d{1,2})\s*E(\d{1,3}))");
    return re;
}

// Any two- or three-letter language tag at the start, as in "[DE] ", "EN: ".
inline const RE2& languagePrefix() {
    static const RE2 re(R"(^\s*[\[\(|]?\s*[A-Za-z]{2,3}\s*[\]\)|:-]\s*)");
    return re;
}

// A known country tag at the start, as in "DE: ", "(GER) ".
inline const RE2& countryPrefix() {
    static const RE2 re(R"((?i)^\s*[\[(|]?\s*(DE|GER|AT|CH|EN|UK|US|FR|IT|TR|ES|NL|PL)\s*[\])|:]\s*)");
    return re;
}

// Between a show and its episode title: " - ", " – ", " — ", " | ".
inline const RE2& titleSeparator() {
    static const RE2 re(R"(\s+[-–—|]\s+)");
    return re;
}

// Characters that file systems or people's tools choke on in a file name.
inline const RE2& forbiddenFileChars() {
    static const RE2 re(R"([/\\:*?"<>|]+)");
    return re;
}

}  // namespace kvl::recording
