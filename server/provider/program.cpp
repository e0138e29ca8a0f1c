#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/frame.h"
#include "core/server.h"
#include "core/store.h"
#include "provider/handlers.h"
#include "provider/json_scan.h"
#include "provider/provider.h"

namespace kvl {
namespace {

constexpr double kChannelCacheSec = 12 * 3600;
constexpr size_t kMaxChannels = 300;

// The channel list of one account as fetched, with the lower-case names the
// search compares against.
struct ChannelList {
    Time fetched;
    std::vector<ProgChannel> channels;
    std::vector<std::string> lowerNames;
};

// Process-wide; entries are replaced, never removed.
struct ChannelCache {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<const ChannelList>> entries;  // guarded by mu
};

ChannelCache& channelCache() {
    static ChannelCache cache;
    return cache;
}

std::string_view trimSpace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Decodes one UTF-8 sequence at `i`; answers its length, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) { cp = c; return 1; }
    size_t n;
    char32_t min;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

void appendRune(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

char32_t lowerRune(char32_t c) {
    if (in(c, 'A', 'Z')) return c + 32;
    if (c < 0xC0) return c;
    if (in(c, 0xC0, 0xDE) && c != 0xD7) return c + 32;
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    if ((in(c, 0x100, 0x137) || in(c, 0x14A, 0x177) || in(c, 0x1DE, 0x1EF) || in(c, 0x1F8, 0x21F) ||
         in(c, 0x3D8, 0x3EF) || in(c, 0x460, 0x481) || in(c, 0x48A, 0x4BF) || in(c, 0x4D0, 0x52F) ||
         in(c, 0x1E00, 0x1E95) || in(c, 0x1EA0, 0x1EFF)) &&
        c % 2 == 0)
        return c + 1;
    if ((in(c, 0x139, 0x148) || in(c, 0x179, 0x17E) || in(c, 0x1CD, 0x1DC) || in(c, 0x4C1, 0x4CE)) && c % 2 == 1)
        return c + 1;
    if (c == 0x386) return 0x3AC;
    if (in(c, 0x388, 0x38A)) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (in(c, 0x38E, 0x38F)) return c + 63;
    if (in(c, 0x391, 0x3A1) || in(c, 0x3A3, 0x3AB)) return c + 32;
    if (in(c, 0x400, 0x40F)) return c + 80;
    if (in(c, 0x410, 0x42F)) return c + 32;
    if (c == 0x4C0) return 0x4CF;
    if (in(c, 0x531, 0x556)) return c + 48;
    if (c == 0x1E9E) return 0xDF;
    if (in(c, 0xFF21, 0xFF3A)) return c + 32;
    return c;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool validUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = decodeRune(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

enum ChannelMember { kStreamID, kName, kIcon, kArchive, kArchiveDuration, kCategory };

std::unique_ptr<JsonScanner> channelScanner(std::vector<ProgChannel>& out) {
    return std::make_unique<JsonScanner>(
        std::vector<std::string>{},
        std::vector<std::string>{"stream_id", "name", "stream_icon", "tv_archive", "tv_archive_duration",
                                 "category_id"},
        JsonScanner::Shape::ArrayOfRecords, JsonScanner::Trailing::Reject, [&out](std::span<const RawValue> v) {
            ProgChannel ch;
            ch.ID = v[kStreamID].unquoted();
            ch.Name = v[kName].str();
            ch.Icon = v[kIcon].str();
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
        const bool ended = it.end < now;
        if (ended && (days == 0 || it.end < oldest)) continue;
        ProgEntry e;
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
    std::stable_sort(out.begin(), out.end(), [](const ProgEntry& a, const ProgEntry& b) { return a.Start < b.Start; });
    return out;
}

std::shared_ptr<const ChannelList> cachedChannels(const std::string& key, const Time& now) {
    auto& cache = channelCache();
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(key);
    if (it == cache.entries.end() || secondsBetween(it->second->fetched, now) >= kChannelCacheSec) return nullptr;
    return it->second;
}

// Fetches the account's channel list and caches it; none when the provider
// could not be reached (the cache then stays as it was).
std::shared_ptr<const ChannelList> fetchChannels(const Provider& p) {
    auto list = std::make_shared<ChannelList>();
    list->fetched = Time::now();
    ChannelListReader reader;
    auto r = playerAPIStream(p, "get_live_streams", "", [&reader](std::string_view chunk) {
        return reader.feed(chunk);
    });
    if (!r) return nullptr;
    list->channels = reader.finish();
    list->lowerNames.reserve(list->channels.size());
    for (const auto& ch : list->channels) list->lowerNames.push_back(lowerText(ch.Name));
    std::shared_ptr<const ChannelList> done = std::move(list);
    auto& cache = channelCache();
    std::lock_guard lock(cache.mu);
    cache.entries[providerKey(p)] = done;
    return done;
}

}  // namespace

std::string lowerText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
            ++i;
            continue;
        }
        char32_t cp;
        size_t n = decodeRune(s, i, cp);
        if (n == 0) {
            out += s[i++];
            continue;
        }
        appendRune(out, lowerRune(cp));
        i += n;
    }
    return out;
}

std::optional<std::string> decodeBase64Text(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(s.size() / 4 * 3);
    for (size_t i = 0; i < s.size(); i += 4) {
        const bool lastQuad = i + 4 == s.size();
        int v[4];
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i + k];
            if (c == '=' && lastQuad && k >= 2) {
                v[k] = 0;
                ++pads;
                continue;
            }
            if (pads > 0) return std::nullopt;  // data after padding
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out += static_cast<char>(bits >> 16);
        if (pads < 2) out += static_cast<char>((bits >> 8) & 0xFF);
        if (pads < 1) out += static_cast<char>(bits & 0xFF);
    }
    // Plain titles of four, eight … letters are valid Base64 too; what they
    // decode to is binary noise, never text.
    if (!validUTF8(out)) return std::nullopt;
    return out;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return std::nullopt;
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        auto d = static_cast<uint64_t>(s[i] - '0');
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
    if (!scanner_->finish()) return {};
    return std::move(channels_);
}

std::vector<ProgChannel> parseChannelList(std::string_view body) {
    ChannelListReader r;
    r.feed(body);
    return r.finish();
}

std::vector<ProgEntry> parseGuide(std::string_view body, int64_t now, int64_t archiveDays) {
    std::vector<GuideItem> items;
    auto scan = guideScanner(items);
    scan->feed(body);
    if (!scan->finish()) return {};
    return guideEntries(items, now, archiveDays);
}

void clearChannelCache() {
    auto& cache = channelCache();
    std::lock_guard lock(cache.mu);
    cache.entries.clear();
}

namespace provider {

namespace {

// The linked profile named by `dev` with a usable provider; answers 404 itself.
std::optional<Provider> profileFor(Server& srv, Request& req, Response& res) {
    auto [prov, dev] = profileProvider(srv.st, req.query("dev"));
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

void programTabs(Server& srv, Request& req, Response& res) {
    const std::optional<Device> dev = profileProvider(srv.st, req.query("dev")).second;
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

void programChannels(Server& srv, Request& req, Response& res) {
    auto prov = profileFor(srv, req, res);
    if (!prov) return;
    auto list = cachedChannels(providerKey(*prov), Time::now());
    if (!list) list = fetchChannels(*prov);
    if (!list) {
        fail(res, 502, "Anbieter nicht erreichbar");
        return;
    }

    const std::string q = lowerText(trimSpace(req.query("q")));
    const std::string cat = req.query("cat");
    const std::string devID = req.query("dev");
    std::unordered_set<std::string> cats, favs;
    srv.st.Read([&](Data& d) {
        for (const auto& dev : d.Devices) {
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
        if (cat == "fav") {
            if (!favs.contains(ch.ID)) continue;
        } else if (!cat.empty()) {
            if (ch.Cat != cat) continue;
        } else if (!cats.empty() && !cats.contains(ch.Cat)) {
            continue;
        }
        if (!q.empty() && list->lowerNames[i].find(q) == std::string::npos) continue;
        writeValue(w, ch);
        ++kept;
    }
    w.endArray();
    writeJSONText(res, 200, w.take());
}

void programEPG(Server& srv, Request& req, Response& res) {
    auto prov = profileFor(srv, req, res);
    if (!prov) return;
    const std::string ch = req.query("ch");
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
    if (!scan->finish()) items.clear();
    const int64_t days = parseDecimal(req.query("archive")).value_or(0);
    writeJSON(res, 200, guideEntries(items, Time::now().unix(), days));
}

void liveSetup(Server& srv, Request& req, Response& res, const Caller& c) {
    if (!c.device) {
        fail(res, 403, "Nur für verbundene Profile");
        return;
    }
    LiveSetupBody body;
    if (!readJSON(req, body)) {
        fail(res, 400, "Ungültige Daten");
        return;
    }
    srv.st.Do([&](Data& d) {
        for (auto& dev : d.Devices) {
            if (dev.ID != c.device->ID) continue;
            dev.LiveCats = std::move(body.categories);
            dev.LiveFavs = std::move(body.favorites);
            break;
        }
    });
    writeJSONText(res, 200, "{\"ok\":true}");
}

}  // namespace provider
}  // namespace kvl
