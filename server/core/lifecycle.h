#pragma once
// The command line of kavolind. The start-up order itself is written out in
// main.cpp.

#include <filesystem>
#include <iosfwd>
#include <string>
#include <variant>
#include <vector>

#include "server.h"

namespace kvl {

struct CommandLine {
    int port = kDefaultPort;
    std::filesystem::path dataDir;
};

// Options with one or two dashes, the value after "=" or as the next argument.
// Answers the exit status instead when the program must end (0 after -h,
// 2 for a bad option), after writing the usage to `err`.
std::variant<CommandLine, int> parseCommandLine(const std::vector<std::string>& args, std::ostream& err);

}  // namespace kvl
