#pragma once
// The server as a child process on Linux (POSIX with Linux additions).

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/platform.h"

namespace kvl::launcher {

// Starts `program` without arguments: standard output into a pipe read by a
// thread of its own that feeds `events`, standard error to /dev/null,
// standard input inherited, no other descriptor of the launcher. The child
// gets SIGTERM when the thread that started it ends in any way (crash and
// SIGKILL included), so a launcher never leaves a server behind; start it
// from the main thread. Answers nullptr when the program could not be
// executed.
std::unique_ptr<ServerProcess> startServerProcess(const std::filesystem::path& program, ProcessEvents events);

// The running executable, resolved through symbolic links; empty when unknown.
std::filesystem::path executablePath();

// `name` in the folder of the running executable, when it exists there: where
// the launcher's resources lie on Linux.
std::optional<std::filesystem::path> besideExecutable(std::string_view name);

}  // namespace kvl::launcher
