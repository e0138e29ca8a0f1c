#pragma once
// The self-updater: a daily look for a newer release, and on an admin's
// request the download of its archive, the proof that it is genuine
// (SHA-256 digest and an Ed25519 signature by the release key over the 32
// digest bytes), unpacking, and the hand-over to a detached script that
// swaps the application bundle once this process and its launcher are gone.
//
// Installing needs an application bundle: the executable must lie in
// "<X>.app/Contents/Resources/". Elsewhere the updater still checks and
// shows releases, but refuses to install.
//
// Locks: the update mutex guards the state below. It may be held while the
// recordings are asked for (then the store is read for their titles), never
// the other way round, and never during a network request.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.h"
#include "core/store.h"
#include "core/tasks.h"
#include "core/time.h"
#include "http/frame.h"
#include "maintenance/cloud.h"
#include "maintenance/update_platform.h"
#include "recording/recorder.h"

namespace kvl::maintenance {

// The archive may hold at most 500 MiB.
inline constexpr uint64_t kMaxArchiveBytes = 524'288'000;

// Where releases come from and the key they are signed with: build settings
// with the environment overrides KVL_UPDATE_FEED and KVL_UPDATE_PUBKEY,
// read once at start.
struct UpdateSettings {
    std::string feedURL;    // when set, a plain GET here replaces the cloud's update call
    std::string publicKey;  // standard Base64 of the 32-byte Ed25519 public key
};
UpdateSettings loadUpdateSettings();

// "0.10" is newer than "0.9", "1" equals "1.0", "0.5.1" is newer than "0.5";
// a part that is no number counts as 0.
bool newerVersion(std::string_view a, std::string_view b);

// The ".app" folder holding `executable` in Contents/Resources (symbolic
// links resolved), or none.
std::optional<std::filesystem::path> appBundle(const std::filesystem::path& executable);

// True when the file's SHA-256 equals `sha256Hex` (any letter case) and
// `signatureB64` is a valid Ed25519 signature by `publicKeyB64` over the raw
// digest.
bool genuineArchive(const std::filesystem::path& archive, std::string_view sha256Hex, std::string_view signatureB64,
                    std::string_view publicKeyB64);

// What a download reports while it runs.
struct DownloadProgress {
    uint64_t received = 0;
    uint64_t total = 0;  // 0 when the server named no length
};

struct DownloadLimits {
    std::chrono::milliseconds timeout{600000};
    uint64_t maxBytes = kMaxArchiveBytes;
    bool anyScheme = false;  // true with a feed override: plain http allowed
};

// Fetches `url` into `path` (created or truncated). Errors: "nur HTTPS",
// "HTTP <status>", "Datei zu groß", a transfer or write error.
std::expected<void, std::string> download(const std::string& url, const std::filesystem::path& path,
                                          const DownloadLimits& limits,
                                          const std::function<void(const DownloadProgress&)>& progress,
                                          std::stop_token stop = {});

enum class UpdateState { idle, waiting, downloading, installing, error };
const char* updateStateWord(UpdateState s);

// What the updater asks of the recorder.
class UpdateRecordings {
public:
    virtual ~UpdateRecordings() = default;
    virtual std::vector<std::string> liveIds() = 0;
    virtual bool stop(const std::string& id) = 0;
    // Stops every recording for the restart (they resume from their files).
    virtual void stopAll() = 0;
};

// The recorder as the updater sees it.
class RecorderUpdates : public UpdateRecordings {
public:
    explicit RecorderUpdates(Recorder& recorder) : recorder_(recorder) {}
    std::vector<std::string> liveIds() override {
        std::vector<std::string> ids;
        for (const auto& l : recorder_.live()) ids.push_back(l.ID);
        return ids;
    }
    bool stop(const std::string& id) override { return recorder_.stop(id); }
    void stopAll() override { recorder_.stopAll(); }

private:
    Recorder& recorder_;
};

struct UpdaterOptions {
    std::chrono::milliseconds firstCheck{120000};
    std::chrono::milliseconds checkEvery{24 * 3600 * 1000};
    std::chrono::milliseconds idlePoll{10000};     // the wait task's rhythm
    std::chrono::milliseconds stopSettle{2000};    // after stopping recordings for "now"
    std::chrono::milliseconds beforeExit{1500};    // lets the last answers leave
    DownloadLimits download;                       // anyScheme is set from the feed override
    std::filesystem::path tempDir = std::filesystem::temp_directory_path();
    // Ends the process once the swap script runs (main: flush and exit 0).
    std::function<void()> exitProcess;
};

// Built once in main.
class Updater {
public:
    // `executable` is the running program's absolute path; `advertisement`
    // may be null. `platform` does the system's steps (unpacking, the swap
    // script, the launcher).
    Updater(Store& st, Tasks& tasks, UpdateRecordings& recordings, admin::Advertisement* advertisement,
            UpdatePlatform& platform, CloudSettings cloud, UpdateSettings settings,
            std::filesystem::path executable, UpdaterOptions options = {});

    // GET /api/update, POST /api/update/check, POST /api/update/install.
    void registerRoutes(Router& router);

    // Asks the feed; stores the release on success. The error message is
    // the one the check route answers.
    std::expected<void, std::string> checkUpdate(std::stop_token stop = {});
    // The background loop: first check after two minutes, then daily.
    void updateLoop(std::stop_token stop);

    // The status object as JSON text.
    std::string status();
    UpdateState state();

private:
    struct InstallAnswer {
        int status = 200;
        std::string error;
    };
    InstallAnswer requestInstall(bool now, const std::string& callerName);
    void installWhenIdle(std::stop_token stop, ReleaseInfo release);
    void installUpdate(std::stop_token stop, ReleaseInfo release);
    void setError(const std::string& message);
    std::string statusLocked();

    Store& st_;
    Tasks& tasks_;
    UpdateRecordings& recordings_;
    admin::Advertisement* const advertisement_;
    UpdatePlatform& platform_;
    const CloudSettings cloud_;
    const UpdateSettings settings_;
    const std::optional<std::filesystem::path> bundle_;
    const UpdaterOptions options_;

    std::mutex mu_;
    UpdateState state_ = UpdateState::idle;   // guarded by mu_
    std::string error_;                       // guarded by mu_
    std::optional<ReleaseInfo> latest_;       // guarded by mu_
    Time checked_;                            // guarded by mu_
    DownloadProgress progress_;               // guarded by mu_
};

}  // namespace kvl::maintenance
