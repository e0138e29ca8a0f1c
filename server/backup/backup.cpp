#include "backup/backup.h"

#include <fmt/format.h>

#include <system_error>
#include <unordered_map>

#include "core/caller.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/random.h"
#include "http/lenient_body.h"
#include "network/cert.h"

namespace kvl {

namespace {

struct ApplyBody {
    std::string username;
    std::string password;
};

}  // namespace

template <> struct Fields<ApplyBody> {
    static constexpr auto list =
        std::make_tuple(field("username", &ApplyBody::username), field("password", &ApplyBody::password));
};

namespace backup {

namespace fs = std::filesystem;

namespace {

constexpr auto kLoopPeriod = std::chrono::hours(6);
constexpr const char* kUploadAgain = "Bitte die Sicherung erneut hochladen";
constexpr const char* kWrongLogin = "Benutzername oder Passwort falsch";
constexpr const char* kNotSaved = "Konnte nicht gespeichert werden: ";
// The wizard takes an upload from this step of its restore path on.
constexpr int64_t kWizardUploadStep = 4;

}  // namespace

// ---- the held upload ----

void HeldUpload::hold(KvlBackup backup) {
    auto held = std::make_shared<const KvlBackup>(std::move(backup));
    std::lock_guard lock(mu_);
    held_ = std::move(held);
    failures_ = 0;
}

void HeldUpload::clear() {
    std::shared_ptr<const KvlBackup> old;  // freed outside the lock
    std::lock_guard lock(mu_);
    old = std::move(held_);
    failures_ = 0;
}

bool HeldUpload::empty() {
    std::lock_guard lock(mu_);
    return !held_;
}

// ---- relinking ----

size_t relinkRecordings(Data& d, const fs::path& recordDir) {
    auto missing = [](const Recording& r) {
        std::error_code ec;
        return (r.Status == RecordingStatus::Done || r.Status == RecordingStatus::Partial) && !r.File.empty() && !fs::exists(r.File, ec);
    };
    if (std::none_of(d.Recordings.begin(), d.Recordings.end(), missing)) return 0;

    // Only what is needed: the table is built when a file is missing.
    std::unordered_map<std::string, std::string> byName;
    if (!recordDir.empty()) {
        std::error_code ec;
        fs::recursive_directory_iterator it(recordDir, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code fileEc;
            if (it->is_regular_file(fileEc)) byName[it->path().filename().string()] = it->path().string();
        }
    }
    size_t dropped = eraseIf(d.Recordings, [&](Recording& r) {
        if (!missing(r)) return false;
        auto found = byName.find(fs::path(r.File).filename().string());
        if (found == byName.end()) return true;
        r.File = found->second;
        return false;
    });
    return dropped;
}

// ---- the area ----

Area::Area(Store& store, RestartQueue& restarts, Tasks& taskRunner, HeldUpload& upload, admin::Area& wizard,
           Options opts)
    : daily(store), st(store), restart(restarts), tasks(taskRunner), held(upload), setup(wizard),
      options(std::move(opts)) {}

void Area::startLoop() {
    tasks.loop("Tägliche Sicherung", [this](std::stop_token stop) {
        do {
            daily.makeBackup();
        } while (tasks.sleepFor(stop, kLoopPeriod));
    });
}

std::expected<void, std::string> Area::replaceState(const std::string& stateText, const fs::path& staged) {
    const fs::path dataDir = st.dataDir();
    std::string error;
    bool written = st.writeAndFreeze([&](Data&) {
        auto w = writeFileAtomic(st.path(), stateText, 0600);
        if (!w) {
            error = w.error();
            return false;
        }
        return true;
    });
    if (!written) return std::unexpected(error);
    // The state is in place: the files follow. A failure here leaves the
    // file of the running server, which the restored state can live with.
    if (!staged.empty()) {
        std::error_code ec;
        for (const char* name : {kCertFile, kKeyFile})
            if (fs::exists(staged / name, ec)) fs::rename(staged / name, dataDir / name, ec);
        fs::path photos = staged / kPhotoFolder, photoDir = dataDir / kPhotoFolder;
        if (fs::exists(photos, ec) && makeFolders(photoDir, 0700)) {
            for (fs::directory_iterator it(photos, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code moveEc;
                fs::rename(it->path(), photoDir / it->path().filename(), moveEc);
            }
        }
    }
    return {};
}

std::expected<void, std::string> Area::applyKvlBackup(const KvlBackup& backup, const std::string& who) {
    if (st.Read([](const Data& d) { return d.Settings.SetupDone; })) {
        daily.makeBackup();
        // Without the copy the state about to be replaced would be lost.
        if (auto copy = daily.writePreRestoreCopy(); !copy) return std::unexpected(copy.error());
    }

    Data d = backup.data;
    size_t dropped = relinkRecordings(d, d.Settings.RecordDir);
    for (auto& u : d.Users)
        if (u.UserID.empty()) u.UserID = uuidV4();
    for (auto& dev : d.Devices) dev.Pending = false;
    d.PairRequests.clear();
    std::string stateText = encode(d, JsonStyle::file());

    // Certificate and pictures wait beside the data folder's files until the
    // state is written, so that a failed restore leaves them as they were.
    const fs::path dataDir = st.dataDir();
    fs::path staged = dataDir / (".wiederherstellung-" + randHex(6));
    bool haveStage = static_cast<bool>(makeFolders(staged, 0700));
    if (haveStage) {
        for (const auto& [name, bytes] : backup.entries) {
            if (name == kStateEntry) continue;
            fs::path target = staged / name;  // the names were checked: one level at most
            if (name.starts_with(std::string(kPhotoFolder) + "/") && !makeFolders(staged / kPhotoFolder, 0700))
                continue;
            (void)writeFileAtomic(target, bytes, 0600);
        }
    }
    auto replaced = replaceState(stateText, haveStage ? staged : fs::path());
    std::error_code ec;
    if (haveStage) fs::remove_all(staged, ec);
    if (!replaced) return replaced;

    setup.removeDraft();
    held.clear();
    logf("{} hat eine Sicherung (.kvlbackup) wiederhergestellt{} – Server startet neu", who,
         dropped > 0 ? fmt::format(" · {} Aufnahme(n) ohne Videodatei entfernt", dropped) : std::string());
    restart.requestAfter(options.restartDelay);
    return {};
}

namespace {

void answerOK(Response& res) { writeJSON(res, 200, boost::json::value(boost::json::object{{"ok", true}})); }

void handleList(Area& area, Request&, Response& res, const Caller&) {
    fs::path dir = backupDir(area.st.path());
    boost::json::array days;
    for (auto& day : backupDays(dir)) days.emplace_back(day);
    boost::json::object out;
    out["days"] = std::move(days);
    out["folder"] = dir.string();
    writeJSON(res, 200, boost::json::value(std::move(out)));
}

void handleDownload(Area& area, Request&, Response& res, const Caller& caller) {
    auto p = Time::now().parts();
    res.setHeader("Content-Type", "application/json");
    res.setHeader("Content-Disposition",
                  fmt::format("attachment; filename=\"Kavolin-Sicherung-{:04}-{:02}-{:02}.json\"", p.year, p.month, p.day));
    res.setHeader("Cache-Control", "no-store");
    res.send(200, mustJSON(area.st));
    logf("{} hat eine Sicherung heruntergeladen", caller.name());
}

void handleRestoreState(Area& area, Request& req, Response& res, const Caller& caller) {
    auto body = req.readBody(kMaxStateRestoreBytes);
    Data d;
    if (!body || !decode(body->bytes, d) || !d.Settings.SetupDone || d.Users.empty())
        return fail(res, 400, kNotValid);
    area.daily.makeBackup();
    if (auto copy = area.daily.writePreRestoreCopy(); !copy) return fail(res, 500, kNotSaved + copy.error());
    if (auto replaced = area.replaceStateForRestore(body->bytes); !replaced)
        return fail(res, 500, kNotSaved + replaced.error());
    logf("{} hat eine Sicherung wiederhergestellt – Server startet neu", caller.name());
    answerOK(res);
    area.restart.requestAfter(area.options.restartDelay);
}

void handleExport(Area& area, Request&, Response& res, const Caller& caller) {
    res.setHeader("Content-Type", "application/zip");
    res.setHeader("Content-Disposition", "attachment; filename=\"" + exportName(Time::now()) + "\"");
    res.setHeader("Cache-Control", "no-store");
    if (!res.beginStream(200, std::nullopt)) return;
    ZipWriter zip([&res](std::string_view bytes) { return res.write(bytes); });
    // A client that went away ends the download without a word.
    if (writeKvlBackup(area.st, zip))
        logf("{} hat eine vollständige Sicherung (.kvlbackup) heruntergeladen", caller.name());
}

void handleUpload(Area& area, Request& req, Response& res, const Caller& caller) {
    auto backup = readKvlBackup(req);
    if (!backup) return fail(res, 400, backup.error());
    bool same = sameAdmin(backup->data, caller);
    area.held.hold(std::move(*backup));
    writeJSON(res, 200, boost::json::value(boost::json::object{{"ok", true}, {"sameAdmin", same}}));
}

// Answers the outcome of a login against the held upload; applies it when
// accepted.
void finishApply(Area& area, Response& res, const HeldUpload::Outcome& outcome, const std::string& who) {
    switch (outcome.check) {
    case HeldUpload::Check::Empty:
        return fail(res, 400, kUploadAgain);
    case HeldUpload::Check::Refused:
    case HeldUpload::Check::Dropped:
        return fail(res, 403, kWrongLogin);
    case HeldUpload::Check::Accepted:
        break;
    }
    if (auto applied = area.applyKvlBackup(*outcome.backup, who); !applied)
        return fail(res, 500, kNotSaved + applied.error());
    answerOK(res);
}

// The administrators' apply: a body that does not decode is refused before
// it counts as a login; no body at all stands for no name and password (the
// backup's own administrator needs none).
bool readApplyBody(Request& req, Response& res, ApplyBody& body) {
    auto raw = req.readBody(kMaxJSONBody);
    if (!raw || raw->truncated || (!raw->bytes.empty() && !decode(raw->bytes, body, /*firstOnly=*/true))) {
        fail(res, 400, kBadInput);
        return false;
    }
    return true;
}

void handleApply(Area& area, Request& req, Response& res, const Caller& caller) {
    ApplyBody body;
    if (!readApplyBody(req, res, body)) return;
    auto outcome = area.held.check([&](const Data& backup) {
        return sameAdmin(backup, caller) ||
               backupAdminOK(backup, body.username, body.password, area.options.passwordIterations);
    });
    finishApply(area, res, outcome, caller.name());
}

void handleWizardUpload(Area& area, Request& req, Response& res) {
    auto step = area.setup.restoreStep();
    if (!step || *step < kWizardUploadStep) return fail(res, 403, kNotNow);
    auto backup = readKvlBackup(req);
    if (!backup) return fail(res, 400, backup.error());
    area.held.hold(std::move(*backup));
    answerOK(res);
}

void handleWizardApply(Area& area, Request& req, Response& res) {
    if (!area.setup.restoreStep()) return fail(res, 403, kNotNow);
    // A body that does not decode is a login without name and password.
    ApplyBody body;
    if (!readJSONLenient(req, res, body)) return;
    auto outcome = area.held.check([&](const Data& backup) {
        return backupAdminOK(backup, body.username, body.password, area.options.passwordIterations);
    });
    finishApply(area, res, outcome, "Einrichtung");
}

}  // namespace

std::expected<void, std::string> Area::replaceStateForRestore(const std::string& stateText) {
    return replaceState(stateText, {});
}

void Area::registerRoutes(Router& router) {
    auto on = handlersOf(*this);
    router.handle("GET", "/api/backups", Access::Admin, on(handleList));
    router.handle("GET", "/api/backup", Access::Admin, on(handleDownload));
    router.handle("POST", "/api/restore", Access::Admin, on(handleRestoreState));
    router.handle("GET", "/api/backup/export", Access::Admin, on(handleExport));
    router.handle("POST", "/api/backup/upload", Access::Admin, on(handleUpload));
    router.handle("POST", "/api/backup/apply", Access::Admin, on(handleApply));
    router.handle("POST", "/api/setup/restore/upload", on(handleWizardUpload)).refuseForeignPages();
    router.handle("POST", "/api/setup/restore/apply", on(handleWizardApply)).refuseForeignPages().bodyLimit(kSmallBody);
}

}  // namespace backup
}  // namespace kvl
