/*
 * Keeps dated JSON copies of the store's state in a "Sicherungen" folder beside the state file,
 * and finds the newest readable one for recovery. The private dailyNames listing drives three
 * things: the recovery search, the list of days and the pruning after each write. Daily serialises
 * both of its writers on one mutex, so the backup loop and a restore never write at once. Daily
 * copies are named by day and pruned to kKeepDaily. Pre-restore copies carry the time of day and
 * never match the daily pattern, so pruning leaves them alone.
 */
#include "backup/daily.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"

namespace kvl::backup {

namespace fs = std::filesystem;

namespace {

// Only names with this prefix and suffix count as daily backups, so pre-restore copies and other
// files are never listed, recovered from or pruned.
constexpr std::string_view kDailyPrefix = "data-";
constexpr std::string_view kJsonSuffix = ".json";

// Names matching data-*.json in `dir`, ascending (which is date order).
std::vector<std::string> dailyNames(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form turns a missing folder into an empty list instead of an exception, and
    // an error partway through stops the loop with the names collected so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // The length check keeps the substring in backupDays from getting a negative length.
        if (name.size() >= kDailyPrefix.size() + kJsonSuffix.size() && name.starts_with(kDailyPrefix) &&
            name.ends_with(kJsonSuffix))
            names.push_back(std::move(name));
    }
    // Names are zero-padded, so text order is date order: "data-2020-01-09.json" sorts before
    // "data-2020-01-10.json". The pruning and the newest-first walks rely on this.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

fs::path backupDir(const fs::path& statePath) { return statePath.parent_path() / kBackupFolder; }

std::string dailyName(const Time& t) {
    auto p = t.parts();
    return fmt::format("data-{:04}-{:02}-{:02}.json", p.year, p.month, p.day);
}

std::string preRestoreName(const Time& t) {
    auto p = t.parts();
    return fmt::format("vor-wiederherstellung-{:04}-{:02}-{:02}-{:02}{:02}{:02}.json", p.year, p.month, p.day, p.hour,
                       p.minute, p.second);
}

std::optional<RecoveryCopy> latestBackup(const fs::path& statePath) {
    fs::path dir = backupDir(statePath);
    auto names = dailyNames(dir);
    // Walks newest first and skips a file that cannot be read, such as a folder with a backup's
    // name, or that does not parse. A damaged newest copy therefore falls back to an older one.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        auto text = readFile(dir / *it);
        if (!text) continue;
        // Each candidate gets a fresh arena, so the memory of a failed parse is freed before the
        // next try.
        boost::json::monotonic_resource arena;
        if (parseJson(*text, false, &arena)) return RecoveryCopy{std::move(*text), dir / *it};
    }
    return std::nullopt;
}

std::vector<std::string> backupDays(const fs::path& dir) {
    auto names = dailyNames(dir);
    std::vector<std::string> days;
    days.reserve(names.size());
    // The reverse walk gives newest first, and the substring strips the prefix and suffix:
    // "data-2025-03-03.json" becomes "2025-03-03".
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        days.push_back(it->substr(kDailyPrefix.size(), it->size() - kDailyPrefix.size() - kJsonSuffix.size()));
    return days;
}

std::string mustJSON(Store& st) {
    return st.Read([](const Data& d) { return encode(d, JsonStyle::backup()); });
}

bool Daily::makeBackup() {
    std::lock_guard lock(mu_);
    fs::path dir = backupDir(st_.path());
    if (!makeFolders(dir, 0700)) return false;
    std::string name = dailyName(Time::now());
    std::error_code ec;
    // Any entry under today's name, even a symlink or a folder, ends the round with false before
    // pruning, so a file placed there by hand stays as it is.
    if (fs::exists(fs::symlink_status(dir / name, ec))) return false;
    if (!writeFileAtomic(dir / name, mustJSON(st_), 0600)) return false;
    logf("Datensicherung erstellt ({})", name);
    auto names = dailyNames(dir);
    // Removes the lowest-sorting names until kKeepDaily remain. With 15 old files plus today's (16
    // names), i runs over 0 and 1 only. Removal errors are ignored.
    for (size_t i = 0; i + kKeepDaily < names.size(); ++i) fs::remove(dir / names[i], ec);
    return true;
}

// Takes the same mutex as makeBackup but returns error messages instead of false, so a restore can
// report them. The name carries the time to the second, so each restore gets its own copy.
std::expected<fs::path, std::string> Daily::writePreRestoreCopy() {
    std::lock_guard lock(mu_);
    fs::path dir = backupDir(st_.path());
    if (auto made = makeFolders(dir, 0700); !made) return std::unexpected(made.error());
    fs::path file = dir / preRestoreName(Time::now());
    if (auto w = writeFileAtomic(file, mustJSON(st_), 0600); !w) return std::unexpected(w.error());
    return file;
}

}  // namespace kvl::backup
