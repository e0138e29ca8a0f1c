#pragma once
// The operating system's cryptographic random source, for every identifier
// and token. There is no fallback: without it the process stops rather than
// hand out guessable tokens.

#include <cstddef>
#include <string>
#include <string_view>

namespace kvl {

std::string randHex(size_t nBytes);  // 2·nBytes lowercase hex digits
std::string uuidV4();                // random UUID, 8-4-4-4-12 lowercase hex
void randomBytes(void* out, size_t n);
// Compares a secret with what a client sent in time that does not depend on
// where they differ (the length may show).
bool tokensEqual(std::string_view secret, std::string_view given);

}  // namespace kvl
