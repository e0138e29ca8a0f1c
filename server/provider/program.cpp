/*
 * Serves the live-TV program routes: channel lists, one channel's guide, and each device's saved
 * categories and favourites. Channel lists are streamed from the provider through a JsonScanner
 * into ProgChannel records. They are cached per provider key for twelve hours behind a mutex and
 * filtered per request by the device's categories, favourites and a name search. Guide entries are
 * scanned the same way, then trimmed to the requested archive window, Base64-decoded and sorted by
 * start.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "http/frame.h"
#include "core/store.h"
#include "provider/handlers.h"
#include "provider/json_scan.h"
#include "provider/provider.h"

namespace kvl {
namespace {

constexpr double kChannelCacheSec = 12 * 3600;
// Caps the rows of one channel answer; filtering stops once this many have matched.
constexpr size_t kMaxChannels = 300;

// Slot indexes, in the same order as the member names given to the scanner.
enum ChannelMember { kStreamID, kName, kIcon, kArchive, kArchiveDuration, kCategory };

std::unique_ptr<JsonScanner> channelScanner(std::vector<ProgChannel>& out) {
    return std::make_unique<JsonScanner>(
        std::vector<std::string>{},
        std::vector<std::string>{"stream_id", "name", "stream_icon", "tv_archive", "tv_archive_duration",
                                 "category_id"},
        JsonScanner::Shape::ArrayOfRecords, JsonScanner::Trailing::Reject, [&out](std::span<const RawValue> v) {
            ProgChannel ch;
            // unquoted makes stream_id 1234 and "1234" the same id; str leaves a non-string name
            // or icon empty.
            ch.ID = v[kStreamID].unquoted();
            ch.Name = v[kName].str();
            ch.Icon = v[kIcon].str();
            // Archived channels get at least one day: tv_archive "1" with a duration that is not
            // positive gives 1.
            if (flexIntOf(v[kArchive]) == 1) {
                int64_t days = flexIntOf(v[kArchiveDuration]);
                ch.ArchiveDays = days > 0 ? days : 1;
            }
            ch.Cat = v[kCategory].unquoted();
            out.push_back(std::move(ch));
        });
}

// A guide entry as read, before the archive window and Base64 are applied.
struct GuideItem {
    std::string title, desc, startText;
    int64_t start = 0, end = 0;
};

enum GuideMember { kTitle, kDesc, kStartText, kStartTS, kStopTS };

std::unique_ptr<JsonScanner> guideScanner(std::vector<GuideItem>& out) {
    return std::make_unique<JsonScanner>(
        std::vector<std::string>{"epg_listings"},
        std::vector<std::string>{"title", "description", "start", "start_timestamp", "stop_timestamp"},
        JsonScanner::Shape::ArrayOfRecords, JsonScanner::Trailing::Reject, [&out](std::span<const RawValue> v) {
            int64_t start = flexIntOf(v[kStartTS]), end = flexIntOf(v[kStopTS]);
            // Entries without positive start and stop timestamps are dropped.
            if (start <= 0 || end <= 0) return;
            out.push_back(GuideItem{std::string(v[kTitle].str()), std::string(v[kDesc].str()),
                                    std::string(v[kStartText].str()), start, end});
        });
}

std::vector<ProgEntry> guideEntries(std::vector<GuideItem>& items, int64_t now, int64_t days) {
    // Wide arithmetic: `archive` comes from the query and may be huge.
    const __int128 oldest = static_cast<__int128>(now) - static_cast<__int128>(days) * 86400;
    std::vector<ProgEntry> out;
    for (auto& it : items) {
        // Running and future entries are always kept. Ended ones need days > 0 and an end no
        // earlier than oldest: now 1,000,000 and days 2 give oldest 827,200, keeping an entry
        // ended at 900,000 and dropping one ended at 800,000. Negative days put oldest after now
        // and drop every ended entry.
        const bool ended = it.end < now;
        if (ended && (days == 0 || it.end < oldest)) continue;
        ProgEntry e;
        // Each field is decoded from Base64 when that succeeds, else kept as sent.
        auto title = decodeBase64Text(it.title);
        e.Title = title ? std::move(*title) : std::move(it.title);
        auto desc = decodeBase64Text(it.desc);
        e.Desc = desc ? std::move(*desc) : std::move(it.desc);
        e.Start = it.start;
        e.End = it.end;
        e.ServerStart = std::move(it.startText);
        e.Archive = ended;
        out.push_back(std::move(e));
    }
    // stable_sort keeps the provider's order among entries with the same start.
    std::stable_sort(out.begin(), out.end(), [](const ProgEntry& a, const ProgEntry& b) { return a.Start < b.Start; });
    return out;
}

// Fetches the account's channel list and caches it; none when the provider
// could not be reached (the cache then stays as it was).
std::shared_ptr<const ChannelList> fetchChannels(ChannelCache& cache, const Provider& p) {
    auto list = std::make_shared<ChannelList>();
    // Stamped before the request, so the cache age counts from when the request began.
    list->fetched = Time::now();
    ChannelListReader reader;
    auto r = playerAPIStream(p, "get_live_streams", "", [&reader](std::string_view chunk) {
        return reader.feed(chunk);
    });
    // Only a failed request returns null. A reachable provider whose text does not parse yields an
    // empty list, which is cached like any other.
    if (!r) return nullptr;
    list->channels = reader.finish();
    list->lowerNames.reserve(list->channels.size());
    // lowerNames stays parallel to channels by index, for the case-free name search.
    for (const auto& ch : list->channels) list->lowerNames.push_back(lowerText(ch.Name));
    std::shared_ptr<const ChannelList> done = std::move(list);
    cache.put(providerKey(p), done);
    return done;
}

}  // namespace

std::optional<int64_t> parseDecimal(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    // Empty text or a lone sign is not a number; spaces or any other non-digit also fail below.
    if (i == s.size()) return std::nullopt;
    // A negative number may reach 2^63, so INT64_MIN parses.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        auto d = static_cast<uint64_t>(s[i] - '0');
        // Rejects before v*10+d would pass the limit. Example: 9223372036854775808 fails, since at
        // its last digit v = 922337203685477580 exceeds (INT64_MAX-8)/10. With a minus sign the
        // limit is one higher, and it parses as INT64_MIN.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (negative) return v == limit ? INT64_MIN : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
}

ChannelListReader::ChannelListReader() : scanner_(channelScanner(channels_)) {}
ChannelListReader::~ChannelListReader() = default;

bool ChannelListReader::feed(std::string_view chunk) { return scanner_->feed(chunk); }

std::vector<ProgChannel> ChannelListReader::finish() {
    // An invalid answer yields an empty list, not the channels read before the error.
    if (!scanner_->finish()) return {};
    return std::move(channels_);
}

std::vector<ProgChannel> parseChannelList(std::string_view body) {
    ChannelListReader r;
    // feed's result is not checked; finish alone decides.
    r.feed(body);
    return r.finish();
}

std::shared_ptr<const ChannelList> ChannelCache::fresh(const std::string& key, const Time& now) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // Entries twelve hours old or older count as absent. The returned shared_ptr keeps a list
    // alive even after put replaces it.
    if (it == entries_.end() || secondsBetween(it->second->fetched, now) >= kChannelCacheSec) return nullptr;
    return it->second;
}

void ChannelCache::put(const std::string& key, std::shared_ptr<const ChannelList> list) {
    std::lock_guard lock(mu_);
    entries_[key] = std::move(list);
}

void ChannelCache::clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
}

namespace provider {

namespace {

// The linked profile named by `dev` with a usable provider; answers 404 itself.
std::optional<Provider> profileFor(Area& area, Request& req, Response& res) {
    auto [prov, dev] = profileProvider(area.st, req.query("dev"));
    // Both an unknown device and a profile without a server answer 404.
    if (!dev || prov.Server.empty()) {
        fail(res, 404, "Profil nicht verbunden");
        return std::nullopt;
    }
    return prov;
}

struct LiveSetupBody {
    List<LiveCat> categories;
    List<std::string> favorites;
};

}  // namespace
}  // namespace provider

template <> struct Fields<provider::LiveSetupBody> {
    static constexpr auto list = std::make_tuple(field("categories", &provider::LiveSetupBody::categories),
                                                 field("favorites", &provider::LiveSetupBody::favorites));
};

namespace provider {

void programTabs(Area& area, Request& req, Response& res) {
    // Unlike the other program routes, an unknown device is not an error here: it gets no
    // categories and 0 favourites.
    const std::optional<Device> dev = profileProvider(area.st, req.query("dev")).second;
    JsonWriter w;
    w.beginObject();
    w.key("categories");
    w.beginArray();
    if (dev)
        for (const auto& c : dev->LiveCats) writeValue(w, c);
    w.endArray();
    w.key("favorites");
    w.integer(dev ? static_cast<int64_t>(dev->LiveFavs.size()) : 0);
    w.endObject();
    writeJSONText(res, 200, w.take());
}

void programChannels(Area& area, Request& req, Response& res) {
    auto prov = profileFor(area, req, res);
    if (!prov) return;
    auto list = area.channels.fresh(providerKey(*prov), Time::now());
    // A missing or stale entry makes the request fetch the list itself before answering.
    if (!list) list = fetchChannels(area.channels, *prov);
    if (!list) {
        fail(res, 502, "Anbieter nicht erreichbar");
        return;
    }

    const std::string q = lowerText(trimSpace(req.query("q")));
    const std::string cat = req.query("cat");
    const std::string devID = req.query("dev");
    std::unordered_set<std::string> cats, favs;
    area.st.Read([&](const Data& d) {
        for (const auto& dev : d.Devices) {
            // Unlinked devices contribute no categories or favourites.
            if (dev.ID != devID || dev.Unlinked) continue;
            for (const auto& c : dev.LiveCats) cats.insert(c.ID);
            favs.insert(dev.LiveFavs.begin(), dev.LiveFavs.end());
            break;
        }
    });

    JsonWriter w;
    w.beginArray();
    size_t kept = 0;
    for (size_t i = 0; i < list->channels.size() && kept < kMaxChannels; ++i) {
        const ProgChannel& ch = list->channels[i];
        // cat "fav" lists favourites and any other non-empty cat lists only that category. With no
        // cat, the device's chosen categories apply, or all channels when it chose none.
        if (cat == "fav") {
            if (!favs.contains(ch.ID)) continue;
        } else if (!cat.empty()) {
            if (ch.Cat != cat) continue;
        } else if (!cats.empty() && !cats.contains(ch.Cat)) {
            continue;
        }
        // The search term is trimmed and lowercased, then matched as a substring of the lowercased
        // name.
        if (!q.empty() && list->lowerNames[i].find(q) == std::string::npos) continue;
        writeValue(w, ch);
        ++kept;
    }
    w.endArray();
    writeJSONText(res, 200, w.take());
}

void programEPG(Area& area, Request& req, Response& res) {
    auto prov = profileFor(area, req, res);
    if (!prov) return;
    const std::string ch = req.query("ch");
    // Only a decimal id is put into the provider's query string.
    if (!parseDecimal(ch)) {
        fail(res, 400, "Sender fehlt");
        return;
    }
    std::vector<GuideItem> items;
    auto scan = guideScanner(items);
    auto r = playerAPIStream(*prov, "get_simple_data_table", "&stream_id=" + ch,
                             [&scan](std::string_view chunk) { return scan->feed(chunk); });
    if (!r) {
        fail(res, 502, "Anbieter nicht erreichbar");
        return;
    }
    // An answer that does not parse gives an empty guide with 200, unlike the 502 of an
    // unreachable provider.
    if (!scan->finish()) items.clear();
    // A missing or non-decimal archive means 0 days, so no ended entries.
    const int64_t days = parseDecimal(req.query("archive")).value_or(0);
    writeJSON(res, 200, guideEntries(items, Time::now().unix(), days));
}

void liveSetup(Area& area, Request& req, Response& res, const Caller& c) {
    // Only callers acting as a linked device may save choices.
    if (!c.device) {
        fail(res, 403, "Nur für verbundene Profile");
        return;
    }
    LiveSetupBody body;
    if (!readJSON(req, body)) {
        fail(res, 400, "Ungültige Daten");
        return;
    }
    area.st.Do([&](Data& d) {
        for (auto& dev : d.Devices) {
            if (dev.ID != c.device->ID) continue;
            // Both lists are replaced whole. When no device has the caller's id nothing is stored,
            // but the answer is still ok.
            dev.LiveCats = std::move(body.categories);
            dev.LiveFavs = std::move(body.favorites);
            break;
        }
    });
    writeJSONText(res, 200, "{\"ok\":true}");
}

}  // namespace provider
}  // namespace kvl
