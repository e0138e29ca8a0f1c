/*
 * Opens, saves and freezes the persisted state in data.json. open reads and decodes the file,
 * falls back to a recovery copy when it is damaged, renames the damaged file aside and applies the
 * start-up repairs. Do callers reach commit, which lets one thread at a time run save while the
 * others wait for a save that covers their version. save encodes the newest state under the shared
 * lock and writes it outside that lock. freeze and writeAndFreeze stop all later saves.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "log.h"

namespace kvl {

namespace fs = std::filesystem;

namespace {

// The fields of Data up to and including "devices" hold everything a Seen
// operation may change.
constexpr size_t kSeenFields = 5;
// The static_asserts pin the field order, so the split at kSeenFields really covers settings
// through devices; reordering Data's fields fails to compile instead of encoding Seen fields
// without seenMu_.
constexpr size_t kDataFields = std::tuple_size_v<std::decay_t<decltype(Fields<Data>::list)>>;
static_assert(std::string_view(std::get<0>(Fields<Data>::list).key) == "settings");
static_assert(std::string_view(std::get<1>(Fields<Data>::list).key) == "users");
static_assert(std::string_view(std::get<kSeenFields - 1>(Fields<Data>::list).key) == "devices");

std::string damagedSuffix() {
    auto p = Time::now().parts();
    return fmt::format(".beschaedigt-{:04}{:02}{:02}-{:02}{:02}{:02}", p.year, p.month, p.day, p.hour, p.minute,
                       p.second);
}

}  // namespace

Store::Store(fs::path path, Data d) : path_(std::move(path)), D_(std::move(d)) {}

std::expected<std::unique_ptr<Store>, std::string> Store::open(const fs::path& dataDir, const RecoverySource& recover) {
    if (auto r = makeFolders(dataDir, 0755); !r) return std::unexpected(r.error());
    fs::path path = dataDir / "data.json";
    Data d;
    std::string recoveredFrom;

    auto text = readFile(path);
    // A missing file means a fresh state with defaults; any other read error fails, so an
    // unreadable file never turns into an empty state.
    if (!text && text.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(fmt::format("{}: {}", path.string(), text.error().message()));
    if (text) {
        if (auto r = decode(*text, d); !r) {
            std::string firstError = fmt::format("{}: {}", path.string(), r.error());
            auto copy = recover ? recover(path) : std::nullopt;
            // On every failure path the caller sees the error of the original file, not the
            // copy's.
            if (!copy) return std::unexpected(firstError);
            // Reset because the failed decode may have left d partly filled.
            d = Data{};
            if (!decode(copy->bytes, d)) return std::unexpected(firstError);
            // Without the damaged file set aside, the first save would
            // overwrite the only copy of it.
            fs::path damaged = path;
            damaged += damagedSuffix();
            if (::rename(path.c_str(), damaged.c_str()) != 0)
                return std::unexpected(firstError + "; " + sysError("rename", path, errno));
            recoveredFrom = copy->path.filename().string();
        }
    }

    // Repairs run on fresh, read and recovered states alike; they stay in memory until the first
    // Do saves.
    repairData(d);
    if (!recoveredFrom.empty()) logf("data.json war beschädigt – Sicherung {} geladen", recoveredFrom);
    return std::make_unique<Store>(std::move(path), std::move(d));
}

// Example: Do A takes version 5 and Do B takes 6, and A becomes the writer; save encodes the
// newest state, version 6, so B finds attempted_ at 6 and returns without a second write.
void Store::commit(uint64_t v, bool untilWritten) {
    std::unique_lock lk(saveMu_);
    for (;;) {
        if ((untilWritten ? written_ : attempted_) >= v) return;
        if (!writing_) break;
        saved_.wait(lk);
    }
    writing_ = true;
    lk.unlock();
    Saved r;
    // If save throws, r keeps version 0 and ok false, so the max calls leave both counters as they
    // were, while writing_ is still cleared and the waiters woken.
    try {
        r = save();
    } catch (const std::exception& e) {
        logf("Speichern fehlgeschlagen: {}", e.what());
    }
    lk.lock();
    writing_ = false;
    attempted_ = std::max(attempted_, r.version);
    if (r.ok) written_ = std::max(written_, r.version);
    saved_.notify_all();
}

Store::Saved Store::save() {
    // fileMu_ comes first in the lock order, which is what lets freeze and writeAndFreeze wait out
    // a save in flight.
    std::lock_guard file(fileMu_);
    uint64_t v;
    {
        std::shared_lock lock(mu_);
        v = version_;
        // Without a path the save counts as written, so flush returns at once; when frozen it
        // counts as attempted but not written.
        if (frozen_ || path_.empty()) return {v, !frozen_};
        // Encoded whole under the lock, written after it: readers never wait
        // for the disk, and the file is one consistent snapshot.
        JsonWriter w(JsonStyle::file(), std::move(saveBuf_));
        w.beginObject();
        {
            std::shared_lock seen(seenMu_);
            writeFieldRange<0, kSeenFields>(w, D_);
        }
        writeFieldRange<kSeenFields, kDataFields>(w, D_);
        w.endObject();
        saveBuf_ = w.take();
    }
    auto r = writeFileAtomic(path_, saveBuf_, 0600);
    if (r) {
        saveFailing_ = false;
    } else if (!saveFailing_) {
        saveFailing_ = true;
        logf("Speichern fehlgeschlagen: {}", r.error());
    }
    return {v, r.has_value()};
}

void Store::flush() {
    uint64_t v;
    {
        std::shared_lock lock(mu_);
        v = version_;
    }
    // untilWritten makes an earlier failed save for this version not count, so a flush retries it;
    // on a fresh store version_ and written_ are both 0 and nothing is written.
    commit(v, /*untilWritten=*/true);
}

void Store::freeze() {
    std::lock_guard file(fileMu_);
    frozen_ = true;
}

bool Store::writeAndFreeze(const std::function<bool(Data&)>& fn) {
    // After the save in flight: it lands before the restored file, never after.
    std::lock_guard file(fileMu_);
    // The exclusive lock keeps Do, Touch and Seen out while fn writes the file, so no change slips
    // in between.
    std::unique_lock lock(mu_);
    bool ok = fn(D_);
    if (ok) frozen_ = true;
    return ok;
}

bool Store::frozen() {
    std::lock_guard file(fileMu_);
    return frozen_;
}

void repairData(Data& d) {
    for (auto& u : d.Users)
        if (u.UserID.empty()) u.UserID = uuidV4();
    if (d.Settings.MaxParallel == 0) d.Settings.MaxParallel = 1;
    // PadSet tells an explicit 0/0 apart from an unset pair: {} gets 120 and 600, while zeros with
    // PadSet stay 0 and 0, and a single nonzero pad keeps both values as given.
    if (d.Settings.PadBefore == 0 && d.Settings.PadAfter == 0 && !d.Settings.PadSet) {
        d.Settings.PadBefore = 120;
        d.Settings.PadAfter = 600;
    }
}

}  // namespace kvl
