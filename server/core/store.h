#pragma once
// The one holder of persisted state. All access goes through `Do` (change,
// then save data.json) or `Read` (look; changes made there reach the file with
// the next save). Operations must not call Do/Read themselves: the lock is
// not re-entrant. No reference into the state may escape an operation.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "fs.h"
#include "random.h"
#include "records.h"

namespace kvl {

class Store {
public:
    // Opens the state in `dataDir`: creates the folder (0755), reads data.json,
    // recovers from the newest readable daily backup when it is damaged (the
    // damaged file is kept as data.json.beschaedigt-<local time>), and applies
    // the start-up repairs, which reach the file with the first Do. A state
    // file that exists but cannot be read is an error, never an empty state.
    // May log, so the event log is opened first.
    static std::expected<std::unique_ptr<Store>, std::string> open(const std::filesystem::path& dataDir);

    // An in-memory store for tests; `path` may be empty (then nothing is saved).
    explicit Store(std::filesystem::path path, Data d = {});

    template <class F>
    void Do(F&& fn) {
        std::lock_guard lock(mu_);
        fn(D_);
        save();
    }

    template <class F>
    auto Read(F&& fn) {
        std::lock_guard lock(mu_);
        return fn(D_);
    }

    // Like Do, but answers what the operation returns.
    template <class F>
    auto DoResult(F&& fn) {
        std::lock_guard lock(mu_);
        auto r = fn(D_);
        save();
        return r;
    }

    // Stops all saves for the rest of the process; takes the store's lock.
    // Used after a restore wrote the state file directly.
    void freeze();
    // Runs `fn` under the store's lock and freezes the store when it answers true.
    bool writeAndFreeze(const std::function<bool(Data&)>& fn);
    bool frozen();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path dataDir() const { return path_.parent_path(); }

private:
    void save();  // with mu_ held; a failure is logged once per streak

    std::mutex mu_;
    bool frozen_ = false;          // guarded by mu_
    bool saveFailing_ = false;     // guarded by mu_: a failure streak is logged once
    std::string saveBuf_;          // guarded by mu_: buffer of the streamed encoding, reused
    const std::filesystem::path path_;
    Data D_;                       // guarded by mu_
};

// Applies the repairs every opening makes (user UUIDs, MaxParallel, paddings).
void repairData(Data& d);

// The newest Sicherungen/data-*.json of `dataDir` whose content is valid JSON,
// or an empty path.
std::filesystem::path latestBackup(const std::filesystem::path& dataDir);

}  // namespace kvl
