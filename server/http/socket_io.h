#pragma once
// Blocking-style writes to the non-blocking sockets of the listeners: every
// byte or a failure after a minute without progress, and file ranges with
// sendfile where the system has it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace kvl::httpio {

// A handler's read or write that makes no progress for this long fails.
inline constexpr auto kIoTimeout = std::chrono::seconds(60);

// Writes every byte of `parts` to a non-blocking socket; fails after
// kIoTimeout without progress. `more`: a file follows at once, so the kernel
// may hold the bytes back to fill whole packets with it.
bool plainWrite(int fd, std::initializer_list<std::string_view> parts, bool more = false);

// Reads exactly `n` bytes of file `fd` at `offset`; false on a short file.
bool preadAll(int fd, char* buf, size_t n, uint64_t offset);

// `length` bytes of file `fd` from `offset` to a non-blocking socket, with
// sendfile where the system has it; a short file fails.
bool plainSendFile(int sock, int fd, uint64_t offset, uint64_t length);

}  // namespace kvl::httpio
