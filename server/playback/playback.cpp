#include "playback/playback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "http/static_files.h"
#include "core/store.h"
#include "http/webfiles.h"
#include "playback/hls.h"
#include "playback/ts_index.h"

namespace kvl::playback {

namespace {

constexpr int kDefaultSpeedtestMiB = 16;
constexpr int kMaxSpeedtestMiB = 64;
constexpr double kDoneWindowSeconds = 30;
// Following a growing file: how often its size is looked at, how long it may
// stand still before the answer ends, the largest piece sent at once, and how
// many answers may follow at the same time (each holds a handler thread).
constexpr auto kFollowPoll = std::chrono::milliseconds(200);
constexpr auto kFollowStall = std::chrono::minutes(2);
constexpr uint64_t kFollowPiece = 8 << 20;
constexpr int kMaxFollowers = 32;

// An open file that closes itself.
class OpenFile {
public:
    explicit OpenFile(const std::string& path)
        : fd_(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int fd() const { return fd_; }
    // Size and modification time, when the path named a regular file.
    std::optional<struct stat> regularStat() const {
        struct stat sb{};
        if (fd_ < 0 || ::fstat(fd_, &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
        return sb;
    }

private:
    int fd_;
};

struct RecordingRef {
    std::string file;
    RecordingStatus status = RecordingStatus::None;
};

// The file and status of the recording `id`; both empty when there is none.
RecordingRef lookup(Area& area, const std::string& id) {
    return area.st.Read([&](const Data& d) {
        for (const auto& r : d.Recordings)
            if (r.ID == id) return RecordingRef{r.File, r.Status};
        return RecordingRef{};
    });
}

Time modTimeOf(const struct stat& sb) {
    return Time::fromUnix(sb.st_mtim.tv_sec, static_cast<int32_t>(sb.st_mtim.tv_nsec));
}

struct FileInfo {
    int64_t Size = 0;
    double Duration = 0;
};

}  // namespace
}  // namespace kvl::playback

namespace kvl {
// Keys in ascending order, like every other small answer built as a map.
template <> struct Fields<playback::FileInfo> {
    static constexpr auto list =
        std::make_tuple(field("duration", &playback::FileInfo::Duration), field("size", &playback::FileInfo::Size));
};
}  // namespace kvl

namespace kvl::playback {

std::string viewerKey(const Caller& caller) {
    if (caller.user) return "u:" + caller.user->ID;
    if (caller.device) return "p:" + caller.device->ID;
    return {};
}

void applyDoneRule(WatchState& ws) {
    if (ws.Dur > 0 && ws.Pos > ws.Dur - kDoneWindowSeconds) {
        ws.Pos = 0;
        ws.Done = true;
    }
}

int speedtestMiB(std::string_view mb) {
    if (mb.starts_with('+')) mb.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(mb.data(), mb.data() + mb.size(), n);
    if (mb.empty() || ec != std::errc() || end != mb.data() + mb.size() || n <= 0) return kDefaultSpeedtestMiB;
    return n > kMaxSpeedtestMiB ? kMaxSpeedtestMiB : static_cast<int>(n);
}

namespace {

void recordingHLS(Area& area, Request& req, Response& res) {
    const RecordingRef rec = lookup(area, req.param("id"));
    auto playlist = recordingPlaylist(area.tsIndex, rec.file, req.query("token"));
    if (!playlist) {
        fail(res, 404, playlist.error());
        return;
    }
    res.setHeader("Content-Type", std::string(kPlaylistContentType));
    res.setHeader("Cache-Control", std::string(kPlaylistCacheControl));
    res.send(200, std::move(*playlist));
}

void recordingSegment(Area& area, Request& req, Response& res) {
    const RecordingRef rec = lookup(area, req.param("id"));
    auto plan = recordingSegmentPlan(area.tsIndex, rec.file, req.param("n"));
    if (!plan) {
        fail(res, 404, plan.error());
        return;
    }
    OpenFile f(rec.file);
    if (f.fd() < 0) {
        fail(res, 404, kFileUnreadable);
        return;
    }
    res.setHeader("Content-Type", std::string(kSegmentContentType));
    res.sendFile(200, f.fd(), plan->offset, plan->length, std::move(plan->prefix));
}

// Holds one of the area's follower places, or none when all are taken.
class FollowerPlace {
public:
    explicit FollowerPlace(std::atomic<int>& n) : n_(n) {
        held_ = n_.fetch_add(1) < kMaxFollowers;
        if (!held_) n_.fetch_sub(1);
    }
    ~FollowerPlace() {
        if (held_) n_.fetch_sub(1);
    }
    FollowerPlace(const FollowerPlace&) = delete;
    FollowerPlace& operator=(const FollowerPlace&) = delete;
    explicit operator bool() const { return held_; }

private:
    std::atomic<int>& n_;
    bool held_ = false;
};

// Sends the file from `from` on as the recorder writes it, until the
// recording is no longer running (then the rest), the client is gone, or
// nothing was written for kFollowStall. Without this a browser would play
// only what existed when it asked.
void followFile(Area& area, Response& res, const std::string& id, int fd, uint64_t from) {
    using Clock = std::chrono::steady_clock;
    res.setHeader("Cache-Control", "no-store");
    if (!res.beginStream(200, std::nullopt)) return;
    uint64_t sent = from;
    auto lastGrowth = Clock::now();
    for (;;) {
        struct stat sb{};
        if (::fstat(fd, &sb) != 0) break;
        const auto size = static_cast<uint64_t>(sb.st_size);
        if (size > sent) {
            // In pieces, so a long backlog still notices the recording's end.
            const uint64_t n = std::min<uint64_t>(size - sent, kFollowPiece);
            if (!res.writeFile(fd, sent, n)) return;
            sent += n;
            lastGrowth = Clock::now();
            if (sent < size) continue;
        }
        if (lookup(area, id).status != RecordingStatus::Recording) {
            // The recorder's last bytes may land between the size check and its status change.
            if (::fstat(fd, &sb) == 0 && static_cast<uint64_t>(sb.st_size) > sent &&
                !res.writeFile(fd, sent, static_cast<uint64_t>(sb.st_size) - sent))
                return;
            break;
        }
        if (Clock::now() - lastGrowth > kFollowStall) break;
        std::this_thread::sleep_for(kFollowPoll);
    }
    res.endStream();
}

// The byte to start following at: 0 without `from`, else its decimal value.
std::optional<uint64_t> followStart(const Request& req) {
    const std::string v = req.query("from");
    if (v.empty()) return 0;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

void recordingFile(Area& area, Request& req, Response& res, const Caller& caller) {
    const std::string id = req.param("id");
    const RecordingRef rec = lookup(area, id);
    OpenFile f(rec.file);
    auto sb = f.regularStat();
    if (!sb) {
        fail(res, 404, kFileNotFound);
        return;
    }
    res.setHeader("Content-Type", "video/mp2t");
    // Web users may watch a recording while it runs, but never download a
    // finished one; the apps play and seek in the file itself.
    const bool running = rec.status == RecordingStatus::Recording;
    const bool allowed = caller.device.has_value() || running;
    if (!allowed) {
        fail(res, 403, kNoDownload);
        return;
    }
    res.setHeader("Content-Disposition", "inline");
    // A browser watching a running recording follows the file as it grows.
    // The player asks for later bytes with `from`, not with a Range, because
    // no byte range can describe an answer that is still growing. The apps
    // keep whole-file and range answers.
    if (!caller.device && req.method == "GET" && req.header("Range").empty()) {
        // Beyond the written size is no place a player has been.
        const auto from = followStart(req);
        if (!from || *from > static_cast<uint64_t>(sb->st_size)) {
            fail(res, 400, kBadInput);
            return;
        }
        if (FollowerPlace place(area.followers); place) {
            followFile(area, res, id, f.fd(), *from);
            return;
        }
        // All places taken: what exists now, from the start only.
        if (*from > 0) {
            fail(res, 503, kNotNow);
            return;
        }
    }
    const std::string name = std::filesystem::path(rec.file).filename().string();
    serveContent(req, res, name, modTimeOf(*sb), Content::file(f.fd(), static_cast<uint64_t>(sb->st_size)));
}

void recordingInfo(Area& area, Request& req, Response& res, const Caller&) {
    const RecordingRef rec = lookup(area, req.param("id"));
    OpenFile f(rec.file);
    auto sb = f.regularStat();
    if (!sb) {
        fail(res, 404, kFileNotFound);
        return;
    }
    FileInfo info{static_cast<int64_t>(sb->st_size), 0};
    info.Duration = tsDuration(f.fd(), info.Size);
    writeJSON(res, 200, info);
}

void getProgress(Area& area, Request&, Response& res, const Caller& caller) {
    const std::string key = viewerKey(caller);
    auto mine = area.st.Read([&](const Data& d) {
        auto it = d.Progress.find(key);
        return it == d.Progress.end() ? std::map<std::string, WatchState>{} : it->second;
    });
    writeJSON(res, 200, mine);
}

void putProgress(Area& area, Request& req, Response& res, const Caller& caller) {
    WatchState ws;
    if (!readJSON(req, ws) || ws.Pos < 0) {
        fail(res, 400, kBadInput);
        return;
    }
    ws.At = Time::now();
    applyDoneRule(ws);
    const std::string key = viewerKey(caller);
    const std::string id = req.param("id");
    area.st.Do([&](Data& d) { d.Progress[key][id] = ws; });
    writeJSON(res, 200, boost::json::value(boost::json::object{{"ok", true}}));
}

void testVideo(Area& area, Request& req, Response& res) {
    const WebFile* clip = findWebFile("testvideo.mp4");
    if (!clip) {
        notFound(res);
        return;
    }
    res.setHeader("Content-Type", "video/mp4");
    res.setHeader("Content-Disposition", "inline");
    serveContent(req, res, "testvideo.mp4", area.started, Content::memory(clip->data));
}

void speedtest(const std::string& payload, Request& req, Response& res) {
    const int n = speedtestMiB(req.query("mb"));
    res.setHeader("Content-Type", "application/octet-stream");
    res.setHeader("Cache-Control", "no-store");
    if (!res.beginStream(200, static_cast<uint64_t>(n) * payload.size())) return;
    for (int i = 0; i < n; ++i)
        if (!res.write(payload)) break;
    res.endStream();
}

}  // namespace

void Area::registerRoutes(Router& router) {
    router.allowCrossOrigin("/api/recordings/", PathMatch::Prefix);
    router.allowCrossOrigin("/api/progress", PathMatch::Exact);
    router.allowCrossOrigin("/api/progress/", PathMatch::Prefix);
    auto on = handlersOf(*this);
    router.handle("GET", "/api/recordings/{id}/hls.m3u8", Access::SignedIn, on(recordingHLS));
    router.handle("GET", "/api/recordings/{id}/seg/{n}", Access::SignedIn, on(recordingSegment));
    router.handle("GET", "/api/recordings/{id}/file", Access::SignedIn, on(recordingFile));
    router.handle("GET", "/api/recordings/{id}/info", Access::SignedIn, on(recordingInfo));
    router.handle("GET", "/api/progress", Access::SignedIn, on(getProgress));
    router.handle("PUT", "/api/progress/{id}", Access::SignedIn, on(putProgress)).bodyLimit(kSmallBody);
    router.handle("GET", "/api/test-video", on(testVideo));

    // Made once: every speed test sends the same incompressible megabyte.
    auto payload = std::make_shared<const std::string>(randHex(kSpeedtestChunk / 2));
    router.handle("GET", "/api/speedtest", Access::SignedIn,
                  [payload](Request& req, Response& res, const Caller&) { speedtest(*payload, req, res); });
}

}  // namespace kvl::playback
