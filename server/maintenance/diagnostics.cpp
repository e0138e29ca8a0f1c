/*
 * Builds a support report as JSON and sends it to the cloud on POST /api/diagnostics. buildReport
 * takes counts, settings and secrets out of the store in one read. It then adds network facts,
 * port-test results, disk figures and event-log lines, and passes free text through a LogMasker
 * built from those secrets. LogMasker::mask replaces secrets with "***", then shortens IPv6 runs,
 * then IPv4 runs, using replaceRuns and shortIP. The route handler limits and decodes the body,
 * requires a message, builds the report and forwards it with the server's identity, answering the
 * cloud's report code or a 502.
 */
#include "maintenance/diagnostics.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/caller.h"
#include "core/text.h"

namespace kvl::maintenance {
namespace {

// Cap on error lines in the report; errorLines stops scanning once this many matches are
// collected.
constexpr size_t kErrorLines = 15;
// Cap on lines in the optional full log; recentLines takes this many newest entries.
constexpr size_t kLogLines = 300;
// What the help page lets people type, with room to spare; a longer body is
// no report.
constexpr size_t kMaxDiagnosticsBody = 64 * 1024;
// LogMasker drops shorter values, so a three-character value such as "tok" stays visible and an
// empty setting is never searched for.
constexpr size_t kMinMaskedSecret = 4;

// Decoded from the request JSON through the Fields mapping below; includeLog stays false when the
// member is absent.
struct DiagnosticsBody {
    std::string message;
    std::string contact;
    bool includeLog = false;
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// inet_pton with AF_INET accepts only a complete dotted quad, so times, ports and versions like
// "0.5.1" never pass.
bool validV4(const std::string& s) {
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool validV6(const std::string& s) {
    in6_addr a{};
    return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Replaces each maximal run of `inRun` characters for which `shorten`
// answers a text.
template <class InRun, class Shorten>
std::string replaceRuns(std::string_view s, InRun inRun, Shorten shorten) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        // Characters outside the run class are copied one at a time.
        if (!inRun(s[i])) {
            out += s[i++];
            continue;
        }
        size_t j = i;
        while (j < s.size() && inRun(s[j])) ++j;
        std::string run(s.substr(i, j - i));
        // A nullopt answer copies the run unchanged, so non-address runs like "12.30" or the hex
        // letters "ab" inside a word survive.
        if (auto r = shorten(run)) out += *r;
        else out += run;
        i = j;
    }
    return out;
}

std::optional<std::string> shortenV6Run(const std::string& run) {
    // Fewer than two colons cannot be IPv6, which lets "12:30" and a ":8443" port run through;
    // "12:30:45" has two colons but fails both checks below and is kept too.
    if (std::count(run.begin(), run.end(), ':') < 2) return std::nullopt;
    if (validV6(run)) return shortIP(run);
    // "2001:db8::1:443" cannot be told from an address; a port after the
    // last colon of an address that is complete without it is cut off.
    auto colon = run.rfind(':');
    // A full eight-group address followed by ":8443" has nine groups and fails validV6; head, the
    // text before the last colon, then passes, giving "2001:db8:…:8443".
    std::string head = run.substr(0, colon);
    if (colon != std::string::npos && validV6(head)) return shortIP(head) + run.substr(colon);
    return std::nullopt;
}

// Runs in the IPv4 class hold no colon, so replaceRuns has already split off any port.
std::optional<std::string> shortenV4Run(const std::string& run) {
    if (validV4(run)) return shortIP(run);
    return std::nullopt;
}

// Formats as "dd.mm. HH:MM", with ":SS" added when seconds is set; the year is never shown.
std::string logTime(const Time& t, bool seconds) {
    auto p = t.parts();
    if (seconds) return fmt::format("{:02}.{:02}. {:02}:{:02}:{:02}", p.day, p.month, p.hour, p.minute, p.second);
    return fmt::format("{:02}.{:02}. {:02}:{:02}", p.day, p.month, p.hour, p.minute);
}

// Case-insensitive substring match: "fehl" covers "Fehler", "fehlt" and "fehlgeschlagen", and
// "Port NICHT offen" matches after lowercasing.
bool errorLine(const std::string& msg) {
    std::string m = lowerText(msg);
    for (const char* w : {"fehl", "error", "nicht", "abgelehnt"})
        if (m.find(w) != std::string::npos) return true;
    return false;
}

// Puts "\n" between lines and none after the last; no lines give "".
std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace
}  // namespace kvl::maintenance

namespace kvl {
template <>
struct Fields<maintenance::DiagnosticsBody> {
    // Maps the JSON member names to DiagnosticsBody fields for decode in the route handler.
    static constexpr auto list = std::make_tuple(field("message", &maintenance::DiagnosticsBody::message),
                                                 field("contact", &maintenance::DiagnosticsBody::contact),
                                                 field("includeLog", &maintenance::DiagnosticsBody::includeLog));
};
}  // namespace kvl

namespace kvl::maintenance {

std::string shortIP(std::string_view ip) {
    if (ip.empty()) return {};
    // Any colon makes the text count as IPv6 without validation; IPv4 is validated, and other
    // text, like "kein-ip", comes back whole.
    if (ip.find(':') != std::string_view::npos) {
        size_t first = ip.find(':');
        size_t second = ip.find(':', first + 1);
        // Keeps the text before the second colon: "2001:db8::1" has colons at 4 and 8, giving
        // "2001:db8" and then ":…".
        std::string_view head = ip.substr(0, second == std::string_view::npos ? ip.size() : second);
        return std::string(head) + ":…";
    }
    std::string s(ip);
    if (validV4(s)) {
        size_t dot1 = s.find('.');
        size_t dot2 = s.find('.', dot1 + 1);
        return s.substr(0, dot2) + ".x.x";
    }
    return s;
}

std::string uptimeText(std::chrono::seconds up) {
    // Adding 30 rounds to the nearest minute: 29 s gives 0 and "0s", 30 s gives "1m0s", and 10960
    // s gives 10990/60 = 183 minutes, "3h3m0s". Negative durations also give "0s".
    int64_t minutes = (up.count() + 30) / 60;
    if (minutes <= 0) return "0s";
    if (minutes < 60) return fmt::format("{}m0s", minutes);
    return fmt::format("{}h{}m0s", minutes / 60, minutes % 60);
}

// Chosen at compile time from predefined macros, so it names the build target, not the running
// machine.
std::string buildPlatform() {
#if defined(__APPLE__)
    std::string os = "darwin";
#elif defined(__linux__)
    std::string os = "linux";
#else
    std::string os = "unknown";
#endif
#if defined(__x86_64__)
    return os + "/amd64";
#elif defined(__aarch64__)
    return os + "/arm64";
#else
    return os + "/unknown";
#endif
}

LogMasker::LogMasker(std::vector<std::string> secrets) {
    for (auto& s : secrets)
        if (s.size() >= kMinMaskedSecret) secrets_.push_back(std::move(s));
    // A secret that contains another is masked first, whole.
    std::sort(secrets_.begin(), secrets_.end(),
              [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    // Equal lengths are ordered by text, so duplicates sit side by side and unique removes them,
    // e.g. a password shared by two providers.
    secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
}

// Secrets are replaced before addresses are shortened, because shortening could alter digits
// inside a secret such as a domain or URL so that it no longer matches.
std::string LogMasker::mask(std::string_view line) const {
    std::string out(line);
    for (const auto& s : secrets_) {
        // The search resumes just past the inserted "***", so replaced text is never rescanned;
        // "geheimnis geheimnis" becomes "*** ***".
        for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 3)) out.replace(at, s.size(), "***");
    }
    // The IPv6 class also takes dots and hex letters; a plain IPv4 address has no colon, is left
    // alone here and is shortened by the next pass.
    out = replaceRuns(out, [](char c) { return isHex(c) || c == ':' || c == '.'; }, shortenV6Run);
    out = replaceRuns(out, [](char c) { return (c >= '0' && c <= '9') || c == '.'; }, shortenV4Run);
    return out;
}

// Values may be empty or repeated, and LogMasker discards both; extra comes first.
std::vector<std::string> secretsOf(const Data& d, const std::vector<std::string>& extra) {
    std::vector<std::string> out = extra;
    auto provider = [&](const Provider& p) {
        out.push_back(p.Username);
        out.push_back(p.Password);
    };
    const Settings& s = d.Settings;
    provider(s.Provider);
    out.push_back(s.ServerSecret);
    out.push_back(s.TMDBKey);
    out.push_back(s.RemoteURL);
    for (const auto& u : d.Users) {
        out.push_back(u.Hash);
        out.push_back(u.Salt);
    }
    for (const auto& se : d.Sessions) out.push_back(se.Token);
    for (const auto& dev : d.Devices) {
        out.push_back(dev.Token);
        provider(dev.Provider);
    }
    for (const auto& r : d.PairRequests) provider(r.Provider);
    return out;
}

// Scans from the newest entry and stops after 15 matches, so older errors are never examined;
// reversing then puts them oldest first.
std::string errorLines(const std::vector<LogEntry>& newestFirst, const LogMasker& masker) {
    std::vector<std::string> lines;
    for (const auto& e : newestFirst) {
        if (lines.size() == kErrorLines) break;
        if (errorLine(e.Msg)) lines.push_back(logTime(e.T, false) + " " + masker.mask(e.Msg));
    }
    std::reverse(lines.begin(), lines.end());
    return joinLines(lines);
}

// The first 300 of the newest-first list are the newest; reversing makes the report read oldest
// first.
std::string recentLines(const std::vector<LogEntry>& newestFirst, const LogMasker& masker) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < newestFirst.size() && i < kLogLines; ++i)
        lines.push_back(logTime(newestFirst[i].T, true) + " " + masker.mask(newestFirst[i].Msg));
    std::reverse(lines.begin(), lines.end());
    return joinLines(lines);
}

Diagnostics::Diagnostics(Store& st, Server& server, CloudSettings cloud, NetworkView* network, PortTests* portTests,
                         DiagnosticsOptions options)
    : st_(st), server_(server), cloud_(std::move(cloud)), network_(network), portTests_(portTests),
      options_(std::move(options)) {}

std::string Diagnostics::buildReport(bool includeLog) {
    struct Counts {
        Settings settings;
        int64_t users = 0, admins = 0, profiles = 0, unlinked = 0;
        std::map<std::string, int64_t> platforms, recordings;
        std::vector<std::string> secrets;
    };
    // All store data, secrets included, is gathered in one Read so counts and masking come from
    // the same state; network and port-test calls happen after it returns.
    Counts c = st_.Read([&](const Data& d) {
        Counts c;
        c.settings = d.Settings;
        for (const auto& u : d.Users) {
            ++c.users;
            c.admins += u.Admin;
        }
        for (const auto& dev : d.Devices) {
            // Unlinked devices are counted apart, and their platforms are left out of the totals.
            if (dev.Unlinked) {
                ++c.unlinked;
                continue;
            }
            ++c.profiles;
            // Each seen entry of a linked device counts for its platform, so a device seen as iOS
            // and tvOS adds to both.
            for (const auto& [_, seen] : dev.Seen) ++c.platforms[seen.Platform];
        }
        for (const auto& r : d.Recordings) ++c.recordings[std::string(wordOf(r.Status))];
        c.secrets = secretsOf(d, {cloud_.apiKey});
        return c;
    });

    // A null network or port-test source leaves empty facts and no verified addresses.
    NetworkFacts net = network_ ? network_->networkFacts() : NetworkFacts{};
    std::vector<std::string> verified = portTests_ ? portTests_->lastPortTest().verified : std::vector<std::string>{};
    // A verified entry may be the bare address or its bracketed form "[addr]".
    auto passed = [&](const std::string& ip) {
        return std::any_of(verified.begin(), verified.end(),
                           [&](const std::string& v) { return v == ip || v == "[" + ip + "]"; });
    };
    std::vector<std::string> v6;
    int reachable = 0;
    for (const auto& ip : net.publicV6) {
        bool ok = passed(ip);
        reachable += ok;
        v6.push_back(shortIP(ip) + (ok ? " ✓" : ""));
    }
    // No full address enters the summary: IPv4 goes through shortIP, and IPv6 appears only as a
    // count.
    std::string summary = fmt::format("Fernzugriff {} · IPv6 {} ({} erreichbar) · IPv4 {}{} · UPnP {} · Port {}",
                                      c.settings.RemoteOn ? "an" : "aus", net.publicV6.size(), reachable,
                                      shortIP(net.publicV4), net.noOwnIPv4 ? " (DS-Lite/CGNAT)" : "",
                                      net.upnpFound ? "true" : "false", server_.remotePort());

    auto disk = options_.diskSpace(c.settings.RecordDir);
    const LogMasker masker(std::move(c.secrets));
    const std::vector<LogEntry> entries = options_.logEntries();
    auto up = std::chrono::seconds(int64_t(secondsBetween(server_.started, Time::now())));

    JsonWriter w;
    w.beginObject();
    w.plainKey("version");
    w.string(kVersion);
    w.plainKey("os");
    w.string(buildPlatform());
    w.plainKey("uptime");
    w.string(uptimeText(up));
    w.plainKey("language");
    w.string(c.settings.Language);
    w.plainKey("users");
    w.integer(c.users);
    w.plainKey("admins");
    w.integer(c.admins);
    w.plainKey("profiles");
    w.integer(c.profiles);
    w.plainKey("unlinkedProfiles");
    w.integer(c.unlinked);
    w.plainKey("platforms");
    writeValue(w, c.platforms);
    w.plainKey("recordings");
    writeValue(w, c.recordings);
    w.plainKey("padBefore");
    w.integer(c.settings.PadBefore);
    w.plainKey("padAfter");
    w.integer(c.settings.PadAfter);
    w.plainKey("maxParallel");
    w.integer(c.settings.MaxParallel);
    w.plainKey("diskTotalGB");
    // Decimal gigabytes, rounded down: 27,900,000,000 bytes give 27; a failed disk query reports
    // 0.
    w.unsignedInteger(disk ? disk->total / 1'000'000'000 : 0);
    w.plainKey("diskFreeGB");
    w.unsignedInteger(disk ? disk->free / 1'000'000'000 : 0);
    w.plainKey("ownTmdbKey");
    w.boolean(!c.settings.TMDBKey.empty());
    w.plainKey("ownDomain");
    w.boolean(!c.settings.RemoteURL.empty());
    w.plainKey("net");
    w.beginObject();
    w.plainKey("summary");
    w.string(summary);
    w.plainKey("v6");
    writeValue(w, v6);
    w.plainKey("upnpError");
    // UPnP error text can name a router address, so it is masked like a log line.
    w.string(masker.mask(net.upnpError));
    w.plainKey("unsure");
    w.boolean(net.unsure);
    w.endObject();
    w.plainKey("errors");
    // "errors" is always present (empty when nothing matched); "log" only on request.
    w.string(errorLines(entries, masker));
    if (includeLog) {
        w.plainKey("log");
        w.string(recentLines(entries, masker));
    }
    w.endObject();
    return w.take();
}

void Diagnostics::registerRoutes(Router& router) {
    router.handle("POST", "/api/diagnostics", Access::SignedIn, [this](Request& req, Response& res, const Caller& c) {
        // Reading is capped at 64 KiB; a longer body gets 413 before any report is built or sent.
        auto raw = req.readBody(kMaxDiagnosticsBody);
        if (!raw) return fail(res, 400, "Ungültige Anfrage");
        if (raw->truncated) return fail(res, 413, "Die Beschreibung ist zu lang");
        DiagnosticsBody body;
        (void)decode(raw->bytes, body, /*firstOnly=*/true);
        if (trimSpace(body.message).empty()) return fail(res, 400, "Beschreibe kurz, was nicht klappt");

        std::string report = buildReport(body.includeLog);
        // The identity travels apart from the report text, which had the server secret masked.
        auto [serverId, secret] = server_.identity();
        auto answer = sendDiagnostics(cloud_, CloudIdentity{serverId, secret}, body.message, body.contact, report);
        if (!answer) return fail(res, 502, "Der Bericht konnte nicht gesendet werden (keine Internetverbindung?)");
        // A refusal shows the cloud's own error text if present, else its HTTP status, always as
        // 502.
        if (!answer->ok) {
            if (!answer->error.empty()) return fail(res, 502, answer->error);
            return fail(res, 502, fmt::format("Fehler {}", answer->status));
        }
        // Logs the report code and the caller, never the message or the contact.
        logf("Diagnose-Bericht {} an den Entwickler gesendet (von {}{})", answer->code, c.name(),
             body.includeLog ? ", mit Protokoll" : "");
        writeJSON(res, 200, boost::json::value(boost::json::object{{"code", answer->code}, {"ok", true}}));
    });
}

}  // namespace kvl::maintenance
