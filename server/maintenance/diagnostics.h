#pragma once
// POST /api/diagnostics: a report for support, sent to the vendor cloud,
// which answers a report number.
//
// The report carries counts, a few settings, a network summary with
// shortened addresses and recent event-log lines. It never carries
// passwords, hashes, salts, provider access data, tokens, session ids, the
// cloud key, or a full IP address; log lines that hold such a value are
// masked before they are copied. The server secret goes only in the body's
// `secret` member.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/platform.h"
#include "core/records.h"
#include "core/server.h"
#include "core/store.h"
#include "http/frame.h"
#include "maintenance/cloud.h"
#include "users/remote.h"

namespace kvl::maintenance {

// What the network state knows for the summary (the network area).
struct NetworkFacts {
    std::vector<std::string> publicV6;  // public IPv6 addresses
    std::string publicV4;               // public IPv4 address; empty when unknown
    bool noOwnIPv4 = false;             // the line shares its IPv4 (DS-Lite/CGNAT)
    bool upnpFound = false;
    std::string upnpError;
    bool unsure = false;
};

// The current network state; thread-safe, never blocks for long.
class NetworkView {
public:
    virtual ~NetworkView() = default;
    virtual NetworkFacts networkFacts() = 0;
};

// "a.b.x.x" for IPv4, the first two groups and ":…" for IPv6.
std::string shortIP(std::string_view ip);
// Rounded to whole minutes: "26h3m0s", "5m0s", "0s".
std::string uptimeText(std::chrono::seconds up);
// "linux/amd64", "darwin/arm64": the build's system and processor.
std::string buildPlatform();

// Copies of event-log lines with every secret value masked and every IP
// address shortened.
class LogMasker {
public:
    // Values shorter than 4 characters are left alone: they would mask
    // ordinary words and numbers.
    explicit LogMasker(std::vector<std::string> secrets);
    std::string mask(std::string_view line) const;

private:
    std::vector<std::string> secrets_;  // longest first
};

// Every secret the state holds (password hashes and salts, provider user
// names and passwords, device tokens, session ids, the server secret, the
// cover key, the own domain) plus `extra`.
std::vector<std::string> secretsOf(const Data& d, const std::vector<std::string>& extra);

// The log lines of the report, from entries newest first as logEntries()
// gives them: the last 15 error lines ("dd.mm. HH:MM msg"), and the newest
// 300 lines ("dd.mm. HH:MM:SS msg"), both oldest first.
std::string errorLines(const std::vector<LogEntry>& newestFirst, const LogMasker& masker);
std::string recentLines(const std::vector<LogEntry>& newestFirst, const LogMasker& masker);

struct DiagnosticsOptions {
    std::function<std::optional<DiskFigures>(const std::filesystem::path&)> diskSpace = kvl::diskSpace;
    std::function<std::vector<LogEntry>()> logEntries = kvl::logEntries;
};

// Built once in main.
class Diagnostics {
public:
    // `network` and `portTests` may be null (nothing known).
    Diagnostics(Store& st, Server& server, CloudSettings cloud, NetworkView* network, PortTests* portTests,
                DiagnosticsOptions options = {});

    void registerRoutes(Router& router);

    // The report object as JSON text.
    std::string buildReport(bool includeLog);

private:
    Store& st_;
    Server& server_;
    const CloudSettings cloud_;
    NetworkView* const network_;
    PortTests* const portTests_;
    const DiagnosticsOptions options_;
};

}  // namespace kvl::maintenance
