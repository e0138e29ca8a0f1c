#pragma once
// Password hashing for web users: PBKDF2-HMAC-SHA-256 with a per-user salt.
// Hashing is slow on purpose (about 0.1 s); call it outside the store lock
// unless a caller has a reason to hold it.

#include <expected>
#include <string>
#include <string_view>

#include "core/records.h"

namespace kvl {

inline constexpr int kPasswordIterations = 210000;
inline constexpr size_t kPasswordKeyBytes = 32;

struct PasswordHash {
    std::string hash;  // 64 lowercase hex digits
    std::string salt;  // 32 lowercase hex digits, used as text
};

// The derived key of `password` with `salt` (its text bytes), as lowercase hex.
std::expected<std::string, std::string> derivePasswordKey(std::string_view password, std::string_view salt,
                                                          int iterations);

// A fresh salt and the key derived with `iterations` (tests use fewer).
std::expected<PasswordHash, std::string> hashPassword(std::string_view password,
                                                      int iterations = kPasswordIterations);

// Recomputes the key with the user's salt and compares in constant time. A
// failed derivation counts as a mismatch.
bool checkPassword(const User& user, std::string_view password, int iterations = kPasswordIterations);

// Constant-time comparison of two texts of equal length; unequal lengths differ.
bool equalConstantTime(std::string_view a, std::string_view b);

// 8 to 20 characters, counted as Unicode code points.
bool passwordRuleOK(std::string_view password);

// Number of code points in UTF-8 text; an invalid byte counts as one.
size_t countCodePoints(std::string_view s);

}  // namespace kvl
