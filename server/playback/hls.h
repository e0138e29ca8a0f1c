#pragma once
// HLS video on demand over a recording's transport-stream file: the playlist
// text and the byte plan of each segment. The routes only add the request
// frame around these:
//
//   recordingHLS:     auto r = recordingPlaylist(cache, file, req.query("token"));
//                     404 r.error() | 200, kPlaylistContentType,
//                     Cache-Control kPlaylistCacheControl, body *r
//   recordingSegment: auto r = recordingSegmentPlan(cache, file, req.param("n"));
//                     404 r.error() | open file (404 kFileUnreadable) |
//                     Content-Type kSegmentContentType,
//                     sendFile(200, fd, r->offset, r->length, r->prefix)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "playback/ts_index.h"

namespace kvl {

inline constexpr std::string_view kPlaylistContentType = "application/vnd.apple.mpegurl";
inline constexpr std::string_view kPlaylistCacheControl = "no-cache";
inline constexpr std::string_view kSegmentContentType = "video/mp2t";
inline constexpr std::string_view kFileUnreadable = "Datei nicht lesbar";
inline constexpr std::string_view kSegmentNotFound = "Abschnitt nicht gefunden";

// The largest of 1 and every segment's duration rounded up at the third
// decimal.
int hlsTargetDuration(const std::vector<tsSegment>& segs);

// The VOD playlist of `index`; segment URLs are relative ("seg/N.ts") and
// carry "?token=" + token when `token` is non-empty.
std::string hlsPlaylist(const tsIndex& index, std::string_view token);

// The segment number in a path segment "N" or "N.ts" (decimal, leading zeros
// and a sign allowed); nullopt when it is not a number. Range is not checked.
std::optional<int64_t> parseSegmentNumber(std::string_view n);

// What to send for one segment: `prefix` (the table header, for every segment
// but the first, which starts at byte 0 and has the tables already), then
// `length` bytes of the file from `offset`.
struct SegmentPlan {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string prefix;

    uint64_t contentLength() const { return length + prefix.size(); }
};

// nullopt when `n` is not a segment of `index`.
std::optional<SegmentPlan> planSegment(const tsIndex& index, int64_t n);

// The playlist for the recording file `file` as it is now; the error is the
// 404 message.
std::expected<std::string, std::string> recordingPlaylist(TsIndexCache& cache, const std::string& file,
                                                         std::string_view token);

// The plan for segment `n` (the path segment as received) of `file`; the
// error is the 404 message.
std::expected<SegmentPlan, std::string> recordingSegmentPlan(TsIndexCache& cache, const std::string& file,
                                                            std::string_view n);

}  // namespace kvl
