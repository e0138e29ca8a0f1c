#include "api.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace fakeprovider {
namespace {

std::string stripQuotes(std::string s) {
    while (!s.empty() && s.front() == '"') s.erase(0, 1);
    while (!s.empty() && s.back() == '"') s.pop_back();
    return s;
}

json::object accountInfo(const Config& cfg, const ApiContext& ctx) {
    json::object user{{"username", cfg.username},
                      {"password", cfg.password},
                      {"message", ""},
                      {"auth", 1},
                      {"status", "Active"},
                      {"exp_date", std::to_string(cfg.appliedAt + 365 * 86400)},
                      {"is_trial", "0"},
                      {"active_cons", "0"},
                      {"created_at", std::to_string(cfg.appliedAt - 30 * 86400)},
                      {"max_connections", "1"},
                      {"allowed_output_formats", json::array{"m3u8", "ts"}}};
    mergeInto(user, cfg.userInfo);
    if (cfg.activeConsFromStreams) user["active_cons"] = std::to_string(ctx.openStreams);
    const int off = cfg.utcOffsetMinutes;
    json::object server{{"url", ctx.host},
                        {"port", std::to_string(ctx.port)},
                        {"https_port", ""},
                        {"server_protocol", "http"},
                        {"rtmp_port", ""},
                        {"timezone", off == 0 ? std::string("UTC")
                                              : fmt::format("UTC{}{:02}:{:02}", off < 0 ? '-' : '+', std::abs(off) / 60,
                                                            std::abs(off) % 60)},
                        {"timestamp_now", ctx.now},
                        {"time_now", wallClock(ctx.now, off)}};
    mergeInto(server, cfg.serverInfo);
    return json::object{{"user_info", std::move(user)}, {"server_info", std::move(server)}};
}

std::string liveStreams(const Config& cfg, const std::map<std::string, std::string>& q) {
    auto cat = q.find("category_id");
    if (cat == q.end() || cat->second.empty()) return cfg.allChannelsJson();
    json::array out;
    for (const auto& c : cfg.channels) {
        if (c.category == cat->second) out.push_back(c.json);
    }
    for (int64_t i = 0; i < cfg.syntheticCount; ++i) {
        if (std::to_string(cfg.syntheticFirstCategory + i % cfg.syntheticCategories) != cat->second) continue;
        out.push_back(cfg.channel(std::to_string(cfg.syntheticFirstId + i))->json);
    }
    return json::serialize(out);
}

std::string liveCategories(const Config& cfg) {
    json::array out = cfg.categories;
    if (cfg.syntheticCount > 0) {
        for (int i = 0; i < cfg.syntheticCategories; ++i) {
            out.push_back(json::object{{"category_id", std::to_string(cfg.syntheticFirstCategory + i)},
                                       {"category_name", fmt::format("Kategorie {}", i + 1)},
                                       {"parent_id", 0}});
        }
    }
    return json::serialize(out);
}

// The configured guide of a channel, or programmes every slot around now.
std::vector<Programme> programmes(const Config& cfg, const Channel& ch, int64_t now) {
    if (auto it = cfg.guide.find(ch.id); it != cfg.guide.end()) return it->second;
    std::vector<Programme> out;
    if (!cfg.generatedGuide) return out;
    const int64_t slot = int64_t(cfg.slotMinutes) * 60;
    const int64_t first = (now - int64_t(cfg.hoursBack) * 3600) / slot;
    const int64_t last = (now + int64_t(cfg.hoursAhead) * 3600) / slot;
    int64_t salt = 0;
    for (char c : ch.id) salt = salt * 31 + c;
    for (int64_t n = first; n <= last; ++n) {
        Programme p;
        p.start = n * slot;
        p.end = p.start + slot;
        p.title = cfg.titles[size_t(((n + salt) % int64_t(cfg.titles.size()) + int64_t(cfg.titles.size())) %
                                    int64_t(cfg.titles.size()))];
        p.description = fmt::format("{} um {} auf {}", p.title, wallClock(p.start, cfg.utcOffsetMinutes).substr(11, 5),
                                    ch.name);
        out.push_back(std::move(p));
    }
    return out;
}

json::object listing(const Config& cfg, const Channel& ch, const Programme& p, size_t index, int64_t now) {
    const bool ended = p.end < now;
    const bool archived = ended && ch.archive && p.end >= now - int64_t(std::max(ch.archiveDays, 1)) * 86400;
    const std::string epg = ch.epgId.empty() ? ch.id : ch.epgId;
    return json::object{{"id", fmt::format("{}{:05}", ch.id, index)},
                        {"epg_id", epg},
                        {"title", p.plain ? p.title : base64(p.title)},
                        {"lang", p.lang},
                        {"start", wallClock(p.start, cfg.utcOffsetMinutes)},
                        {"end", wallClock(p.end, cfg.utcOffsetMinutes)},
                        {"description", p.plain ? p.description : base64(p.description)},
                        {"channel_id", epg},
                        {"start_timestamp", std::to_string(p.start)},
                        {"stop_timestamp", std::to_string(p.end)},
                        {"now_playing", p.start <= now && now < p.end ? 1 : 0},
                        {"has_archive", archived ? 1 : 0}};
}

std::string guideAnswer(const Config& cfg, const std::map<std::string, std::string>& q, int64_t now, bool shortForm) {
    json::array out;
    auto id = q.find("stream_id");
    std::optional<Channel> ch;
    if (id != q.end()) ch = cfg.channel(stripQuotes(id->second));
    if (ch) {
        auto list = programmes(cfg, *ch, now);
        size_t limit = list.size();
        if (shortForm) {
            limit = 4;
            if (auto l = q.find("limit"); l != q.end()) {
                try {
                    limit = size_t(std::max(0LL, std::stoll(l->second)));
                } catch (...) {
                }
            }
        }
        for (size_t i = 0; i < list.size() && out.size() < limit; ++i) {
            if (shortForm && list[i].end <= now) continue;
            out.push_back(listing(cfg, *ch, list[i], i, now));
        }
    }
    return json::serialize(json::object{{"epg_listings", std::move(out)}});
}

}  // namespace

std::string playerApi(const Config& cfg, const std::map<std::string, std::string>& q, const ApiContext& ctx) {
    auto get = [&](const char* k) {
        auto it = q.find(k);
        return it == q.end() ? std::string() : it->second;
    };
    if (get("username") != cfg.username || get("password") != cfg.password) {
        return json::serialize(json::object{{"user_info", json::object{{"auth", 0}}}});
    }
    const std::string action = get("action");
    if (auto raw = cfg.apiRaw.find(action); raw != cfg.apiRaw.end()) return raw->second;
    if (action.empty()) return json::serialize(accountInfo(cfg, ctx));
    if (action == "get_live_streams") return liveStreams(cfg, q);
    if (action == "get_live_categories") return liveCategories(cfg);
    if (action == "get_simple_data_table") return guideAnswer(cfg, q, ctx.now, false);
    if (action == "get_short_epg") return guideAnswer(cfg, q, ctx.now, true);
    return "[]";
}

std::string maskPassword(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
    std::string out;
    // Stream paths: /<kind>/<user>/<password>/...
    std::vector<std::string_view> segs;
    for (size_t pos = 0; pos <= path.size();) {
        auto slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        segs.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    const bool stream = segs.size() > 3 && segs[0].empty() &&
                        (segs[1] == "live" || segs[1] == "timeshift" || segs[1] == "movie" || segs[1] == "series");
    for (size_t i = 0; i < segs.size(); ++i) {
        if (i > 0) out += '/';
        out += stream && i == 3 ? std::string_view("***") : segs[i];
    }
    if (path.size() < target.size()) {
        out += '?';
        bool first = true;
        while (true) {
            auto amp = query.find('&');
            std::string_view part = query.substr(0, amp);
            if (!first) out += '&';
            first = false;
            auto eq = part.find('=');
            if (percentDecode(part.substr(0, eq), true) == "password" && eq != std::string_view::npos) {
                out.append(part.substr(0, eq + 1));
                out += "***";
            } else {
                out.append(part);
            }
            if (amp == std::string_view::npos) break;
            query = query.substr(amp + 1);
        }
    }
    return out;
}

std::string base64(std::string_view in) {
    static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += kTable[v >> 18];
        out += kTable[(v >> 12) & 63];
        out += kTable[(v >> 6) & 63];
        out += kTable[v & 63];
    }
    if (i + 1 == in.size()) {
        const uint32_t v = uint8_t(in[i]) << 16;
        out += kTable[v >> 18];
        out += kTable[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += kTable[v >> 18];
        out += kTable[(v >> 12) & 63];
        out += kTable[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string wallClock(int64_t unix, int offsetMinutes) {
    std::time_t t = std::time_t(unix + int64_t(offsetMinutes) * 60);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

}  // namespace fakeprovider
