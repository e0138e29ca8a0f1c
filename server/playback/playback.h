#pragma once
// The routes of the playback area: HLS playlists and segments, whole
// recording files, recording information, watch positions, the test clip and
// the speed test.

#include <atomic>
#include <string>

#include "core/caller.h"
#include "http/frame.h"
#include "core/records.h"
#include "core/store.h"
#include "core/time.h"
#include "playback/ts_index.h"

namespace kvl {

namespace playback {

// The playback area: owns the TS index cache. Built once in main.
class Area {
public:
    // `started` dates the embedded test clip.
    Area(Store& st, Time started) : st(st), started(started) {}

    // GET /api/recordings/{id}/hls.m3u8, /seg/{n}, /file, /info,
    // GET /api/progress, PUT /api/progress/{id} and GET /api/speedtest for
    // every signed-in caller; GET /api/test-video for anyone. The vendor's
    // web pages may call the recording and progress paths. Makes the
    // speed-test payload once.
    void registerRoutes(Router& router);

    // Constant after construction; the handlers use them.
    Store& st;
    const Time started;
    // Thread-safe on its own.
    TsIndexCache tsIndex;
    // Answers that follow a running recording's file right now.
    std::atomic<int> followers{0};
};

inline constexpr const char* kFileNotFound = "Datei nicht gefunden";
inline constexpr const char* kNoDownload = "Aufnahmen können nicht heruntergeladen werden";

// Whose watch positions a caller sees: "u:<user id>" for a web user,
// "p:<device id>" for a paired profile, shared by every physical device of
// that profile.
std::string viewerKey(const Caller& caller);

// The end-of-recording rule: within the last 30 seconds of a known duration
// the position goes back to 0 and the recording counts as watched.
void applyDoneRule(WatchState& ws);

// The number of MiB a speed test sends for the query value `mb`: 16 when it
// is missing, not a decimal number, zero or negative; at most 64.
int speedtestMiB(std::string_view mb);

inline constexpr size_t kSpeedtestChunk = 1 << 20;

}  // namespace playback
}  // namespace kvl
