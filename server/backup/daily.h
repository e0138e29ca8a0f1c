#pragma once
// Daily copies of the state file: Sicherungen/data-<local date>.json beside
// data.json, one per day, the newest 14 kept; the newest readable one is what
// the store recovers from when data.json is damaged. Also the copy made
// before every restore (vor-wiederherstellung-<local date and time>.json),
// which is never deleted.
//
// Backups are the whole state as JSON indented by one blank per level; the
// state file uses two. Both decode the same way.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/store.h"
#include "core/time.h"

namespace kvl::backup {

inline constexpr const char* kBackupFolder = "Sicherungen";
inline constexpr size_t kKeepDaily = 14;

// The backup folder for a state-file path: its folder joined with "Sicherungen".
std::filesystem::path backupDir(const std::filesystem::path& statePath);

// "data-2026-11-13.json" for the local date of `t`.
std::string dailyName(const Time& t);
// "vor-wiederherstellung-2026-11-13-204501.json" for the local time of `t`.
std::string preRestoreName(const Time& t);

// The newest daily backup that can be read and holds valid JSON, with its
// path; none when no file qualifies. The store's recovery source.
std::optional<RecoveryCopy> latestBackup(const std::filesystem::path& statePath);

// The dates of the daily backups in `dir` (names without "data-" and
// ".json"), newest first.
std::vector<std::string> backupDays(const std::filesystem::path& dir);

// The current state in backup format, encoded under the store's read lock.
std::string mustJSON(Store& st);

// Writes today's daily backup unless it exists, then prunes to the newest
// 14; answers whether a file was written. Failures are silent (the next
// round tries again). Calls are serialised, so the loop and a restore never
// write the same file at once.
class Daily {
public:
    explicit Daily(Store& st) : st_(st) {}
    bool makeBackup();
    // Writes the state about to be replaced as pre-restore copy (0600).
    std::expected<std::filesystem::path, std::string> writePreRestoreCopy();

private:
    Store& st_;
    std::mutex mu_;  // one backup write at a time
};

}  // namespace kvl::backup
