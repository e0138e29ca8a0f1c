#pragma once
// The one holder of persisted state, saved as data.json.
//
// - `Read(fn)` looks at a `const Data&`. Reads run side by side and never
//   wait for the disk.
// - `Do(fn)` changes the state and returns once a save that includes the
//   change has been made (written, synced, renamed; a failed save is logged
//   and the next one tries again). Concurrent Dos share one save: a single
//   writer encodes the newest state and writes it while the others wait.
// - `Seen(fn)` is the caller lookup's change on every signed-in request
//   (last-seen times, the device bookkeeping, the account binding): it may
//   change only the settings, the users and the devices.
// - `Touch(fn)` is any other change made while looking (recorder marks).
// Both mark the state dirty without waiting for the disk; the change reaches
// the file with the next save, or with `flush()` at an orderly stop.
//
// Locks: the state lock is never held during a file write. The writer holds
// it shared while it encodes, so reads go on meanwhile; it keeps out Seen
// changes only while it encodes the part they may change. Saves never
// interleave, and each writes one consistent snapshot. Operations must not
// call the store themselves, and no reference into the state may escape.

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "fs.h"
#include "random.h"
#include "records.h"
#include "writer_first_mutex.h"

namespace kvl {

// What a Seen operation may change: the records requests mark as seen.
struct SeenState {
    kvl::Settings& Settings;
    List<User>& Users;
    List<Device>& Devices;
    const List<Session>& Sessions;
};

// A copy of the state to recover from: its bytes and where they came from.
struct RecoveryCopy {
    std::string bytes;
    std::filesystem::path path;
};
// Finds a copy for the state file at the given path (the newest readable
// daily backup), or none.
using RecoverySource = std::function<std::optional<RecoveryCopy>(const std::filesystem::path& statePath)>;

class Store {
public:
    // Opens the state in `dataDir`: creates the folder (0755), reads data.json,
    // recovers from `recover`'s copy when it is damaged (the damaged file is
    // kept as data.json.beschaedigt-<local time>), and applies the start-up
    // repairs, which reach the file with the first Do. A state file that
    // exists but cannot be read is an error, never an empty state. Without a
    // source a damaged file is an error. May log, so the event log is opened
    // first.
    static std::expected<std::unique_ptr<Store>, std::string> open(const std::filesystem::path& dataDir,
                                                                   const RecoverySource& recover = {});

    // An in-memory store for tests; `path` may be empty (then nothing is saved).
    explicit Store(std::filesystem::path path, Data d = {});
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    template <class F>
    auto Read(F&& fn) {
        OneLevel once;
        std::shared_lock lock(mu_);
        std::shared_lock seen(seenMu_);
        return fn(std::as_const(D_));
    }

    template <class F>
    auto Seen(F&& fn) {
        OneLevel once;
        std::shared_lock lock(mu_);
        std::unique_lock seen(seenMu_);
        ++version_;  // also when fn throws: what it changed is in memory
        SeenState s{D_.Settings, D_.Users, D_.Devices, D_.Sessions};
        return fn(s);
    }

    template <class F>
    auto Touch(F&& fn) {
        OneLevel once;
        std::unique_lock lock(mu_);
        ++version_;
        return fn(D_);
    }

    template <class F>
    void Do(F&& fn) {
        uint64_t v;
        {
            OneLevel once;
            std::unique_lock lock(mu_);
            v = ++version_;
            fn(D_);
        }
        commit(v);
    }

    // Like Do, but answers what the operation returns.
    template <class F>
    auto DoResult(F&& fn) {
        uint64_t v;
        auto result = [&] {
            OneLevel once;
            std::unique_lock lock(mu_);
            v = ++version_;
            return fn(D_);
        }();
        commit(v);
        return result;
    }

    // Saves the state when a Touch (or a failed save) left it newer than the
    // file; returns once that save was made. For an orderly stop or restart.
    void flush();

    // Runs `fn` under the store's lock, after any save in flight has landed,
    // and freezes the store when it answers true: from then on nothing is
    // saved for the rest of the process, so no older snapshot can land after
    // a restored file that `fn` wrote directly.
    bool writeAndFreeze(const std::function<bool(Data&)>& fn);
    void freeze();
    bool frozen();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path dataDir() const { return path_.parent_path(); }

private:
    // Returns once a save of a version ≥ `v` was attempted: as the single
    // writer, or by waiting for the one at work.
    // With `untilWritten`, a failed save does not count.
    void commit(uint64_t v, bool untilWritten = false);
    struct Saved {
        uint64_t version = 0;  // the newest change the save covered
        bool ok = false;       // on disk
    };
    // Encodes the newest state under the shared lock and writes it. Takes
    // fileMu_; nothing is written once frozen or without a path.
    Saved save();

    const std::filesystem::path path_;

    // Stops (in builds with assertions) an operation that calls the store
    // again: with writer-first locks that deadlocks once a writer waits
    // between the two.
    struct OneLevel {
        OneLevel() {
            assert(depth() == 0 && "a store operation called the store");
            ++depth();
        }
        ~OneLevel() { --depth(); }
        static int& depth() {
            thread_local int d = 0;
            return d;
        }
    };

    // Lock order: fileMu_ → mu_ → seenMu_; saveMu_ is never held with
    // another one. A waiting writer (a Do, a Seen) keeps new readers out: with
    // readers let past, a steady stream of overlapping reads (64 clients
    // listing a library) held watch positions and logins back for seconds.
    // A read may now wait for one encode of the state by the saver.
    WriterFirstMutex mu_;
    WriterFirstMutex seenMu_;
    Data D_;                         // guarded by mu_; its SeenState parts also by seenMu_
    std::atomic<uint64_t> version_{0};  // counts changes; bumped under mu_

    std::mutex fileMu_;        // one file write at a time, and the freeze
    bool frozen_ = false;      // guarded by fileMu_ (and mu_ when set); never cleared
    bool saveFailing_ = false; // guarded by fileMu_: a failure streak is logged once
    std::string saveBuf_;      // guarded by fileMu_: the encoded text, its capacity reused

    std::mutex saveMu_;
    std::condition_variable saved_;
    bool writing_ = false;   // guarded by saveMu_: a writer is at work
    uint64_t attempted_ = 0; // guarded by saveMu_: newest version a save was attempted for
    uint64_t written_ = 0;   // guarded by saveMu_: newest version on disk
};

// Applies the repairs every opening makes (user UUIDs, MaxParallel, paddings).
void repairData(Data& d);

}  // namespace kvl
