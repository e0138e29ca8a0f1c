#include "config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace fakeprovider {
namespace {

using Error = std::string;

template <typename T>
using Result = std::expected<T, Error>;

using fakecommon::checkKeys;
using fakecommon::intOf;
using fakecommon::readBool;
using fakecommon::readInt;
using fakecommon::readObject;
using fakecommon::readString;

// The text of a loose value: strings as they are, numbers written out.
std::string looseText(const json::value& v) {
    if (v.is_string()) return std::string(v.as_string());
    if (v.is_null()) return "";
    return json::serialize(v);
}

int64_t looseInt(const json::value& v) {
    std::string s = looseText(v);
    try {
        return std::stoll(s);
    } catch (...) {
        return 0;
    }
}

Result<int64_t> parseWallClock(const std::string& s, int offsetMinutes) {
    std::tm tm{};
    if (s.size() != 19 || !strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) {
        return std::unexpected("\"" + s + "\" is not YYYY-MM-DD HH:MM:SS");
    }
    return int64_t(timegm(&tm)) - int64_t(offsetMinutes) * 60;
}

// A time given as Unix seconds, as provider wall clock text, or by a
// "<name>_in_minutes" member relative to when the configuration was applied.
Result<std::optional<int64_t>> timeMember(const json::object& o, const std::string& name, int64_t base,
                                          int offsetMinutes, const std::string& where) {
    if (auto it = o.find(name); it != o.end()) {
        if (it->value().is_string()) {
            auto t = parseWallClock(std::string(it->value().as_string()), offsetMinutes);
            if (!t) return std::unexpected(where + "." + name + ": " + t.error());
            return std::optional<int64_t>(*t);
        }
        auto t = intOf(it->value(), where + "." + name);
        if (!t) return std::unexpected(t.error());
        return std::optional<int64_t>(*t);
    }
    if (auto it = o.find(name + "_in_minutes"); it != o.end()) {
        auto m = intOf(it->value(), where + "." + name + "_in_minutes");
        if (!m) return std::unexpected(m.error());
        return std::optional<int64_t>(base + *m * 60);
    }
    return std::optional<int64_t>();
}

Result<Knobs> parseKnobs(const json::object& o, const std::string& where) {
    Error err;
    checkKeys(o,
              {"rate", "error_status", "error_first", "drop_after", "drop_first", "stall", "stall_after",
               "stall_first", "total_bytes"},
              where, err);
    Knobs k;
    if (auto it = o.find("rate"); it != o.end() && it->value().is_string()) {
        if (it->value().as_string() != "realtime") err = where + ".rate must be a number or \"realtime\"";
        k.rate = -1;
    } else {
        readInt(o, "rate", k.rate, where, err);
    }
    readInt(o, "error_status", k.errorStatus, where, err);
    readInt(o, "error_first", k.errorFirst, where, err);
    readInt(o, "drop_after", k.dropAfter, where, err);
    readInt(o, "drop_first", k.dropFirst, where, err);
    readBool(o, "stall", k.stall, where, err);
    readInt(o, "stall_after", k.stallAfter, where, err);
    readInt(o, "stall_first", k.stallFirst, where, err);
    readInt(o, "total_bytes", k.totalBytes, where, err);
    if (!err.empty()) return std::unexpected(err);
    return k;
}

Channel channelFrom(json::object defaults, const json::object& given) {
    mergeInto(defaults, given);
    Channel c;
    c.id = looseText(defaults["stream_id"]);
    c.name = looseText(defaults["name"]);
    c.category = looseText(defaults["category_id"]);
    c.epgId = looseText(defaults["epg_channel_id"]);
    c.archive = looseInt(defaults["tv_archive"]) == 1;
    c.archiveDays = int(looseInt(defaults["tv_archive_duration"]));
    c.json = std::move(defaults);
    return c;
}

json::object channelDefaults(int num, int64_t added) {
    return json::object{{"num", num},
                        {"name", ""},
                        {"stream_type", "live"},
                        {"stream_id", 0},
                        {"stream_icon", ""},
                        {"epg_channel_id", ""},
                        {"added", std::to_string(added)},
                        {"is_adult", "0"},
                        {"category_id", "1"},
                        {"custom_sid", ""},
                        {"tv_archive", 0},
                        {"direct_source", ""},
                        {"tv_archive_duration", 0}};
}

}  // namespace

std::string defaultClipPath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "clip.ts";
    std::string exe(buf, size_t(n));
    auto slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/clip.ts";
}

std::expected<std::shared_ptr<const Config>, std::string> Config::build(json::object raw, const Config* previous) {
    auto cfg = std::make_shared<Config>();
    cfg->appliedAt = std::time(nullptr);
    Error err;
    // A null member stands for an absent one, so a patch can remove a setting.
    json::object o = raw;
    for (auto it = o.begin(); it != o.end();) {
        it = it->value().is_null() ? o.erase(it) : std::next(it);
    }
    checkKeys(o,
              {"port", "bind", "log_file", "username", "password", "utc_offset_minutes", "user_info", "server_info",
               "active_cons_from_streams", "categories", "channels", "synthetic_channels", "guide",
               "generated_guide", "streams", "api_delay_ms", "api_drop", "api_raw", "clip"},
              "config", err);
    readInt(o, "port", cfg->port, "config", err);
    readString(o, "bind", cfg->bind, "config", err);
    readString(o, "log_file", cfg->logFile, "config", err);
    readString(o, "username", cfg->username, "config", err);
    readString(o, "password", cfg->password, "config", err);
    readInt(o, "utc_offset_minutes", cfg->utcOffsetMinutes, "config", err);
    readObject(o, "user_info", cfg->userInfo, "config", err);
    readObject(o, "server_info", cfg->serverInfo, "config", err);
    readBool(o, "active_cons_from_streams", cfg->activeConsFromStreams, "config", err);
    readInt(o, "api_delay_ms", cfg->apiDelayMs, "config", err);
    readBool(o, "api_drop", cfg->apiDrop, "config", err);
    if (!err.empty()) return std::unexpected(err);

    if (auto it = o.find("categories"); it != o.end()) {
        if (!it->value().is_array()) return std::unexpected("config.categories must be an array");
        cfg->categories = it->value().as_array();
    }

    if (auto it = o.find("channels"); it != o.end()) {
        if (!it->value().is_array()) return std::unexpected("config.channels must be an array");
        int num = 0;
        for (const auto& v : it->value().as_array()) {
            ++num;
            if (!v.is_object() || !v.as_object().contains("stream_id")) {
                return std::unexpected(fmt::format("config.channels[{}] must be an object with stream_id", num - 1));
            }
            auto defaults = channelDefaults(num, cfg->appliedAt);
            defaults["name"] = "Sender " + looseText(v.as_object().at("stream_id"));
            Channel c = channelFrom(std::move(defaults), v.as_object());
            if (cfg->channelIndex.count(c.id)) return std::unexpected("duplicate stream_id " + c.id);
            cfg->channelIndex[c.id] = cfg->channels.size();
            cfg->channels.push_back(std::move(c));
        }
    }

    json::object synth;
    readObject(o, "synthetic_channels", synth, "config", err);
    checkKeys(synth, {"count", "first_id", "categories", "first_category_id", "archive_days", "name_prefix"},
              "config.synthetic_channels", err);
    readInt(synth, "count", cfg->syntheticCount, "config.synthetic_channels", err);
    readInt(synth, "first_id", cfg->syntheticFirstId, "config.synthetic_channels", err);
    readInt(synth, "categories", cfg->syntheticCategories, "config.synthetic_channels", err);
    readInt(synth, "first_category_id", cfg->syntheticFirstCategory, "config.synthetic_channels", err);
    readInt(synth, "archive_days", cfg->syntheticArchiveDays, "config.synthetic_channels", err);
    readString(synth, "name_prefix", cfg->syntheticPrefix, "config.synthetic_channels", err);
    if (!err.empty()) return std::unexpected(err);
    if (cfg->syntheticCount < 0 || cfg->syntheticCategories < 1) {
        return std::unexpected("config.synthetic_channels: count must be >= 0 and categories >= 1");
    }

    json::object gen;
    readObject(o, "generated_guide", gen, "config", err);
    checkKeys(gen, {"enabled", "slot_minutes", "hours_back", "hours_ahead", "titles"}, "config.generated_guide", err);
    readBool(gen, "enabled", cfg->generatedGuide, "config.generated_guide", err);
    readInt(gen, "slot_minutes", cfg->slotMinutes, "config.generated_guide", err);
    readInt(gen, "hours_back", cfg->hoursBack, "config.generated_guide", err);
    readInt(gen, "hours_ahead", cfg->hoursAhead, "config.generated_guide", err);
    if (!err.empty()) return std::unexpected(err);
    if (cfg->slotMinutes < 1) return std::unexpected("config.generated_guide.slot_minutes must be >= 1");
    if (auto it = gen.find("titles"); it != gen.end()) {
        if (!it->value().is_array()) return std::unexpected("config.generated_guide.titles must be an array");
        for (const auto& t : it->value().as_array()) {
            if (!t.is_string()) return std::unexpected("config.generated_guide.titles must hold strings");
            cfg->titles.emplace_back(t.as_string());
        }
    }
    if (cfg->titles.empty()) cfg->titles = {"Nachrichten", "Wetter", "Dokumentation", "Spielfilm", "Magazin"};

    json::object guide;
    readObject(o, "guide", guide, "config", err);
    if (!err.empty()) return std::unexpected(err);
    const int64_t minute = cfg->appliedAt - cfg->appliedAt % 60;
    for (const auto& ch : guide) {
        if (ch.value().is_null()) continue;
        const std::string where = "config.guide." + std::string(ch.key());
        if (!ch.value().is_array()) return std::unexpected(where + " must be an array");
        auto& list = cfg->guide[std::string(ch.key())];
        for (const auto& v : ch.value().as_array()) {
            if (!v.is_object()) return std::unexpected(where + " must hold objects");
            const auto& p = v.as_object();
            checkKeys(p,
                      {"title", "description", "lang", "plain", "start", "start_in_minutes", "end", "end_in_minutes",
                       "duration_minutes"},
                      where, err);
            Programme prog;
            readString(p, "title", prog.title, where, err);
            readString(p, "description", prog.description, where, err);
            readString(p, "lang", prog.lang, where, err);
            readBool(p, "plain", prog.plain, where, err);
            if (!err.empty()) return std::unexpected(err);
            auto start = timeMember(p, "start", minute, cfg->utcOffsetMinutes, where);
            if (!start) return std::unexpected(start.error());
            auto end = timeMember(p, "end", minute, cfg->utcOffsetMinutes, where);
            if (!end) return std::unexpected(end.error());
            if (!*start) return std::unexpected(where + ": a programme needs start or start_in_minutes");
            prog.start = **start;
            if (*end) {
                prog.end = **end;
            } else if (auto d = p.find("duration_minutes"); d != p.end()) {
                auto m = intOf(d->value(), where + ".duration_minutes");
                if (!m) return std::unexpected(m.error());
                prog.end = prog.start + *m * 60;
            } else {
                return std::unexpected(where + ": a programme needs end, end_in_minutes or duration_minutes");
            }
            list.push_back(std::move(prog));
        }
        std::stable_sort(list.begin(), list.end(), [](const Programme& a, const Programme& b) { return a.start < b.start; });
    }

    readObject(o, "streams", cfg->streams, "config", err);
    if (!err.empty()) return std::unexpected(err);
    for (auto it = cfg->streams.begin(); it != cfg->streams.end();) {
        it = it->value().is_null() ? cfg->streams.erase(it) : std::next(it);
    }
    for (const auto& s : cfg->streams) {
        const std::string where = "config.streams." + std::string(s.key());
        if (!s.value().is_object()) return std::unexpected(where + " must be an object");
        if (auto k = parseKnobs(s.value().as_object(), where); !k) return std::unexpected(k.error());
    }

    json::object raws;
    readObject(o, "api_raw", raws, "config", err);
    if (!err.empty()) return std::unexpected(err);
    for (const auto& r : raws) {
        if (r.value().is_null()) continue;
        if (!r.value().is_string()) return std::unexpected("config.api_raw values must be strings");
        cfg->apiRaw[std::string(r.key())] = std::string(r.value().as_string());
    }

    std::string clipPath;
    readString(o, "clip", clipPath, "config", err);
    if (!err.empty()) return std::unexpected(err);
    const bool explicitClip = !clipPath.empty();
    if (!explicitClip) clipPath = defaultClipPath();
    if (previous && previous->clip && previous->clip->path() == clipPath) {
        cfg->clip = previous->clip;
    } else {
        auto clip = Clip::load(clipPath);
        if (clip) {
            cfg->clip = *clip;
        } else if (explicitClip) {
            return std::unexpected(clip.error());
        }
    }

    cfg->raw = std::move(raw);
    return std::shared_ptr<const Config>(std::move(cfg));
}

std::optional<Channel> Config::channel(const std::string& id) const {
    if (auto it = channelIndex.find(id); it != channelIndex.end()) return channels[it->second];
    if (syntheticCount == 0 || id.empty() || id.size() > 18) return std::nullopt;
    for (char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const int64_t n = std::stoll(id) - syntheticFirstId;
    if (n < 0 || n >= syntheticCount) return std::nullopt;
    auto j = channelDefaults(int(channels.size() + n + 1), appliedAt);
    j["name"] = fmt::format("{} {}", syntheticPrefix, n + 1);
    j["stream_id"] = syntheticFirstId + n;
    j["epg_channel_id"] = fmt::format("synth{}.de", n + 1);
    j["category_id"] = std::to_string(syntheticFirstCategory + n % syntheticCategories);
    if (syntheticArchiveDays > 0) {
        j["tv_archive"] = 1;
        j["tv_archive_duration"] = std::to_string(syntheticArchiveDays);
    }
    return channelFrom(std::move(j), {});
}

Knobs Config::knobs(const std::string& kind, const std::string& id) const {
    json::object merged;
    for (const std::string& key : {std::string("*"), kind + "/*", id, kind + "/" + id}) {
        if (auto it = streams.find(key); it != streams.end()) mergeInto(merged, it->value().as_object());
    }
    return parseKnobs(merged, "streams").value_or(Knobs{});
}

const std::string& Config::allChannelsJson() const {
    std::call_once(allOnce_, [this] {
        json::array all;
        all.reserve(channels.size() + size_t(syntheticCount));
        for (const auto& c : channels) all.push_back(c.json);
        for (int64_t i = 0; i < syntheticCount; ++i) all.push_back(channel(std::to_string(syntheticFirstId + i))->json);
        allJson_ = json::serialize(all);
    });
    return allJson_;
}

}  // namespace fakeprovider
