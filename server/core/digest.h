#pragma once
// Digests that several areas show or compare.

#include <string>
#include <string_view>

namespace kvl {

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string sha256Hex(std::string_view bytes);

// The server secret as apps compare it: its SHA-256 in hex.
inline std::string secretHash(std::string_view text) { return sha256Hex(text); }

}  // namespace kvl
