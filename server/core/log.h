#pragma once
// The event log: German sentences, kept in memory (newest 2000), appended to
// protokoll.jsonl and echoed to standard error. Process-wide, with its own
// lock, which is always taken last (store lock → log lock).

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json.h"
#include "time.h"

namespace kvl {

struct LogEntry {
    Time T;
    std::string Msg;
};

template <> struct Fields<LogEntry> {
    static constexpr auto list = std::make_tuple(field("t", &LogEntry::T), field("msg", &LogEntry::Msg));
};

constexpr size_t kLogKeep = 2000;
// Longer messages are cut (names and texts from outside end up in them).
constexpr size_t kLogMessageMax = 2000;

// Reads protokoll.jsonl of `dataDir`, keeps the newest 2000 valid entries and
// rewrites the file when 2000 or more were kept.
void openLog(const std::filesystem::path& dataDir);

// Records one entry (cut to kLogMessageMax bytes; on standard error control
// characters are escaped); never fails towards the caller.
void logLine(std::string msg);

// `logf("Aufnahme {}: fertig", title)`: fmt-style formatting.
template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
    logLine(fmt::format(f, std::forward<A>(args)...));
}

// Writes `msg` to standard error with the local date-and-time prefix only
// (for fatal start messages that are not event-log entries).
void stderrLine(std::string_view msg);

// Copy of the memory list, newest first.
std::vector<LogEntry> logEntries();

// Forgets the memory list and the file path (tests only).
void resetLogForTest();

}  // namespace kvl
