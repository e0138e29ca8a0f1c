#pragma once
// The thin layer over the operating system: process image replacement,
// folders, interfaces, child processes and disk figures. On macOS the
// product's own folders; on Linux their XDG equivalents.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kvl {

// The command line and the executable as the process reported them at start,
// taken first thing in main and kept for a restart.
struct ProcessStart {
    std::vector<std::string> args;
    std::filesystem::path executable;  // absolute; empty when unknown

    static ProcessStart capture(int argc, char** argv);
};

// Replaces the process image with the same executable, arguments and
// environment. Returns only on failure, with the error text.
std::string reexecSelf(const ProcessStart& start);

std::filesystem::path homeDir();
// $KVL_DATA when set and not empty, else the platform's application-data folder.
std::filesystem::path defaultDataDir();
// $KVL_RECORD_DIR when set to an absolute path, else the user's video folder.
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
// localIP read at most every few seconds: for answers that many clients poll,
// where walking the interfaces each time would cost more than the answer.
class LocalAddress {
public:
    std::string recent();

private:
    std::mutex mu_;
    std::string value_;                                  // guarded by mu_
    std::chrono::steady_clock::time_point read_;         // guarded by mu_
};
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
