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

constexpr size_t kSavePiece = 1 << 20;

std::string damagedSuffix() {
    auto p = Time::now().parts();
    return fmt::format(".beschaedigt-{:04}{:02}{:02}-{:02}{:02}{:02}", p.year, p.month, p.day, p.hour, p.minute,
                       p.second);
}

}  // namespace

Store::Store(fs::path path, Data d) : path_(std::move(path)), D_(std::move(d)) {}

std::expected<std::unique_ptr<Store>, std::string> Store::open(const fs::path& dataDir) {
    if (auto r = makeFolders(dataDir, 0755); !r) return std::unexpected(r.error());
    fs::path path = dataDir / "data.json";
    Data d;
    std::string recoveredFrom;

    auto text = readFile(path);
    if (!text && text.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(fmt::format("{}: {}", path.string(), text.error().message()));
    if (text) {
        if (auto r = decode(*text, d); !r) {
            std::string firstError = fmt::format("{}: {}", path.string(), r.error());
            fs::path backup = latestBackup(dataDir);
            if (backup.empty()) return std::unexpected(firstError);
            auto backupText = readFile(backup);
            if (!backupText) return std::unexpected(firstError);
            d = Data{};
            if (!decode(*backupText, d)) return std::unexpected(firstError);
            // Without the damaged file set aside, the first save would
            // overwrite the only copy of it.
            fs::path damaged = path;
            damaged += damagedSuffix();
            if (::rename(path.c_str(), damaged.c_str()) != 0)
                return std::unexpected(firstError + "; " + sysError("rename", path, errno));
            recoveredFrom = backup.filename().string();
        }
    }

    repairData(d);
    if (!recoveredFrom.empty()) logf("data.json war beschädigt – Sicherung {} geladen", recoveredFrom);
    return std::make_unique<Store>(std::move(path), std::move(d));
}

void Store::save() {
    if (frozen_ || path_.empty()) return;
    auto r = [&]() -> std::expected<void, std::string> {
        auto file = AtomicFile::create(path_, 0600);
        if (!file) return std::unexpected(file.error());
        // Written in pieces while encoding: only one piece of the text is
        // ever in memory, and its buffer is kept for the next save.
        JsonWriter w(JsonStyle::file(), std::move(saveBuf_));
        w.streamTo([&](std::string_view piece) { return file->write(piece).has_value(); }, kSavePiece);
        writeValue(w, D_);
        w.flush();
        saveBuf_ = w.take();
        return file->commit();
    }();
    if (r) {
        saveFailing_ = false;
    } else if (!saveFailing_) {
        saveFailing_ = true;
        logf("Speichern fehlgeschlagen: {}", r.error());
    }
}

void Store::freeze() {
    std::lock_guard lock(mu_);
    frozen_ = true;
}

bool Store::writeAndFreeze(const std::function<bool(Data&)>& fn) {
    std::lock_guard lock(mu_);
    bool ok = fn(D_);
    if (ok) frozen_ = true;
    return ok;
}

bool Store::frozen() {
    std::lock_guard lock(mu_);
    return frozen_;
}

void repairData(Data& d) {
    for (auto& u : d.Users)
        if (u.UserID.empty()) u.UserID = uuidV4();
    if (d.Settings.MaxParallel == 0) d.Settings.MaxParallel = 1;
    if (d.Settings.PadBefore == 0 && d.Settings.PadAfter == 0 && !d.Settings.PadSet) {
        d.Settings.PadBefore = 120;
        d.Settings.PadAfter = 600;
    }
}

fs::path latestBackup(const fs::path& dataDir) {
    std::vector<std::string> names;
    fs::path dir = dataDir / "Sicherungen";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() >= 10 && name.starts_with("data-") && name.ends_with(".json")) names.push_back(name);
    }
    // The names carry the date, so name order is date order.
    std::sort(names.rbegin(), names.rend());
    for (const auto& name : names) {
        auto text = readFile(dir / name);
        if (!text) continue;
        boost::json::monotonic_resource arena;
        if (parseJson(*text, false, &arena)) return dir / name;
    }
    return {};
}

}  // namespace kvl
