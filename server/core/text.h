#pragma once
// Text rules shared by every area: UTF-8 decoding, white space and letter
// case beyond ASCII (names and titles carry umlauts), strict Base64.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kvl {

// A broken UTF-8 sequence decodes to this, with length 1.
inline constexpr char32_t kBadRune = 0xFFFFFFFF;

// Decodes the character at byte `i`; `len` receives its length in bytes.
char32_t decodeRune(std::string_view s, size_t i, size_t& len);
void appendRune(std::string& out, char32_t c);
bool validUTF8(std::string_view s);
// The longest prefix of at most `maxBytes` bytes that does not cut a character.
std::string_view cutUtf8(std::string_view s, size_t maxBytes);

// Unicode white space (the White_Space property).
bool isSpaceRune(char32_t c);
// Without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);
// Every run of Unicode white space replaced by one space.
std::string collapseSpace(std::string_view s);

// Lower case for ASCII, Latin-1, Latin Extended, Greek, Cyrillic, Armenian and
// full-width letters; other characters (and broken bytes) stay as they are.
char32_t lowerRune(char32_t c);
std::string lowerText(std::string_view s);
// Equal under simple case folding, so "Jörg" and "JÖRG" name the same user.
bool equalFold(std::string_view a, std::string_view b);
// The text under simple case folding: texts equalFold finds equal have the
// same key, so a map can count them.
std::string foldKey(std::string_view s);

// Standard Base64 with padding; nullopt when `s` is not exactly that.
std::optional<std::string> decodeBase64(std::string_view s);
// The same, but only when the result is UTF-8 text: plain titles of four,
// eight … letters are valid Base64 too, and what they decode to is noise.
std::optional<std::string> decodeBase64Text(std::string_view s);

}  // namespace kvl
