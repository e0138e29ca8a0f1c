#pragma once
// SHA-256 of files and Ed25519 verification over OpenSSL's EVP interface
// (the hex digest of bytes is core/digest.h).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kvl::maintenance {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::string_view bytes);
std::string hexOf(const Digest& d);
// The digest of a file's content, read in pieces; the system's message on a
// read error.
std::expected<Digest, std::string> sha256File(const std::filesystem::path& p);

// True when `signature` (64 bytes) is a plain Ed25519 signature (no
// pre-hashing, no context) by `publicKey` (32 bytes) over `message`.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace kvl::maintenance
