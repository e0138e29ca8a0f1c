#pragma once
// Index of a recorded MPEG transport-stream file: where each HLS segment
// begins and ends, cut at video key frames without touching the stream.
//
// TsIndexCache keeps one index per path, guarded by its own mutex, held only
// for the lookup and the store, never while reading the file. A recording
// that only grew since its last index is not read again from the start: the
// scan continues where it stopped, and the answer is the same as a scan of
// the whole file.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace kvl {

struct tsSegment {
    int64_t off = 0;   // first byte in the file
    int64_t end = 0;   // one past the last byte
    double dur = 0;    // seconds

    friend bool operator==(const tsSegment&, const tsSegment&) = default;
};

struct tsIndex {
    int64_t size = 0;       // file size the index describes
    Time mod;               // file modification time at that size
    std::string header;     // first PAT packet + first PMT packet (376 bytes), or empty
    std::vector<tsSegment> segs;
};

inline constexpr std::string_view kNoVideoTrack = "keine Videospur gefunden";

// The same scan without the cache: reads the whole file, stores nothing.
std::expected<tsIndex, std::string> scanTSIndex(const std::string& path);

// Quick duration estimate in seconds from the first and last 4 MiB of an open
// file of `size` bytes: last video PTS minus first; 0 when either is missing.
double tsDuration(int fd, int64_t size);

// How a cache got its answers since it was made.
struct TsIndexStats {
    uint64_t hits = 0;          // answered from the cache unchanged
    uint64_t fullScans = 0;     // read from the beginning
    uint64_t resumedScans = 0;  // continued after growth
    uint64_t bytesScanned = 0;  // file bytes read by scans of both kinds
};

// The playback area keeps one for the life of the process. Thread-safe.
class TsIndexCache {
public:
    TsIndexCache();
    ~TsIndexCache();
    TsIndexCache(const TsIndexCache&) = delete;
    TsIndexCache& operator=(const TsIndexCache&) = delete;

    // The index of the file at `path` as it is now, from the cache while the
    // file's size and modification time are unchanged. Errors: the open/read
    // failure, or kNoVideoTrack when the file holds no video PES time stamp.
    std::expected<tsIndex, std::string> build(const std::string& path);
    TsIndexStats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvl
