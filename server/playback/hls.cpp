/*
 * Builds HLS VOD playlists and per-segment byte plans from a transport stream index obtained
 * through TsIndexCache. recordingPlaylist lists segments as seg/<i>.ts, numbered from 0 and
 * optionally followed by a token query. recordingSegmentPlan parses such a name back, gets the
 * index for the file and returns the byte range to serve, so both sides must number segments the
 * same way.
 */
#include "playback/hls.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/url_escape.h"

namespace kvl {

// Rounds each duration up, allowing a 0.001 s margin: 4.2 gives 5, but 4.0 and 4.0005 give 4. The
// result is never below 1, even for an empty list.
int hlsTargetDuration(const std::vector<tsSegment>& segs) {
    int target = 1;
    for (const auto& s : segs) target = std::max(target, static_cast<int>(s.dur + 0.999));
    return target;
}

std::string hlsPlaylist(const tsIndex& index, std::string_view token) {
    // Valid tokens are hexadecimal and come out unchanged; escaping keeps
    // anything else in the query from adding lines to the playlist.
    const std::string suffix = token.empty() ? std::string() : "?token=" + queryEscape(token);
    std::string out = fmt::format(
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:{}\n"
        "#EXT-X-MEDIA-SEQUENCE:0\n",
        hlsTargetDuration(index.segs));
    // About 32 bytes of fixed text per entry plus the suffix; only a size hint.
    out.reserve(out.size() + index.segs.size() * (32 + suffix.size()) + 16);
    auto it = std::back_inserter(out);
    for (size_t i = 0; i < index.segs.size(); ++i) {
        // Durations print with three decimals, e.g. 4.2 becomes "#EXTINF:4.200," followed by
        // "seg/0.ts" plus any token suffix.
        fmt::format_to(it, "#EXTINF:{:.3f},\nseg/{}.ts{}\n", index.segs[i].dur, i, suffix);
    }
    out += "#EXT-X-ENDLIST\n";
    return out;
}

std::optional<int64_t> parseSegmentNumber(std::string_view n) {
    // "7" and "7.ts" parse alike, and a sign is allowed: "-3" gives -3, which planSegment later
    // rejects, while "", "+", ".ts" or any non-digit give nullopt.
    if (n.ends_with(".ts")) n.remove_suffix(3);
    bool negative = false;
    if (!n.empty() && (n.front() == '+' || n.front() == '-')) {
        negative = n.front() == '-';
        n.remove_prefix(1);
    }
    if (n.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : n) {
        if (c < '0' || c > '9') return std::nullopt;
        // Checked before multiplying: "9223372036854775807" is accepted, but any longer digit
        // string is refused.
        if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

std::optional<SegmentPlan> planSegment(const tsIndex& index, int64_t n) {
    // Negative or past-the-end numbers mean the segment is not found.
    if (n < 0 || n >= static_cast<int64_t>(index.segs.size())) return std::nullopt;
    const tsSegment& s = index.segs[static_cast<size_t>(n)];
    SegmentPlan plan;
    plan.offset = static_cast<uint64_t>(s.off);
    plan.length = static_cast<uint64_t>(s.end - s.off);
    // Only segments after the first get index.header as a prefix; segment 0 is served as its own
    // bytes alone.
    if (n > 0) plan.prefix = index.header;
    return plan;
}

std::expected<std::string, std::string> recordingPlaylist(TsIndexCache& cache, const std::string& file,
                                                         std::string_view token) {
    auto index = cache.build(file);
    // A failed build is reported as unreadable here, but as not found when a segment is requested.
    if (!index) return std::unexpected(std::string(kFileUnreadable));
    return hlsPlaylist(*index, token);
}

std::expected<SegmentPlan, std::string> recordingSegmentPlan(TsIndexCache& cache, const std::string& file,
                                                            std::string_view n) {
    const auto number = parseSegmentNumber(n);
    if (!number) return std::unexpected(std::string(kSegmentNotFound));
    auto index = cache.build(file);
    if (!index) return std::unexpected(std::string(kSegmentNotFound));
    auto plan = planSegment(*index, *number);
    if (!plan) return std::unexpected(std::string(kSegmentNotFound));
    return *plan;
}

}  // namespace kvl
