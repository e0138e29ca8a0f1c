#pragma once
// The thin layer over the operating system: process image replacement,
// folders, interfaces, child processes and disk figures. On macOS the
// product's own folders; on Linux their XDG equivalents.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kvl {

// Remembers argv, the environment and the executable path as the process
// reported them at start. Call first thing in main.
void recordProcessStart(int argc, char** argv);

// The running executable, resolved to an absolute path; empty when unknown.
std::filesystem::path executablePath();
const std::vector<std::string>& processArgs();

// Replaces the process image with the same executable, arguments and
// environment. Returns only on failure, with the error text.
std::string reexecSelf();

std::filesystem::path homeDir();
// $KVL_DATA when set and not empty, else the platform's application-data folder.
std::filesystem::path defaultDataDir();
std::filesystem::path defaultRecordDir();

struct InterfaceAddr {
    std::string iface;
    std::string addr;  // textual address (IPv4 dotted, IPv6 without zone)
    bool v4 = false;
    bool up = false;
    bool loopback = false;
};
// Addresses of all interfaces in the order the system lists them.
std::vector<InterfaceAddr> interfaceAddrs();

// The first private IPv4 address of an up, non-loopback interface, or "127.0.0.1".
std::string localIP();
// The same, read at most every few seconds: for answers that many clients
// poll, where walking the interfaces each time would cost more than the answer.
std::string recentLocalIP();
std::string localIPFrom(const std::vector<InterfaceAddr>& addrs);

// Free and total bytes of the volume that holds `path`.
struct DiskFigures {
    uint64_t free = 0;
    uint64_t total = 0;
};
std::optional<DiskFigures> diskSpace(const std::filesystem::path& path);

// Runs a program (no shell) and collects its standard output, with a time limit.
struct CommandResult {
    int status = -1;  // exit status, -1 when it could not run or was killed
    std::string out;
};
std::expected<CommandResult, std::string> runCommand(const std::vector<std::string>& argv, int timeoutMs,
                                                     size_t maxOut = 1 << 20);
// The program's path when found on PATH (or given absolute), else empty.
std::filesystem::path findProgram(const std::string& name);

}  // namespace kvl
