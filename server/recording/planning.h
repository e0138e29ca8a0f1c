#pragma once
// Planning of recordings: what a plan gets filled in, which plans count as
// the same programme, and the refusal or replacement of duplicates by
// picture quality. Also the HTTP handlers of the recording list.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/caller.h"
#include "http/frame.h"
#include "core/records.h"

namespace kvl {

namespace recording {
class Area;
}

struct PlanResult {
    bool ok = false;   // the recording was added
    std::string msg;   // refusal reason, or a note on a replacement; empty for a plain insertion
};

// De-duplicates `n` against the stored recordings and, when it may be added,
// appends it (after removing a worse scheduled plan, or with `Replaces` set
// on `n` for a worse finished one). Call inside Store::Do.
PlanResult planWithDedupe(Data& d, Recording& n);

// Whether stored recording `a` and new recording `b` are the same programme.
bool sameShow(const Recording& a, const Recording& b);

std::string normTitle(std::string_view s);
// Trimmed, white space collapsed, lower case, at most 160 bytes without
// cutting a character.
std::string normDesc(std::string_view s);
// 4 = 4K, 3 = FHD, 2 = HD, 1 = SD, from the channel name.
int qualityRank(std::string_view channelName);
std::string qualityName(int rank);

// Season and episode of the first "S01E02"-style marker in `text`.
bool findEpisodeMarker(std::string_view text, int64_t& season, int64_t& episode);

// Episode from the marker when unknown, the kind when empty, and the series
// name of a series (steps the planning request and tests share).
void classifyRecording(Recording& r);

// Handlers of the recording routes.
void createRecording(recording::Area& area, Request& req, Response& res, const Caller& c);
void listRecordings(recording::Area& area, Request& req, Response& res, const Caller& c);
void skipRecording(recording::Area& area, Request& req, Response& res, const Caller& c);
void deleteRecording(recording::Area& area, Request& req, Response& res, const Caller& c);
void stopRecording(recording::Area& area, Request& req, Response& res, const Caller& c);

}  // namespace kvl
