#pragma once
// The operating system's cryptographic random source, for every identifier
// and token. There is no fallback: without it the process stops rather than
// hand out guessable tokens.

#include <cstddef>
#include <string>

namespace kvl {

std::string randHex(size_t nBytes);  // 2·nBytes lowercase hex digits
std::string uuidV4();                // random UUID, 8-4-4-4-12 lowercase hex
void randomBytes(void* out, size_t n);

}  // namespace kvl
