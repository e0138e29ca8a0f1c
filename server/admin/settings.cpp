/*
 * Serves the admin settings: reading and editing the stored settings, letting someone at the
 * server's own screen pick the recording folder, and assembling the status summary. The PUT
 * handler validates the whole body before any write, applies it in one store access, logs the
 * changes, answers, and only afterwards sets off side effects: a delayed restart for a new port,
 * or background tasks for the network refresh and the LAN readvertisement. The status handler
 * copies what it needs in one store read and does the disk, live-recording and identity lookups
 * outside it. Route registration at the end binds each handler to its access level.
 */
#include "admin/settings.h"

#include <boost/url/parse.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "core/caller.h"
#include "admin/admin.h"
#include "admin/setup.h"
#include "http/frame.h"
#include "core/text.h"
#include "core/log.h"
#include "core/fs.h"
#include "core/server.h"
#include "core/store.h"
#include "devices/pairing.h"
#include "core/digest.h"
#include "recording/recorder.h"

namespace kvl {

namespace {

// The 400 message for every way the picker can fail: no picker available, a run that fails or
// exits non-zero, or an empty choice.
constexpr const char* kNoFolder = "Kein Ordner gewählt";
constexpr const char* kPickerPrompt = "Ordner für Aufnahmen wählen";
// The picker waits for a person at the server's screen.
constexpr int kPickerTimeoutMs = 10 * 60 * 1000;
// The restart is requested this long after the answer has been written.
constexpr auto kPortRestartDelay = std::chrono::milliseconds(500);

// The PUT body as read: absent strings stay empty, maxParallel 0 leaves the limit unchanged and
// paddings of -1 mean not given.
struct SettingsBody {
    std::string language;
    std::string serverName;
    std::string tmdbKey;
    std::string recordDir;
    double maxParallel = 0;
    double padBefore = -1;  // below zero: not given
    double padAfter = -1;
    // Optional: null when absent, and then the setting stays.
    boost::json::value remoteOn;
    boost::json::value remoteUrl;
    boost::json::value remotePort;
};

}  // namespace

// Names the JSON keys readJSON fills into each SettingsBody member.
template <> struct Fields<SettingsBody> {
    static constexpr auto list = std::make_tuple(
        field("language", &SettingsBody::language), field("serverName", &SettingsBody::serverName),
        field("tmdbKey", &SettingsBody::tmdbKey), field("recordDir", &SettingsBody::recordDir),
        field("maxParallel", &SettingsBody::maxParallel), field("padBefore", &SettingsBody::padBefore),
        field("padAfter", &SettingsBody::padAfter), field("remoteOn", &SettingsBody::remoteOn),
        field("remoteUrl", &SettingsBody::remoteUrl), field("remotePort", &SettingsBody::remotePort));
};

namespace settings {

// Formats seconds as minutes with a decimal comma, e.g. 90 gives "1.5" and then "1,5"; fixed
// format without a precision writes the shortest exact form, so 120 gives "2" and 100 gives
// "1,6666666666666667".
std::string minStr(int64_t seconds) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, double(seconds) / 60, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
    return s;
}

DiskFigures diskSpace(const admin::Options& options, const std::filesystem::path& folder) {
    // A folder not made yet lies on the disk of its nearest existing parent;
    // looking must not create it.
    std::filesystem::path at = folder;
    std::error_code ec;
    while (!std::filesystem::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
    if (!std::filesystem::is_directory(at, ec)) return DiskFigures{};  // it could never be made
    // Falls back to kvl::diskSpace when the option holds an empty function.
    auto figures = options.diskSpace ? options.diskSpace(at) : kvl::diskSpace(at);
    // A failed lookup yields default figures rather than an error.
    return figures.value_or(DiskFigures{});
}

namespace {

// The whole-number part, or none when the number does not fit a 64-bit integer.
std::optional<int64_t> wholePart(double v) {
    // 9.2e18 stays just under the int64 maximum of about 9.22e18, so the cast cannot overflow;
    // infinities and NaN give none.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return std::nullopt;
    return int64_t(std::trunc(v));
}

// Accepts any JSON number kind; strings, bools and null give none. A uint64 above 2^53 loses
// precision as a double.
std::optional<double> numberOf(const boost::json::value& v) {
    if (const auto* d = v.if_double()) return *d;
    if (const auto* i = v.if_int64()) return double(*i);
    if (const auto* u = v.if_uint64()) return double(*u);
    return std::nullopt;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalFoldAscii(s.substr(0, prefix.size()), prefix);
}

// fn is run as a named task and never sees the stop token.
void inBackground(admin::Area& area, std::string name, std::function<void()> fn) {
    area.tasks.run(std::move(name), [fn = std::move(fn)](std::stop_token) { fn(); });
}

// The provider block and the server secret are blanked before answering, so neither appears in the
// reply.
void handleGetSettings(admin::Area& area, Request&, Response& res, const Caller&) {
    Settings s = area.st.Read([](const Data& d) { return d.Settings; });
    s.Provider = {};
    s.ServerSecret.clear();  // an empty secret is left out of the answer
    writeJSON(res, 200, s);
}

// Every field is checked before the store is touched, so a 400 leaves the settings unchanged.
// Language, ServerName and TMDBKey are always overwritten, with absent meaning empty; the other
// fields change only when given.
void handlePutSettings(admin::Area& area, Request& req, Response& res, const Caller& caller) {
    SettingsBody body;
    if (!readJSON(req, body)) return fail(res, 400, kBadInput);

    // Paddings: rounded to whole seconds, halves up; negative = not given.
    std::optional<int64_t> padBefore, padAfter;
    // Example: 89.5 rounds to 90 and is stored; -0.4 rounds to -0, whose whole part is 0, and is
    // stored; -0.6 and the default -1 round below zero and stay unset; 1e19 fails.
    for (auto [in, out] : {std::pair{body.padBefore, &padBefore}, std::pair{body.padAfter, &padAfter}}) {
        auto whole = wholePart(std::round(in));
        if (!whole) return fail(res, 400, kBadInput);
        if (*whole >= 0) *out = *whole;
    }
    // Truncated, not rounded; zero or below leaves the stored limit as it is.
    auto maxParallel = wholePart(body.maxParallel);
    if (!maxParallel) return fail(res, 400, kBadInput);

    std::optional<bool> remoteOn;
    // JSON null and an absent key look the same here, so both leave the setting unchanged.
    if (!body.remoteOn.is_null()) {
        if (!body.remoteOn.is_bool()) return fail(res, 400, kBadInput);
        remoteOn = body.remoteOn.get_bool();
    }

    std::optional<std::string> remoteUrl;
    if (!body.remoteUrl.is_null()) {
        const auto* text = body.remoteUrl.if_string();
        if (!text) return fail(res, 400, kBadInput);
        std::string url(trimSpace(std::string_view(text->data(), text->size())));
        while (!url.empty() && url.back() == '/') url.pop_back();
        if (!url.empty()) {
            // The prefix test comes first because parse_uri accepts any scheme; the parse then
            // requires an authority with a non-empty host.
            if (!startsWithFold(url, "https://")) return fail(res, 400, "Die externe Adresse muss mit https:// beginnen");
            auto parsed = boost::urls::parse_uri(url);
            if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty())
                return fail(res, 400, "Ungültige externe Adresse");
        }
        remoteUrl = std::move(url);
    }

    std::optional<int64_t> remotePort;
    if (!body.remotePort.is_null()) {
        auto n = numberOf(body.remotePort);
        if (!n) return fail(res, 400, kBadInput);
        auto p = wholePart(*n);
        // Fractions are truncated, e.g. 8443.9 becomes 8443; zero selects the default port, and
        // the port the server already listens on is refused.
        if (p && *p == 0) p = kDefaultRemotePort;
        if (!p || *p < 1024 || *p > 65535 || *p == area.server.port)
            return fail(res, 400, fmt::format("Port bitte zwischen 1024 und 65535 (nicht {})", area.server.port));
        remotePort = *p;
    }

    // An empty folder keeps the current one; a relative path is refused.
    if (!body.recordDir.empty() && !std::filesystem::path(body.recordDir).is_absolute())
        return fail(res, 400, setup::kRelativeFolder);

    // The old values come from a separate read and serve only to detect and log changes after the
    // write.
    const Settings old = area.st.Read([](const Data& d) { return d.Settings; });
    const std::string name(trimSpace(body.serverName));
    area.st.Do([&](Data& d) {
        Settings& s = d.Settings;
        s.Language = body.language;
        s.ServerName = name;
        s.TMDBKey = trimSpace(body.tmdbKey);
        if (!body.recordDir.empty()) s.RecordDir = body.recordDir;
        if (*maxParallel > 0) s.MaxParallel = *maxParallel;
        if (padBefore) {
            s.PadBefore = *padBefore;
            s.PadSet = true;
        }
        if (padAfter) s.PadAfter = *padAfter;
        if (remoteUrl) s.RemoteURL = *remoteUrl;
        if (remoteOn) s.RemoteOn = *remoteOn;
        // The default port is stored as 0, which the oldPort mapping below treats as the same
        // port, so body 0 with stored 0 counts as unchanged and causes no restart.
        if (remotePort) s.RemotePort = *remotePort == kDefaultRemotePort ? 0 : *remotePort;
    });

    const bool nameChanged = name != old.ServerName;
    const bool remoteOnChanged = remoteOn && *remoteOn != old.RemoteOn;
    const int64_t oldPort = old.RemotePort > 0 ? old.RemotePort : kDefaultRemotePort;
    const bool portChanged = remotePort && *remotePort != oldPort;

    std::vector<std::string> changes;
    if (nameChanged) changes.push_back(fmt::format("Name „{}“ → „{}“", old.ServerName, name));
    if (padBefore && *padBefore != old.PadBefore)
        changes.push_back(fmt::format("Vorlauf {} → {} Min", minStr(old.PadBefore), minStr(*padBefore)));
    if (padAfter && *padAfter != old.PadAfter)
        changes.push_back(fmt::format("Nachlauf {} → {} Min", minStr(old.PadAfter), minStr(*padAfter)));
    if (!body.recordDir.empty() && body.recordDir != old.RecordDir)
        changes.push_back("Aufnahme-Ordner „" + body.recordDir + "“");
    if (remoteUrl && *remoteUrl != old.RemoteURL) changes.push_back("externe Adresse „" + *remoteUrl + "“");
    if (remoteOnChanged) changes.push_back(*remoteOn ? "Fernzugriff an" : "Fernzugriff aus");
    if (portChanged) changes.push_back(fmt::format("Port für unterwegs {}", *remotePort));
    // One line lists every change joined by " · "; edits to language, TMDB key or maxParallel
    // alone log nothing here.
    if (!changes.empty()) logf("Einstellungen von {}: {}", caller.name(), fmt::join(changes, " · "));

    // Logged before the answer, so a client that reads the log after it finds the line.
    if (nameChanged) logf("Server umbenannt – im Heimnetz neu bekannt gemacht");
    writeJSON(res, 200, boost::json::value(boost::json::object{{"ok", true}}));

    // The HTTPS socket opens on the new port only in a fresh process.
    admin::Network* network = area.links.network;
    // A port change skips the network refresh because a restart follows, while the rename
    // readvertisement still runs; each background step is skipped when its link is null.
    if (portChanged) area.restart.requestAfter(kPortRestartDelay);
    else if (remoteOnChanged && network) inBackground(area, "Netzwerkprüfung", [network] { network->refresh(); });
    if (nameChanged)
        if (auto* adv = area.links.advertisement) inBackground(area, "LAN-Bekanntgabe", [adv] { adv->readvertise(); });
}

// The program that shows a folder picker on the server's own screen, or none.
std::optional<std::vector<std::string>> folderPicker() {
#ifdef __APPLE__
    // On macOS osascript is used without any display check.
    return std::vector<std::string>{"osascript", "-e",
                                    std::string("POSIX path of (choose folder with prompt \"") + kPickerPrompt + "\")"};
#else
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    // Without an X11 or Wayland display no dialog could appear; an empty variable counts as unset.
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return std::nullopt;
    // zenity is preferred when both are installed; kdialog opens in the home directory.
    if (!findProgram("zenity").empty())
        return std::vector<std::string>{"zenity", "--file-selection", "--directory",
                                        std::string("--title=") + kPickerPrompt};
    if (!findProgram("kdialog").empty())
        return std::vector<std::string>{"kdialog", "--title", kPickerPrompt, "--getexistingdirectory",
                                        homeDir().string()};
    return std::nullopt;
#endif
}

// The request blocks up to the picker timeout while someone chooses; a dialog that exits non-zero,
// as on cancel, gives the 400.
void handleChooseFolder(admin::Area& area, Request&, Response& res, const Caller& caller) {
    auto picker = folderPicker();
    if (!picker) return fail(res, 400, kNoFolder);
    auto ran = runCommand(*picker, kPickerTimeoutMs);
    if (!ran || ran->status != 0) return fail(res, 400, kNoFolder);
    std::string path(trimSpace(ran->out));
    while (!path.empty() && path.back() == '/') path.pop_back();
    // "/" alone would leave an empty folder setting.
    if (path.empty()) return fail(res, 400, kNoFolder);
    // The choice is stored at once, without a separate PUT.
    area.st.Do([&](Data& d) { d.Settings.RecordDir = path; });
    logf("Aufnahme-Ordner: {} (von {})", path, caller.name());
    writeJSON(res, 200, boost::json::value(boost::json::object{{"ok", true}, {"path", path}}));
}

// One store access copies everything into a snapshot; the disk, live-recording and identity
// lookups run after it.
void handleStatus(admin::Area& area, Request&, Response& res, const Caller& caller) {
    struct Snapshot {
        std::string name, recordDir, remoteUrl;
        int64_t usedByRecordings = 0, users = 0, devices = 0, done = 0, planned = 0;
        bool providerSet = false;
    };
    Snapshot s = area.st.Read([](const Data& d) {
        Snapshot s;
        s.name = d.Settings.ServerName.empty() ? kDefaultServerName : d.Settings.ServerName;
        s.recordDir = d.Settings.RecordDir;
        // The remote address is reported only while remote access is on.
        s.remoteUrl = d.Settings.RemoteOn ? d.Settings.RemoteURL : "";
        // providerSet is true when the server-wide provider or any device's provider names a
        // server.
        s.providerSet = !d.Settings.Provider.Server.empty();
        for (const auto& dev : d.Devices) {
            if (!dev.Provider.Server.empty()) s.providerSet = true;
            if (!dev.Unlinked) ++s.devices;
        }
        s.users = int64_t(d.Users.size());
        for (const auto& r : d.Recordings) {
            // Partial recordings count as done and add their size; statuses other than done,
            // partial and scheduled are counted in neither total.
            if (r.Status == RecordingStatus::Done || r.Status == RecordingStatus::Partial) {
                ++s.done;
                s.usedByRecordings += r.Size;
            } else if (r.Status == RecordingStatus::Scheduled) {
                ++s.planned;
            }
        }
        return s;
    });
    DiskFigures disk = diskSpace(area.options, s.recordDir);
    std::vector<LiveInfo> live = area.live.live();

    std::string endpoints = "null", pin, serverId, hash;
    // Endpoints, pin, server id and secret hash go only to callers that are devices; others get
    // null endpoints and empty strings.
    if (caller.device) {
        if (area.links.network)
            if (auto list = area.links.network->endpoints()) endpoints = encode(*list);
        pin = area.server.pin();
        auto [id, secret] = area.server.identity();
        serverId = id;
        // Only a hash of the secret leaves the server.
        hash = secretHash(secret);
    }

    // Keys come out in ascending order.
    std::map<std::string, std::string> o;
    o["name"] = encode(s.name);
    o["version"] = encode(kVersion);
    o["uptime"] = encode(secondsBetween(area.server.started, Time::now()));
    o["address"] = encode(area.server.homeAddress());
    o["recordDir"] = encode(s.recordDir);
    o["diskTotal"] = encode(disk.total);
    o["diskFree"] = encode(disk.free);
    o["usedByRecordings"] = encode(s.usedByRecordings);
    // Recording hours that fit into the free space at each quality, e.g. free space of ten times
    // kBytesPerHourHD gives 10.0.
    o["hoursHD"] = encode(double(disk.free) / kBytesPerHourHD);
    o["hoursUHD"] = encode(double(disk.free) / kBytesPerHourUHD);
    o["hoursSD"] = encode(double(disk.free) / kBytesPerHourSD);
    o["providerSet"] = encode(s.providerSet);
    o["users"] = encode(s.users);
    o["devices"] = encode(s.devices);
    o["done"] = encode(s.done);
    o["planned"] = encode(s.planned);
    // No live recordings give JSON null, not an empty array.
    o["live"] = live.empty() ? "null" : encode(live);
    o["remoteUrl"] = encode(s.remoteUrl);
    o["endpoints"] = endpoints;
    o["pin"] = encode(pin);
    o["serverId"] = encode(serverId);
    o["secretHash"] = encode(hash);
    JsonWriter w;
    w.beginObject();
    // The values are already encoded JSON and are written raw; endpoints stays the literal null
    // when unknown.
    for (const auto& [k, v] : o) {
        w.plainKey(k);
        w.raw(v);
    }
    w.endObject();
    writeJSONText(res, 200, w.take());
}

}  // namespace

// Status is open to any signed-in caller; the other three routes need an administrator.
void registerRoutes(Router& router, admin::Area& area) {
    auto on = handlersOf(area);
    router.handle("GET", "/api/settings", Access::Admin, on(handleGetSettings));
    router.handle("PUT", "/api/settings", Access::Admin, on(handlePutSettings));
    router.handle("POST", "/api/choose-folder", Access::Admin, on(handleChooseFolder));
    router.handle("GET", "/api/status", Access::SignedIn, on(handleStatus));
}

}  // namespace settings
}  // namespace kvl
