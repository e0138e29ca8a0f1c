/*
 * Plans the next episode of a series rule. It asks the provider's short guide for the channel of a
 * finished or skipped recording and walks the listings in order. The first listing that starts
 * after the reference and whose title contains the series name is stored as a scheduled series
 * recording. The HTTP request runs outside the store, while the check and the planning for each
 * candidate run in one store transaction. start wraps next in a named background task that is
 * cancelled through its stop token.
 */
#include "recording/series.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "http/http_client.h"
#include "core/log.h"
#include "core/store.h"
#include "core/url_escape.h"
#include "provider/provider.h"
#include "recording/library.h"
#include "recording/planning.h"
#include "core/text.h"
#include "recording/rec_text.h"

namespace kvl {


namespace {

// Bounds for the guide request: 15 seconds, and 4 << 20 = 4194304 bytes of body.
constexpr auto kGuideTimeout = std::chrono::seconds(15);
constexpr uint64_t kGuideMaxBytes = 4 << 20;

// Guide text may arrive base64-encoded; the decoded text is used when decodeBase64Text accepts the
// input, otherwise the input itself.
std::string maybeBase64(const std::string& s) {
    auto d = decodeBase64Text(s);
    return d ? *d : s;
}

// Exact key first, then the first key equal under keyEqualFold in object order, so a "Title"
// member answers a lookup of "title"; null when neither exists.
const boost::json::value* memberFold(const boost::json::object& o, std::string_view key) {
    if (auto it = o.find(key); it != o.end()) return &it->value();
    for (const auto& kv : o)
        if (keyEqualFold(kv.key(), key)) return &kv.value();
    return nullptr;
}

// Empty string when the member is missing or is not a string.
std::string textOf(const boost::json::object& o, std::string_view key) {
    const auto* v = memberFold(o, key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Decimal seconds given as text (or, leniently, as a number); 0 when unreadable.
int64_t secondsOf(const boost::json::object& o, std::string_view key) {
    const auto* v = memberFold(o, key);
    if (!v) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
    if (!v->is_string()) return 0;
    std::string_view t = v->get_string();
    int64_t n = 0;
    // The whole text must parse: "1700" gives 1700, but "1700x" gives 0 because end stops before
    // the x, and "morgen" gives 0 through the error code.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    return ec == std::errc() && end == t.data() + t.size() ? n : 0;
}

// One guide row; start and stop are unix seconds, 0 when unreadable.
struct Listing {
    std::string title, description;
    int64_t start = 0, stop = 0;
};

// A parse error, a non-object root or a missing or non-array epg_listings member yields an empty
// list. Non-object items are skipped, but items with missing fields are kept with empty text and
// zero times.
std::vector<Listing> parseListings(const std::string& body) {
    std::vector<Listing> out;
    boost::system::error_code ec;
    auto doc = boost::json::parse(body, ec);
    if (ec || !doc.is_object()) return out;
    const auto* list = memberFold(doc.get_object(), "epg_listings");
    if (!list || !list->is_array()) return out;
    for (const auto& item : list->get_array()) {
        if (!item.is_object()) continue;
        const auto& o = item.get_object();
        out.push_back(Listing{maybeBase64(textOf(o, "title")), maybeBase64(textOf(o, "description")),
                              secondsOf(o, "start_timestamp"), secondsOf(o, "stop_timestamp")});
    }
    return out;
}

}  // namespace

namespace recording {

void SeriesFollowUp::next(const Recording& prev, std::stop_token stop) {
    // Provider settings are read under a read lock; an empty Server counts as no provider, and
    // nothing is requested.
    Provider p = st_.Read([&](const Data& d) { return providerFor(d, prev); });
    if (p.Server.empty()) return;
    // Credentials and channel ID are query-escaped; limit=40 caps the guide at 40 listings.
    std::string url = providerBase(p) + "/player_api.php?username=" + queryEscape(p.Username) +
                      "&password=" + queryEscape(p.Password) + "&action=get_short_epg&limit=40&stream_id=" +
                      queryEscape(prev.ChannelID);
    auto res = httpGet(std::move(url), kGuideTimeout, kGuideMaxBytes, stop);
    // A failed or cancelled request plans nothing.
    if (!res) return;
    std::vector<Listing> listings = parseListings(res->body);

    // The needle is the series name, or the whole title when there is none, lowercased. Matching
    // is a substring test, so "KRIMISERIE S01E03" matches "krimiserie".
    std::string needle = lowerText(prev.Series.empty() ? prev.Title : prev.Series);
    // ref advances to each refused candidate, so later candidates must start after that
    // candidate's end.
    Recording ref = prev;
    for (const auto& l : listings) {
        if (stop.stop_requested()) return;
        // Listings starting at or before the reference end are passed over; this includes
        // unreadable ones with start 0.
        if (l.start <= ref.End.unix() || lowerText(l.title).find(needle) == std::string::npos) continue;

        Recording n;
        n.ID = randHex(8);
        n.Title = l.title;
        n.Description = l.description;
        n.ChannelID = ref.ChannelID;
        n.ChannelName = ref.ChannelName;
        n.Start = Time::fromUnix(l.start);
        n.End = Time::fromUnix(l.stop);
        n.Series = ref.Series;
        n.Profile = ref.Profile;
        n.Requester = ref.Requester;
        n.DeviceID = ref.DeviceID;
        n.Cover = ref.Cover;
        n.ChannelLogo = ref.ChannelLogo;
        n.Kind = RecordingKind::Series;
        n.SeriesRule = true;
        n.Status = RecordingStatus::Scheduled;
        n.Created = Time::now();
        // Season and episode are taken from the title and description together.
        findEpisodeMarker(n.Title + " " + n.Description, n.Season, n.Episode);

        struct Outcome {
            bool known = false;
            PlanResult plan;
        };
        // The known check and the planning share one transaction, so no other store write can take
        // the same slot between them.
        Outcome out = st_.DoResult([&](Data& d) {
            // Any existing recording in any status with the same channel and start ends the whole
            // follow-up, not just this candidate.
            for (const auto& r : d.Recordings)
                if (r.ChannelID == n.ChannelID && r.Start == n.Start) return Outcome{true, {}};
            return Outcome{false, planWithDedupe(d, n)};
        });
        if (out.known) return;
        // One planned episode ends the loop. It is logged with its start and any planner note, and
        // a cover lookup is started for the new ID.
        if (out.plan.ok) {
            logf("Nächste Folge geplant: {} ({}){}", n.Title, recording::dayMonthTime(n.Start),
                 out.plan.msg.empty() ? "" : " · " + out.plan.msg);
            covers_.start(n.ID);
            return;
        }
        // planWithDedupe refused the candidate as already recorded; the loop continues past it.
        logf("Nächste Folge übersprungen (doppelt): {} · {}", n.Title, out.plan.msg);
        ref = n;
    }
}

void SeriesFollowUp::start(const Recording& prev) {
    // prev is captured by value, so the task keeps its own copy after the caller returns.
    tasks_.run("Serienfolge", [this, prev](std::stop_token stop) { next(prev, stop); });
}

}  // namespace recording

}  // namespace kvl
