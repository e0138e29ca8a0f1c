#pragma once
// The backup area: the daily backups and their loop, the JSON download and
// restore of the state, the full backup archive (export, checked upload held
// in memory, apply after an administrator of the backup identified), and the
// setup wizard's restore path.
//
// A restore writes the state file directly under the store's lock and
// freezes the store, so nothing of the running process lands after it; the
// process then restarts into the restored state.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "admin/admin.h"
#include "backup/archive.h"
#include "backup/daily.h"
#include "core/restart.h"
#include "core/store.h"
#include "core/tasks.h"
#include "http/frame.h"
#include "users/passwords.h"

namespace kvl::backup {

inline constexpr uint64_t kMaxStateRestoreBytes = 52428800;  // POST /api/restore reads 50 MiB
inline constexpr int kMaxRestoreLogins = 10;

// The one held upload of the process: the last accepted archive, in memory
// only, with the count of failed administrator logins against it. Built
// before the admin area, whose wizard reset empties it. Thread-safe.
class HeldUpload : public admin::RestoreUploads {
public:
    // Replaces what is held and resets the count.
    void hold(KvlBackup backup);
    void clear() override;
    bool empty();

    enum class Check { Empty, Refused, Dropped, Accepted };
    struct Outcome {
        Check check = Check::Empty;
        std::shared_ptr<const KvlBackup> backup;  // set when accepted
    };
    // Under the slot's lock: `authorised` decides on the held backup; a
    // refusal counts, and the tenth drops the upload.
    template <class F>
    Outcome check(F&& authorised) {
        std::lock_guard lock(mu_);
        if (!held_) return {};
        if (authorised(held_->data)) return {Check::Accepted, held_};
        if (++failures_ >= kMaxRestoreLogins) {
            held_.reset();
            failures_ = 0;
            return {Check::Dropped, nullptr};
        }
        return {Check::Refused, nullptr};
    }

private:
    std::mutex mu_;
    std::shared_ptr<const KvlBackup> held_;  // guarded by mu_; shared with an apply under way
    int failures_ = 0;                       // guarded by mu_
};

struct Options {
    int passwordIterations = kPasswordIterations;  // tests use fewer
    std::chrono::milliseconds restartDelay{500};
};

// Built once in main, after the admin area.
class Area {
public:
    Area(Store& st, RestartQueue& restart, Tasks& tasks, HeldUpload& held, admin::Area& setup, Options options = {});

    // The administrators' backup routes and the wizard's two restore routes.
    void registerRoutes(Router& router);

    // Runs makeBackup at once and then every 6 hours, on `tasks`.
    void startLoop();

    // Replaces the server's state with `backup` and requests the restart:
    // pre-restore copy (when set up), recordings relinked by file name in the
    // recording folder or dropped, certificate and pictures written. A failed
    // state write changes nothing (the copy stays) and answers its error.
    std::expected<void, std::string> applyKvlBackup(const KvlBackup& backup, const std::string& who);

    // Writes a state file's bytes unchanged over the state file and freezes
    // the store (the JSON restore).
    std::expected<void, std::string> replaceStateForRestore(const std::string& stateText);

    Daily daily;

    // Constant after construction; the handlers use them.
    Store& st;
    RestartQueue& restart;
    Tasks& tasks;
    HeldUpload& held;
    admin::Area& setup;
    const Options options;

private:
    // Writes `stateText` over the state file and freezes the store, then
    // moves the files of `staged` into the data folder; false and nothing
    // moved when the state write failed.
    std::expected<void, std::string> replaceState(const std::string& stateText, const std::filesystem::path& staged);
};

// Recordings of `d` whose finished file is missing: relinked to the file of
// the same name under `recordDir`, or dropped. Answers how many were dropped.
size_t relinkRecordings(Data& d, const std::filesystem::path& recordDir);

}  // namespace kvl::backup
