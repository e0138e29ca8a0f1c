/*
 * Checks a release feed for newer versions and installs them. An Updater keeps the latest release,
 * state, error text and download progress under one mutex, and its routes read the status, trigger
 * a check or request an install. requestInstall decides under the lock whether to install at once
 * or wait for live recordings, then hands installUpdate to a task. installUpdate downloads the
 * archive, proves it with genuineArchive, unpacks it and passes a SwapPlan to the platform before
 * stopping everything and ending the process. Free helpers compare dotted versions, find the
 * enclosing .app bundle and stream a download to disk within size limits.
 */
#include "maintenance/update.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/caller.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/server.h"
#include "core/text.h"
#include "http/http_client.h"
#include "maintenance/digest.h"

#ifndef KVL_UPDATE_PUBKEY
// Build-time defaults, which loadUpdateSettings lets environment variables override.
#define KVL_UPDATE_PUBKEY ""
#endif
#ifndef KVL_UPDATE_FEED
#define KVL_UPDATE_FEED ""
#endif

namespace kvl::maintenance {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kCheckTimeout = 15s;
constexpr size_t kInstallBodyMax = 1024;

constexpr const char* kUnreachable = "Update-Dienst nicht erreichbar";
constexpr const char* kNotGenuine = "Das Update-Paket ist nicht echt oder beschädigt – nicht installiert.";

// Filled from the install request; only the value "now" installs at once, and any other value or
// none waits for recordings.
struct InstallBody {
    std::string mode;
};

// Empty, non-digit or longer than 18 characters gives 0. Eighteen nines stay below the int64_t
// maximum, so the sum cannot overflow.
int64_t versionPart(std::string_view p) {
    if (p.empty() || p.size() > 18) return 0;
    int64_t v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Splits on every dot and keeps empty pieces: "1..2" gives "1", "", "2", and "" gives one empty
// piece.
std::vector<std::string_view> splitDots(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

bool httpsURL(std::string_view url) {
    return url.size() > 8 && equalFold(url.substr(0, 8), "https://");
}

// Closes the descriptor when download returns, on error paths as well as on success.
struct FdClose {
    int fd;
    ~FdClose() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace
}  // namespace kvl::maintenance

namespace kvl {
// Maps the JSON key "mode" to InstallBody::mode for decode.
template <>
struct Fields<maintenance::InstallBody> {
    static constexpr auto list = std::make_tuple(field("mode", &maintenance::InstallBody::mode));
};
}  // namespace kvl

namespace kvl::maintenance {

// A set feed variable wins even when empty, which selects the cloud call. The key variable
// overrides only when non-empty.
UpdateSettings loadUpdateSettings() {
    UpdateSettings s;
    const char* feed = std::getenv("KVL_UPDATE_FEED");
    s.feedURL = feed ? feed : KVL_UPDATE_FEED;
    const char* key = std::getenv("KVL_UPDATE_PUBKEY");
    s.publicKey = key && *key ? key : KVL_UPDATE_PUBKEY;
    return s;
}

bool newerVersion(std::string_view a, std::string_view b) {
    auto pa = splitDots(a), pb = splitDots(b);
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        int64_t x = i < pa.size() ? versionPart(pa[i]) : 0;
        int64_t y = i < pb.size() ? versionPart(pb[i]) : 0;
        if (x != y) return x > y;
    }
    return false;
}

// Walks up three levels from the resolved path: /A/X.app/Contents/Resources/kavolind gives
// /A/X.app. A path that cannot be resolved gives none, and the bundle name must be longer than
// ".app" alone.
std::optional<fs::path> appBundle(const fs::path& executable) {
    if (executable.empty()) return std::nullopt;
    std::error_code ec;
    fs::path real = fs::canonical(executable, ec);
    if (ec) return std::nullopt;
    fs::path resources = real.parent_path();
    fs::path contents = resources.parent_path();
    fs::path bundle = contents.parent_path();
    if (resources.filename() != "Resources" || contents.filename() != "Contents") return std::nullopt;
    if (bundle.filename().string().size() <= 4 || !bundle.filename().string().ends_with(".app")) return std::nullopt;
    return bundle;
}

// The hash is compared first, so a damaged download fails before any Base64 decoding. The
// signature is checked over the 32 raw digest bytes, not the hex text or the file.
bool genuineArchive(const fs::path& archive, std::string_view sha256Hex, std::string_view signatureB64,
                    std::string_view publicKeyB64) {
    auto digest = sha256File(archive);
    if (!digest) return false;
    if (!equalFold(hexOf(*digest), sha256Hex)) return false;
    auto sig = decodeBase64(signatureB64);
    auto key = decodeBase64(publicKeyB64);
    if (!sig || !key) return false;
    return ed25519Verify(*key, std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()), *sig);
}

std::expected<void, std::string> download(const std::string& url, const fs::path& path, const DownloadLimits& limits,
                                          const std::function<void(const DownloadProgress&)>& progress,
                                          std::stop_token stop) {
    // The scheme check is skipped only when the limits allow any scheme, which the Updater sets
    // whenever a feed URL is configured.
    if (!limits.anyScheme && !httpsURL(url)) return std::unexpected("nur HTTPS");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(sysError("open", path, errno));
    FdClose closer{fd};

    DownloadProgress seen;
    std::string writeError;
    bool tooBig = false;
    HttpRequestOptions opt;
    opt.url = url;
    opt.timeout = limits.timeout;
    // The transfer cap sits one byte above the limit, and the sink below does the exact check
    // against maxBytes.
    opt.maxBytes = limits.maxBytes + 1;
    opt.stop = std::move(stop);
    // Any status other than 200 stops the transfer before a byte is written. A Content-Length that
    // is not a plain decimal leaves total at 0, and a declared size over the limit stops the
    // transfer early.
    opt.onHead = [&](int status, const Headers& h) {
        if (status != 200) return false;
        const std::string len = h.get("Content-Length");
        if (!len.empty()) {
            char* end = nullptr;
            unsigned long long n = std::strtoull(len.c_str(), &end, 10);
            if (end && *end == '\0') seen.total = n;
        }
        if (seen.total > limits.maxBytes) {
            tooBig = true;
            return false;
        }
        return true;
    };
    opt.sink = [&](std::string_view chunk) {
        // Checked before writing, so the file never holds more than maxBytes.
        if (seen.received + chunk.size() > limits.maxBytes) {
            tooBig = true;
            return false;
        }
        while (!chunk.empty()) {
            ssize_t n = ::write(fd, chunk.data(), chunk.size());
            // A write interrupted by a signal is retried, and a short write loops on the rest of
            // the chunk. received counts only the bytes actually written.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                writeError = sysError("write", path, errno);
                return false;
            }
            chunk.remove_prefix(size_t(n));
            seen.received += uint64_t(n);
        }
        // Progress is reported once per chunk, after the whole chunk is written.
        if (progress) progress(seen);
        return true;
    };
    auto res = httpRequest(opt);
    // The flags set in the callbacks explain an aborted transfer, so they are checked before the
    // status and the body error.
    if (!res) return std::unexpected(res.error().message);
    if (tooBig || res->truncated) return std::unexpected("Datei zu groß");
    if (res->status != 200) return std::unexpected(fmt::format("HTTP {}", res->status));
    if (!writeError.empty()) return std::unexpected(writeError);
    if (res->bodyError) return std::unexpected(res->bodyError->message);
    // Data is flushed to disk before success is reported.
    if (::fsync(fd) != 0) return std::unexpected(sysError("fsync", path, errno));
    return {};
}

const char* updateStateWord(UpdateState s) {
    switch (s) {
        case UpdateState::idle: return "idle";
        case UpdateState::waiting: return "waiting";
        case UpdateState::downloading: return "downloading";
        case UpdateState::installing: return "installing";
        case UpdateState::error: return "error";
    }
    // Reached only for a value outside the listed enumerators.
    return "idle";
}

Updater::Updater(Store& st, Tasks& tasks, UpdateRecordings& recordings, admin::Advertisement* advertisement,
                 UpdatePlatform& platform, CloudSettings cloud, UpdateSettings settings, fs::path executable,
                 UpdaterOptions options)
    : st_(st), tasks_(tasks), recordings_(recordings), advertisement_(advertisement), platform_(platform),
      cloud_(std::move(cloud)), settings_(std::move(settings)), bundle_(appBundle(executable)),
      options_([&] {
          UpdaterOptions o = std::move(options);
          // settings_ is declared before options_, so it is already set here. A feed override
          // allows plain http archive URLs whatever options were passed.
          if (!settings_.feedURL.empty()) o.download.anyScheme = true;
          return o;
      }()) {}

std::expected<void, std::string> Updater::checkUpdate(std::stop_token stop) {
    std::expected<std::optional<ReleaseInfo>, CloudFailure> got;
    // With no feed URL, the cloud's release call is used. Otherwise a plain GET is made, and a
    // transport or body failure becomes a Transport failure with status 0.
    if (settings_.feedURL.empty()) {
        got = requestLatestRelease(cloud_, stop);
    } else {
        auto res = httpGet(settings_.feedURL, kCheckTimeout, kUpdateFeedMaxBytes, stop);
        if (!res || res->bodyError) got = std::unexpected(CloudFailure{CloudFailureKind::Transport, 0, ""});
        else got = decodeUpdateFeed(*res);
    }
    if (!got) {
        if (got.error().unreached()) return std::unexpected(kUnreachable);
        return std::unexpected(fmt::format("Update-Dienst antwortet nicht richtig ({})", got.error().status));
    }
    bool announce = false;
    std::string version;
    {
        std::lock_guard lock(mu_);
        latest_ = std::move(*got);
        checked_ = Time::now();
        if (latest_ && newerVersion(latest_->version, kVersion)) {
            announce = true;
            version = latest_->version;
        }
    }
    if (announce) logf("Update verfügbar: Version {}", version);
    return {};
}

void Updater::updateLoop(std::stop_token stop) {
    // Each sleep returns false once stop is requested, ending the loop. A failed check is ignored
    // and retried at the next interval.
    if (!tasks_.sleepFor(stop, options_.firstCheck)) return;
    for (;;) {
        (void)checkUpdate(stop);
        if (!tasks_.sleepFor(stop, options_.checkEvery)) return;
    }
}

UpdateState Updater::state() {
    std::lock_guard lock(mu_);
    return state_;
}

std::string Updater::status() {
    std::lock_guard lock(mu_);
    return statusLocked();
}

// The caller holds mu_. Titles follow the order of the live ids, and an id with no stored
// recording adds no title. available, date, latest and notes appear only when a newer release is
// known.
std::string Updater::statusLocked() {
    // Update mutex → recorder → store, the one order these are taken in.
    std::vector<std::string> ids = recordings_.liveIds();
    std::vector<std::string> titles = st_.Read([&](const Data& d) {
        std::vector<std::string> out;
        for (const auto& id : ids)
            for (const auto& r : d.Recordings)
                if (r.ID == id) out.push_back(r.Title);
        return out;
    });
    const bool available = latest_ && newerVersion(latest_->version, kVersion);
    JsonWriter w;
    w.beginObject();
    if (available) {
        w.plainKey("available");
        w.boolean(true);
    }
    w.plainKey("checked");
    w.time(checked_);
    w.plainKey("current");
    w.string(kVersion);
    if (available) {
        w.plainKey("date");
        w.string(latest_->date);
    }
    w.plainKey("error");
    w.string(error_);
    w.plainKey("installable");
    w.boolean(bundle_.has_value());
    if (available) {
        w.plainKey("latest");
        w.string(latest_->version);
        w.plainKey("notes");
        w.string(latest_->notes);
    }
    if (state_ == UpdateState::downloading) {
        // Percent of the archive received, when its size is known.
        w.plainKey("progress");
        // Integer percent: 50 MiB received of 200 MiB gives 25, and an unknown total gives 0.
        w.integer(progress_.total ? int64_t(progress_.received * 100 / progress_.total) : 0);
    }
    w.plainKey("recording");
    writeValue(w, titles);
    w.plainKey("state");
    w.string(updateStateWord(state_));
    w.endObject();
    return w.take();
}

void Updater::setError(const std::string& message) {
    // Logged first: whoever sees the error state finds its line in the log.
    logf("Update fehlgeschlagen: {}", message);
    std::lock_guard lock(mu_);
    state_ = UpdateState::error;
    error_ = message;
}

Updater::InstallAnswer Updater::requestInstall(bool now, const std::string& callerName) {
    ReleaseInfo release;
    bool wait = false;
    std::vector<std::string> running;
    {
        std::lock_guard lock(mu_);
        // Status codes and messages go straight into the install route's answer.
        if (!latest_ || !newerVersion(latest_->version, kVersion)) return {400, "Kein Update verfügbar"};
        if (!bundle_) return {400, "Updates lassen sich nur in der installierten Mac-App einspielen"};
        if (state_ == UpdateState::downloading || state_ == UpdateState::installing)
            return {409, "Das Update wird bereits installiert"};
        release = *latest_;
        running = recordings_.liveIds();
        // Waits only when recordings are live and the caller did not ask for now.
        wait = !running.empty() && !now;
        // Decided and marked in one step: of two requests only one installs.
        state_ = wait ? UpdateState::waiting : UpdateState::downloading;
        error_.clear();
        progress_ = {};
    }
    if (wait) {
        logf("{}: Update auf {} wird nach der laufenden Aufnahme installiert", callerName, release.version);
        (void)tasks_.run("Update nach der Aufnahme", [this, release](std::stop_token stop) { installWhenIdle(stop, release); });
        return {};
    }
    if (!running.empty()) {
        // Recordings are stopped outside the lock. If any still shows as live, one settle pause
        // follows, and the install then starts regardless.
        for (const auto& id : running) recordings_.stop(id);
        if (!recordings_.liveIds().empty()) std::this_thread::sleep_for(options_.stopSettle);
        logf("{}: laufende Aufnahme für das Update beendet", callerName);
    }
    logf("{}: Update auf {} wird installiert", callerName, release.version);
    (void)tasks_.run("Update", [this, release](std::stop_token stop) { installUpdate(stop, release); });
    return {};
}

void Updater::installWhenIdle(std::stop_token stop, ReleaseInfo release) {
    for (;;) {
        // Polls until no recording is live. It leaves once stop is requested or the state is no
        // longer waiting, for example after a later "now" request started the install itself.
        if (!tasks_.sleepFor(stop, options_.idlePoll)) return;
        {
            std::lock_guard lock(mu_);
            if (state_ != UpdateState::waiting) return;
            if (!recordings_.liveIds().empty()) continue;
            state_ = UpdateState::downloading;
            error_.clear();
            progress_ = {};
        }
        installUpdate(stop, std::move(release));
        return;
    }
}

void Updater::installUpdate(std::stop_token stop, ReleaseInfo release) {
    // The state is `downloading` already: set by whoever started this.
    if (!bundle_) return setError("Updates lassen sich nur in der installierten Mac-App einspielen");
    // mkdtemp replaces the six X's in place, so the string's own buffer becomes the directory
    // name.
    std::string pattern = (options_.tempDir / "kvl-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return setError(std::strerror(errno));
    const fs::path tmp = pattern;
    const fs::path archive = tmp / "update.zip";

    auto got = download(release.url, archive, options_.download,
                        [this](const DownloadProgress& p) {
                            std::lock_guard lock(mu_);
                            progress_ = p;
                        },
                        stop);
    if (!got) return setError("Download: " + got.error());
    // The key comes from the settings, not from the release info, so the feed cannot supply the
    // key its archive is checked against.
    if (!genuineArchive(archive, release.sha256, release.signature, settings_.publicKey)) return setError(kNotGenuine);

    {
        std::lock_guard lock(mu_);
        // Set only after the archive is verified, so a failed download or check never shows as
        // installing.
        state_ = UpdateState::installing;
    }
    const fs::path unpacked = tmp / "neu";
    if (auto r = platform_.unpack(archive, unpacked); !r) return setError("Entpacken: " + r.error());
    const fs::path fresh = unpacked / bundle_->filename();
    std::error_code ec;
    // The unpacked bundle must carry the same folder name as the running one and contain the
    // server binary.
    if (!fs::is_regular_file(fresh / "Contents" / "Resources" / "kavolind", ec))
        return setError("Das Update-Paket ist unvollständig.");
    platform_.clearQuarantine(fresh);

    SwapPlan plan;
    plan.server = ::getpid();
    // A parent pid of 1 means the process was reparented to init and no launcher is left, which is
    // recorded as 0.
    plan.launcher = ::getppid() > 1 ? ::getppid() : 0;
    plan.bundle = *bundle_;
    plan.newBundle = fresh;
    plan.tempDir = tmp;
    plan.relaunch = platform_.relaunchCommand(*bundle_);
    if (auto r = platform_.startSwap(plan); !r) return setError(r.error());

    logf("Update auf {} wird eingespielt – der Server startet gleich neu", release.version);
    // The pause lets pending answers leave. Advertising and recordings then stop before the
    // launcher is ended and the process exits.
    std::this_thread::sleep_for(options_.beforeExit);
    if (advertisement_) advertisement_->stopAdvertise();
    recordings_.stopAll();
    platform_.endLauncher();
    if (options_.exitProcess) options_.exitProcess();
}

void Updater::registerRoutes(Router& router) {
    // All three routes need admin access and answer with the status JSON on success.
    router.handle("GET", "/api/update", Access::Admin, [this](Request&, Response& res, const Caller&) {
        writeJSONText(res, 200, status());
    });
    router.handle("POST", "/api/update/check", Access::Admin, [this](Request&, Response& res, const Caller&) {
        // A failed check answers 502 with the message from checkUpdate.
        if (auto r = checkUpdate(); !r) return fail(res, 502, r.error());
        writeJSONText(res, 200, status());
    });
    router.handle("POST", "/api/update/install", Access::Admin, [this](Request& req, Response& res, const Caller& c) {
        InstallBody body;
        // A body that cannot be read or decoded is ignored, which leaves mode empty and so means
        // waiting for recordings.
        if (auto raw = req.readBody(kInstallBodyMax)) (void)decode(raw->bytes, body, /*firstOnly=*/true);
        auto answer = requestInstall(body.mode == "now", c.name());
        if (answer.status != 200) return fail(res, answer.status, answer.error);
        writeJSONText(res, 200, status());
    });
}

}  // namespace kvl::maintenance
