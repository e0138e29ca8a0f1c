/*
 * Builds the URLs for a linked provider account and reads the provider's player_api.php answers.
 * providerBase and playerURL normalise the server and append the escaped credentials.
 * playerAPIStream and Area::status stream a response body into a sink; status feeds a JsonScanner
 * that picks four user_info members and caches the result per providerKey in conns_.
 * Area::accountingLoop repeatedly queues a status poll for each distinct linked account, using
 * polling_ under pollingMu_ so one key never has two polls in flight. The remaining helpers choose
 * an account for a recording, build live and catch-up URLs, list who is using an account's
 * connections, and register the routes.
 */
#include "provider/provider.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "http/frame.h"
#include "http/http_client.h"
#include "core/store.h"
#include "core/url_escape.h"
#include "provider/handlers.h"
#include "provider/json_scan.h"

namespace kvl {
namespace {

// Matches the six ASCII whitespace characters only, independent of any locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool startsWithFold(std::string_view s, std::string_view prefix) {
    // The size check comes first, so substr never runs on a string shorter than the prefix.
    return s.size() >= prefix.size() && equalFoldAscii(s.substr(0, prefix.size()), prefix);
}

// Letters map to 10..35 so one test works for every base. Any other character maps to 99, which is
// never below a base, so the digit scan in flexIntText stops there.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

std::string playerURL(const Provider& p) {
    // Credentials are query-escaped, so "p&w" becomes "p%26w". With an empty server, the result
    // starts directly at "/player_api.php".
    return providerBase(p) + "/player_api.php?username=" + queryEscape(p.Username) +
           "&password=" + queryEscape(p.Password);
}

}  // namespace

std::string providerBase(const Provider& p) {
    std::string_view s = trimSpace(p.Server);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.empty()) return {};
    if (startsWithFold(s, "http://") || startsWithFold(s, "https://")) return std::string(s);
    return "http://" + std::string(s);
}

// Reads like a formatted-input scanner reading an untyped integer: optional
// sign, base prefix 0x/0o/0b or a bare 0 for octal, digits with single
// underscores between them, stopping at the first character that cannot
// continue the number.
int64_t flexIntText(std::string_view raw) {
    // Quote characters are stripped from both ends, any number of them, and only then leading
    // whitespace, so "\" 42\"" reads as 42. Failure returns -1, which cannot be told apart from a
    // literal -1.
    std::string_view s = trimSpace(raw);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    if (s.empty()) return -1;

    size_t i = 0;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        ++i;
    }
    int base = 10;
    bool prefixed = false;  // 0x, 0o or 0b: underscores may follow the prefix
    size_t digitsFrom = i;
    // A lone leading 0 switches to octal and stays in the digit run, so "017" is 15, "0" is 0, and
    // "08" stops at the 8 and gives 0.
    if (i < s.size() && s[i] == '0') {
        if (i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
            base = 16, prefixed = true, i += 2;
        } else if (i + 1 < s.size() && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
            base = 8, prefixed = true, i += 2;
        } else if (i + 1 < s.size() && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
            base = 2, prefixed = true, i += 2;
        } else {
            base = 8;  // the leading 0 itself is the first octal digit
        }
        digitsFrom = i;
    }
    size_t end = digitsFrom;
    while (end < s.size() && (s[end] == '_' || digitValue(s[end]) < base)) ++end;
    std::string_view digits = s.substr(digitsFrom, end - digitsFrom);

    // Underscores only between digits (or right after a base prefix).
    bool sawDigit = prefixed, lastUnderscore = false, any = false;
    for (char c : digits) {
        if (c == '_') {
            if (!sawDigit) return -1;
            sawDigit = false;
            lastUnderscore = true;
            continue;
        }
        sawDigit = true;
        lastUnderscore = false;
        any = true;
    }
    if (!any || lastUnderscore) return -1;

    // A negative value may reach INT64_MAX + 1 in magnitude, so INT64_MIN is representable.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t v = 0;
    for (char c : digits) {
        if (c == '_') continue;
        auto d = static_cast<uint64_t>(digitValue(c));
        // v * base + d ≤ limit holds exactly when v ≤ (limit − d) / base with floor division, so
        // this test catches overflow before it happens.
        if (v > (limit - d) / base) return -1;
        v = v * base + d;
    }
    // Only INT64_MIN has v == limit, and negating it as int64 would overflow, so it is returned
    // directly.
    if (negative) return v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
}

int64_t flexInt(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::int64:
            return v.get_int64();
        case boost::json::kind::uint64:
            // An unsigned value above INT64_MAX cannot be returned and counts as no number.
            return v.get_uint64() > uint64_t(std::numeric_limits<int64_t>::max()) ? -1
                                                                                  : int64_t(v.get_uint64());
        case boost::json::kind::double_:
            // The shortest form that reads back the same, as a provider writes it.
            return flexIntText(fmt::format("{}", v.get_double()));
        case boost::json::kind::string: {
            RawValue raw{RawValue::Kind::String, std::string(v.get_string())};
            return flexIntText(raw.rawText());
        }
        default:
            return -1;  // null, true, false, objects and arrays hold no number
    }
}

// action and extra are appended verbatim, so extra must already be escaped and start with '&',
// e.g. "&stream_id=42". Body chunks go to sink. A body error of kind Aborted counts as success;
// request failures and other body errors return their message.
std::expected<void, std::string> playerAPIStream(const Provider& p, std::string_view action,
                                                 std::string_view extra,
                                                 const std::function<bool(std::string_view)>& sink,
                                                 std::stop_token stop) {
    HttpRequestOptions opt;
    opt.url = playerURL(p) + "&action=" + std::string(action) + std::string(extra);
    opt.timeout = kPlayerAPITimeout;
    opt.maxBytes = kPlayerAPIMaxBytes;
    opt.sink = sink;
    opt.stop = std::move(stop);
    auto r = httpRequest(opt);
    if (!r) return std::unexpected(r.error().message);
    if (r->bodyError && r->bodyError->kind != HttpErrorKind::Aborted) return std::unexpected(r->bodyError->message);
    return {};
}

namespace provider {

// Keeps references only: the store and task runner must outlive the Area.
Area::Area(Store& store, Tasks& taskRunner) : st(store), tasks(taskRunner) {}

ConnInfo Area::status(const Provider& p, double maxAgeSec, std::stop_token stop) {
    // An account without a server gets a default ConnInfo and no request.
    if (p.Server.empty()) return {};
    const std::string key = providerKey(p);
    Time now = Time::now();
    if (auto known = conns_.fresh(key, maxAgeSec, now)) return *known;

    ConnInfo e;
    // -1 marks the counts as unknown until a parsed answer overwrites them.
    e.Active = -1;
    e.Max = -1;
    e.At = now;

    RawValue active, max, expDate, status;
    // The scanner reads four members of the user_info object in the given order and hands their
    // raw values to the callback, which copies them into the locals above.
    JsonScanner scan({"user_info"}, {"active_cons", "max_connections", "exp_date", "status"},
                     JsonScanner::Shape::Record, JsonScanner::Trailing::Ignore,
                     [&](std::span<const RawValue> v) {
                         active = v[0], max = v[1], expDate = v[2], status = v[3];
                     });
    HttpRequestOptions opt;
    opt.url = playerURL(p);
    opt.timeout = kStatusTimeout;
    opt.maxBytes = kStatusMaxBytes;
    opt.sink = [&scan](std::string_view chunk) { return scan.feed(chunk); };
    opt.stop = stop;
    auto r = httpRequest(opt);
    // A cancelled poll returns without touching the cache, so the next caller asks again.
    if (stop.stop_requested()) return e;
    bool transferOK = r && (!r->bodyError || r->bodyError->kind == HttpErrorKind::Aborted);
    if (transferOK && scan.finish()) {
        e.Active = flexIntOf(active);
        e.Max = flexIntOf(max);
        int64_t exp = flexIntOf(expDate);
        // Expired is set when status equals "expired" in any case, or when exp_date is a positive
        // time already past; 0 or -1 means no expiry.
        e.Expired = equalFoldAscii(status.str(), "expired") || (exp > 0 && exp < Time::now().unix());
        e.OK = e.Max >= 1 && e.Active >= 0;
    }
    // Failed results are cached as well, so a failing provider is not asked again until the entry
    // is older than maxAgeSec.
    conns_.put(key, e);
    return e;
}

// Returns whatever conns_ holds for the key and never makes a request.
ConnInfo Area::cached(const Provider& p) { return conns_.get(providerKey(p)); }

void Area::accountingLoop(std::stop_token stop) {
    // The do-while runs the first round immediately and stops when sleepFor returns false.
    do {
        std::vector<Provider> accounts = st.Read([](const Data& d) {
            std::vector<Provider> out;
            std::set<std::string> seen;
            for (const auto& dev : d.Devices) {
                if (dev.Unlinked || dev.Provider.Server.empty()) continue;
                // Several devices can share one account; providerKey dedupes them so each account
                // is polled once per round.
                if (seen.insert(providerKey(dev.Provider)).second) out.push_back(dev.Provider);
            }
            return out;
        });
        for (auto& p : accounts) {
            std::string key = providerKey(p);
            {
                // An account whose provider is slow to answer keeps one poll
                // on its way; the next round does not pile another on it.
                std::lock_guard lock(pollingMu_);
                // Skips a key whose poll is still in flight.
                if (!polling_.insert(key).second) continue;
            }
            bool queued = tasks.run("Verbindungsabfrage", [this, p, key](std::stop_token pollStop) {
                // The destructor clears the polling mark when the task ends, even if status
                // throws. key refers to the lambda's own copy, which lives as long as the task
                // body.
                struct Done {
                    Area& area;
                    const std::string& key;
                    ~Done() {
                        std::lock_guard lock(area.pollingMu_);
                        area.polling_.erase(key);
                    }
                } done{*this, key};
                // maxAgeSec of 2 makes the poll bypass anything but a just-written cache entry.
                status(p, 2.0, pollStop);
            });
            // When the task was not queued, nothing would ever clear the mark, so it is cleared
            // here.
            if (!queued) {
                std::lock_guard lock(pollingMu_);
                polling_.erase(key);
            }
        }
    } while (tasks.sleepFor(stop, kAccountingPeriod));
}

}  // namespace provider

// Tries the recording's own device first. Next comes the first device with a server in the same
// profile, or any device with a server if the recording has no profile. Last comes the global
// Settings.Provider. The result may still have no server.
Provider providerFor(const Data& d, const Recording& r) {
    Provider p;
    for (const auto& dev : d.Devices) {
        if (dev.ID == r.DeviceID) {
            p = dev.Provider;
            break;
        }
    }
    if (p.Server.empty()) {
        for (const auto& dev : d.Devices) {
            if (dev.Provider.Server.empty()) continue;
            if (!r.Profile.empty() && dev.Profile != r.Profile) continue;
            p = dev.Provider;
            break;
        }
    }
    if (p.Server.empty()) p = d.Settings.Provider;
    return p;
}

Provider providerFor(Store& st, const Recording& r) {
    return st.Read([&](const Data& d) { return providerFor(d, r); });
}

// Unlinked devices count as absent, and the device is returned as a copy taken inside the read.
std::pair<Provider, std::optional<Device>> profileProvider(Store& st, const std::string& deviceId) {
    return st.Read([&](const Data& d) -> std::pair<Provider, std::optional<Device>> {
        for (const auto& dev : d.Devices)
            if (dev.ID == deviceId && !dev.Unlinked) return {dev.Provider, dev};
        return {Provider{}, std::nullopt};
    });
}

namespace {

std::string formatStart(int64_t y, unsigned mo, unsigned d, int64_t h, int64_t mi) {
    // Produces YYYY-MM-DD:HH-MM, with a colon between date and time and a dash between hour and
    // minute.
    return fmt::format("{:04}-{:02}-{:02}:{:02}-{:02}", y, mo, d, h, mi);
}

bool twoDigits(std::string_view s, size_t at, int& out) {
    // Reads s[at] and s[at+1] unchecked; parseWallClock has already fixed the length at 19.
    if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    out = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

// "YYYY-MM-DD HH:MM:SS" as Unix seconds of that wall-clock time read as UTC.
std::optional<int64_t> parseWallClock(std::string_view s) {
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    int year = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        year = year * 10 + (s[i] - '0');
    }
    int mo, d, h, mi, sec;
    if (!twoDigits(s, 5, mo) || !twoDigits(s, 8, d) || !twoDigits(s, 11, h) || !twoDigits(s, 14, mi) ||
        !twoDigits(s, 17, sec))
        return std::nullopt;
    // The day's upper bound depends on month and leap year, so it is checked below once both are
    // known.
    if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59 || d < 1) return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int dim = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
    if (d > dim) return std::nullopt;
    // Treats the time as UTC: days since the Unix epoch times 86400 plus the time of day. No zone
    // is applied.
    return daysFromCivil(year, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + sec;
}

}  // namespace

std::string catchupURL(const Provider& p, const Recording& r, const Settings& s) {
    // Padding is capped at 300 seconds.
    const int64_t pad = std::min<int64_t>(s.PadBefore, 300);
    const Time from = r.Start.addSeconds(-static_cast<double>(pad));
    const Time::Parts lp = from.inLocal().parts();
    // By default the start is the local wall-clock time of Start minus the padding.
    std::string start = formatStart(lp.year, unsigned(lp.month), unsigned(lp.day), lp.hour, lp.minute);

    if (r.ServerStart.size() >= 19) {
        // When ServerStart begins with a valid wall-clock time, that provider time minus the
        // padding replaces the local start, with no zone conversion.
        if (auto wall = parseWallClock(std::string_view(r.ServerStart).substr(0, 19))) {
            int64_t t = *wall - pad;
            // Floor division keeps rem in 0..86399 for times before the epoch, e.g. t = −1 gives
            // days −1 and rem 86399.
            int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
            int64_t rem = t - days * 86400;
            int64_t y;
            unsigned mo, d;
            civilFromDays(days, y, mo, d);
            start = formatStart(y, mo, d, rem / 3600, rem / 60 % 60);
        }
    }
    // The duration in minutes counts from the padded start to End plus 5, e.g. a 90-minute show
    // with 300 s padding gives 95 + 5 = 100.
    const auto minutes = static_cast<int64_t>(std::trunc(secondsBetween(from, r.End) / 60.0)) + 5;
    return providerBase(p) + "/timeshift/" + pathEscape(p.Username) + "/" + pathEscape(p.Password) + "/" +
           std::to_string(minutes) + "/" + start + "/" + pathEscape(r.ChannelID) + ".ts";
}

std::string liveURL(const Provider& p, const std::string& channel) {
    return providerBase(p) + "/live/" + pathEscape(p.Username) + "/" + pathEscape(p.Password) + "/" +
           pathEscape(channel) + ".ts";
}

std::vector<ConnUse> connectionUses(const Data& d, const Device& caller, const std::string& me, const Time& now) {
    // Only linked devices on the same account, by providerKey, are counted.
    const std::string key = providerKey(caller.Provider);
    std::vector<ConnUse> out;
    for (const auto& dev : d.Devices) {
        if (dev.Unlinked || providerKey(dev.Provider) != key) continue;
        for (const auto& rec : d.Recordings) {
            if (rec.Status != RecordingStatus::Recording) continue;
            // A recording belongs to a device by DeviceID, or by profile when it has no DeviceID.
            bool mine = rec.DeviceID == dev.ID || (rec.DeviceID.empty() && rec.Profile == dev.Profile);
            if (mine) out.push_back(ConnUse{"Media Server", "Aufnahme", dev.Profile, rec.Title});
        }
        for (const auto& [name, seen] : dev.Seen) {
            // A client counts only while it reports something playing and was seen less than 45
            // seconds ago.
            if (seen.Playing.empty() || secondsBetween(seen.At, now) >= 45) continue;
            // The caller's own client, named by me, is left out so it does not count itself.
            if (dev.ID == caller.ID && name == me) continue;
            out.push_back(ConnUse{name, seen.Platform, dev.Profile, seen.Playing});
        }
    }
    return out;
}

namespace provider {

void connectionUsers(Area& area, Request& req, Response& res, const Caller& c) {
    std::vector<ConnUse> uses;
    // Only device callers get uses; other callers receive an empty array.
    if (c.device) {
        const std::string me = req.header("X-KVL-Device");
        const Time now = Time::now();
        uses = area.st.Read([&](const Data& d) { return connectionUses(d, *c.device, me, now); });
    }
    writeJSON(res, 200, uses);
}

void Area::registerRoutes(Router& router) {
    // handlersOf binds each handler to this Area. Every route only requires sign-in here, so finer
    // checks such as device-only access happen inside the handlers.
    auto on = handlersOf(*this);
    router.handle("GET", "/api/connection-users", Access::SignedIn, on(connectionUsers));
    router.handle("POST", "/api/live-setup", Access::SignedIn, on(liveSetup));
    router.handle("GET", "/api/program/tabs", Access::SignedIn, on(programTabs));
    router.handle("GET", "/api/program/channels", Access::SignedIn, on(programChannels));
    router.handle("GET", "/api/program/epg", Access::SignedIn, on(programEPG));
}

}  // namespace provider
}  // namespace kvl
