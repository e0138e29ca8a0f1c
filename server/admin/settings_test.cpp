/*
 * Drives the settings, folder-picker and status routes end to end through the admin test fixture.
 * Each case seeds the shared store inside st->Do, sends a request with a session cookie or a
 * device bearer token, then checks the stored settings, the log lines and the JSON answer. The
 * fixture constructor builds a finished setup with an admin, a normal user, one linked device and
 * one unlinked device, so every test starts from the same data. The put and settingsLines helpers
 * cut a PUT down to the fields being changed and cut the log down to settings summaries. EnvGuard
 * swaps environment variables for the picker test.
 */
#include "admin/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "admin/test_fixture.h"
#include "core/digest.h"

namespace kvl::test {
namespace {

// These cookie values match the Session rows seeded in the constructor: admin-tok belongs to user
// a1, who has Admin set, and user-tok belongs to the ordinary user u1.
constexpr const char* kAdminCookie = "kvl_session=admin-tok";
constexpr const char* kUserCookie = "kvl_session=user-tok";
// This token matches dev.Token of device d1, so requests carrying it are authenticated as that
// linked device.
constexpr const char* kDeviceToken = "Bearer dev-tok";

class SettingsTest : public AdminTest {
protected:
    // The padding of 120 s and 600 s is chosen so that change summaries read "2" and "10" minutes.
    // The sessions expire an hour from now, so they stay valid for the whole test. Device d2 is
    // unlinked, and the status test expects a device count of 1 with both devices present.
    SettingsTest() {
        st->Do([this](Data& d) {
            d.Settings.SetupDone = true;
            d.Settings.ServerName = "Keller";
            d.Settings.RecordDir = (tmp.path() / "rec").string();
            d.Settings.PadBefore = 120;
            d.Settings.PadAfter = 600;
            d.Users.push_back(User{.ID = "a1", .Name = "admin", .Admin = true});
            d.Users.push_back(User{.ID = "u1", .Name = "erika"});
            Time later = Time::now().addSeconds(3600);
            d.Sessions.push_back(Session{"admin-tok", "a1", later});
            d.Sessions.push_back(Session{"user-tok", "u1", later});
            Device dev;
            dev.ID = "d1";
            dev.Name = "Wohnzimmer";
            dev.Token = "dev-tok";
            dev.Provider.Server = "http://iptv.example";
            d.Devices.push_back(dev);
            Device gone;
            gone.ID = "d2";
            gone.Unlinked = true;
            d.Devices.push_back(gone);
        });
    }

    // A body that keeps the name, so only what a case adds is a change.
    Answer put(const std::string& fields) {
        // The name is always sent because a PUT without serverName clears it, as
        // ClearedNameShowsTheDefaultAndReannounces shows. For example, put("\"padBefore\":90")
        // sends {"serverName":"Keller","padBefore":90}.
        std::string body = R"({"serverName":"Keller")" + (fields.empty() ? "" : "," + fields) + "}";
        return call("PUT", "/api/settings", body, {{"Cookie", kAdminCookie}});
    }
    Settings settings() { return state().Settings; }
    // A PUT that changes any described setting logs one line starting with "Einstellungen von ".
    // Counting these lines shows whether a request was treated as a change at all.
    std::vector<std::string> settingsLines() {
        std::vector<std::string> out;
        for (const auto& e : logEntries())
            if (e.Msg.starts_with("Einstellungen von ")) out.push_back(e.Msg);
        return out;
    }
};

// 100 s is 1.666… minutes. It is printed with all the digits needed to round-trip the double,
// while whole values such as 6000 s → "100" get no comma.
TEST(MinStr, ShortestExactMinutesWithDecimalComma) {
    struct Case {
        int64_t seconds;
        std::string text;
    } cases[] = {{120, "2"}, {90, "1,5"}, {0, "0"}, {30, "0,5"}, {100, "1,6666666666666667"}, {6000, "100"}};
    for (const auto& c : cases) EXPECT_EQ(settings::minStr(c.seconds), c.text) << c.seconds;
}

// The answer still contains the provider object, but with blank strings and a zero count. The
// server secret is absent both as a key and anywhere in the raw body. Ordinary users and devices
// are refused, and a device PUT leaves the name untouched.
TEST_F(SettingsTest, GetHidesProviderAndSecretAndIsForAdminsOnly) {
    st->Do([](Data& d) {
        d.Settings.Provider = Provider{"http://p.example", "max", "geheim", 3};
        d.Settings.ServerID = "srv-1";
        d.Settings.ServerSecret = "s3cret";
    });
    auto a = call("GET", "/api/settings", {}, {{"Cookie", kAdminCookie}});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(encode(*a.at("provider")), R"({"maxConnections":0,"password":"","server":"","username":""})");
    EXPECT_EQ(a.at("serverSecret"), nullptr);
    EXPECT_EQ(a.body.find("s3cret"), std::string::npos);
    EXPECT_EQ(a.str("serverId"), "srv-1");
    EXPECT_EQ(a.str("serverName"), "Keller");

    EXPECT_EQ(call("GET", "/api/settings", {}, {{"Cookie", kUserCookie}}).error(), "Nur für Admins");
    EXPECT_EQ(call("GET", "/api/settings", {}, {{"Authorization", kDeviceToken}}).error(), "Nur für Admins");
    EXPECT_EQ(call("PUT", "/api/settings", "{}", {{"Authorization", kDeviceToken}}).status, 403);
    EXPECT_EQ(settings().ServerName, "Keller");
}

// 8443 is stored as 0, so the default port is kept as zero. 9443.9 is truncated to 9443. 0 is
// accepted. 8790, which is the port in the status address, is refused, as are values outside
// 1024–65535, negatives and 1e300, all with the same message. Each refusal leaves the seeded 7777
// in place.
TEST_F(SettingsTest, RemotePortRules) {
    expectRestart = true;
    const std::string refusal = "Port bitte zwischen 1024 und 65535 (nicht 8790)";
    struct Case {
        std::string sent;
        bool ok;
        int64_t stored;
    } cases[] = {
        {"9443", true, 9443}, {"8443", true, 0},     {"9443.9", true, 9443}, {"0", true, 0},
        {"8790", false, 0},   {"1023", false, 0},    {"65536", false, 0},    {"1024", true, 1024},
        {"65535", true, 65535}, {"-8443", false, 0}, {"1e300", false, 0},
    };
    for (const auto& c : cases) {
        // Resetting to 7777 before each case makes an accepted 0 distinguishable from a refusal
        // that left the old value.
        st->Do([](Data& d) { d.Settings.RemotePort = 7777; });
        auto a = put("\"remotePort\":" + c.sent);
        EXPECT_EQ(a.status, c.ok ? 200 : 400) << c.sent << " " << a.body;
        if (!c.ok) {
            EXPECT_EQ(a.error(), refusal);
        }
        EXPECT_EQ(settings().RemotePort, c.ok ? c.stored : 7777) << c.sent;
    }
    ASSERT_EQ(put("\"remotePort\":8443").status, 200);
    // Once the default is stored as 0, GET leaves the remotePort key out entirely instead of
    // reporting 0 or 8443.
    EXPECT_EQ(call("GET", "/api/settings", {}, {{"Cookie", kAdminCookie}}).at("remotePort"), nullptr);
    // An absent port leaves the setting alone.
    st->Do([](Data& d) { d.Settings.RemotePort = 7777; });
    ASSERT_EQ(put("").status, 200);
    EXPECT_EQ(settings().RemotePort, 7777);
}

// Sending 8443 while 0 is stored counts as no change, so nothing is logged. A real port change
// schedules a restart and skips the network refresh, while switching remoteOn alone triggers
// exactly one refresh.
TEST_F(SettingsTest, PortChangeLogsAndRestartsInsteadOfRefreshingTheNetwork) {
    expectRestart = true;
    ASSERT_EQ(put(R"("remotePort":8443)").status, 200);  // the port in effect already
    EXPECT_TRUE(settingsLines().empty());

    ASSERT_EQ(put(R"("remotePort":9443,"remoteOn":true)").status, 200);
    EXPECT_EQ(settingsLines(),
              std::vector<std::string>{"Einstellungen von admin: Fernzugriff an · Port für unterwegs 9443"});
    // Restart and refresh run after the answer is sent, so the test polls instead of checking
    // immediately.
    EXPECT_TRUE(eventually([&] { return restart.pending(); }));
    EXPECT_EQ(refreshed.load(), 0);

    ASSERT_EQ(put(R"("remoteOn":false)").status, 200);
    EXPECT_TRUE(eventually([&] { return refreshed.load() == 1; }));
}

// The value is trimmed and trailing slashes are dropped, while letter case is kept. An upper-case
// HTTPS scheme passes the check. A missing host or a space in the host is invalid. Blank or empty
// strings clear the address, and null leaves "alt" alone.
TEST_F(SettingsTest, RemoteUrlIsCleanedAndChecked) {
    struct Case {
        std::string sent;
        int status;
        std::string error;
        std::string stored;
    } cases[] = {
        {R"(" HTTPS://Example.com/Pfad// ")", 200, "", "HTTPS://Example.com/Pfad"},
        {R"("http://example.com")", 400, "Die externe Adresse muss mit https:// beginnen", "alt"},
        {R"("example.com")", 400, "Die externe Adresse muss mit https:// beginnen", "alt"},
        {R"("https:///nur-pfad")", 400, "Ungültige externe Adresse", "alt"},
        {R"("https://ex ample.com")", 400, "Ungültige externe Adresse", "alt"},
        {R"("  ")", 200, "", ""},
        {R"("")", 200, "", ""},
        {"null", 200, "", "alt"},
    };
    for (const auto& c : cases) {
        st->Do([](Data& d) { d.Settings.RemoteURL = "alt"; });
        auto a = put("\"remoteUrl\":" + c.sent);
        EXPECT_EQ(a.status, c.status) << c.sent;
        EXPECT_EQ(a.error(), c.error) << c.sent;
        EXPECT_EQ(settings().RemoteURL, c.stored) << c.sent;
    }
}

// 89.5 s rounds to 90 s, which is described as 1,5 minutes. padAfter equals the stored 600, so it
// does not appear in the summary. Setting padding marks PadSet.
TEST_F(SettingsTest, PaddingIsRoundedAndDescribedInMinutes) {
    ASSERT_EQ(put(R"("padBefore":89.5,"padAfter":600)").status, 200);
    Settings s = settings();
    EXPECT_EQ(s.PadBefore, 90);
    EXPECT_EQ(s.PadAfter, 600);
    EXPECT_TRUE(s.PadSet);
    EXPECT_EQ(settingsLines(), std::vector<std::string>{"Einstellungen von admin: Vorlauf 2 → 1,5 Min"});

    // Negative counts as not given.
    ASSERT_EQ(put(R"("padBefore":-5,"padAfter":-1)").status, 200);
    EXPECT_EQ(settings().PadBefore, 90);
    EXPECT_EQ(settings().PadAfter, 600);
    EXPECT_EQ(settingsLines().size(), 1u);
}

// The summary lists name, lead-in, lead-out, folder, external address, remote access and port, in
// that order. Language, TMDB key and parallel count never appear in it. serverName and tmdbKey are
// trimmed, and maxParallel 3.7 is truncated to 3.
TEST_F(SettingsTest, EveryDescriptionInItsOrder) {
    expectRestart = true;
    std::string dir = (tmp.path() / "neu").string();
    auto a = call("PUT", "/api/settings",
                  fmt::format(R"({{"serverName":" Dach ","padBefore":180,"padAfter":300,"recordDir":{},)"
                              R"("remoteUrl":"https://a.example","remoteOn":true,"remotePort":9443,)"
                              R"("language":"en","tmdbKey":" k ","maxParallel":3.7}})",
                              encode(dir)),
                  {{"Cookie", kAdminCookie}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    EXPECT_EQ(settingsLines(),
              std::vector<std::string>{fmt::format(
                  "Einstellungen von admin: Name „Keller“ → „Dach“ · Vorlauf 2 → 3 Min · Nachlauf 10 → 5 Min · "
                  "Aufnahme-Ordner „{}“ · externe Adresse „https://a.example“ · Fernzugriff an · "
                  "Port für unterwegs 9443",
                  dir)});
    Settings s = settings();
    EXPECT_EQ(s.ServerName, "Dach");
    EXPECT_EQ(s.Language, "en");
    EXPECT_EQ(s.TMDBKey, "k");
    EXPECT_EQ(s.MaxParallel, 3);
    EXPECT_EQ(s.RecordDir, dir);

    // Language, TMDB key and parallel recordings change silently; an empty
    // folder or a zero count leaves theirs alone.
    ASSERT_EQ(call("PUT", "/api/settings",
                   R"({"serverName":"Dach","language":"","tmdbKey":"","maxParallel":0,"recordDir":""})",
                   {{"Cookie", kAdminCookie}})
                  .status,
              200);
    // Clearing language and key changed the store, yet no second summary line was added.
    EXPECT_EQ(settingsLines().size(), 1u);
    s = settings();
    EXPECT_EQ(s.Language, "");
    EXPECT_EQ(s.TMDBKey, "");
    EXPECT_EQ(s.MaxParallel, 3);
    EXPECT_EQ(s.RecordDir, dir);
}

// Plain names, "./" and "../" paths are all refused with the same message, and the stored folder
// stays as seeded.
TEST_F(SettingsTest, RecordingFolderMustBeAbsolute) {
    std::string before = settings().RecordDir;
    for (const char* dir : {"Aufnahmen", "./x", "../../etc"}) {
        auto a = call("PUT", "/api/settings", fmt::format(R"({{"serverName":"Keller","recordDir":{}}})", encode(std::string(dir))),
                      {{"Cookie", kAdminCookie}});
        EXPECT_EQ(a.status, 400) << dir;
        EXPECT_EQ(a.error(), "Der Aufnahme-Ordner muss ein absoluter Pfad sein") << dir;
    }
    EXPECT_EQ(settings().RecordDir, before);
}

// An empty body clears the name, after which /api/info reports the built-in default name. The
// rename is logged and re-announced once. A second identical PUT changes nothing, so it logs no
// further rename.
TEST_F(SettingsTest, ClearedNameShowsTheDefaultAndReannounces) {
    ASSERT_EQ(call("PUT", "/api/settings", "{}", {{"Cookie", kAdminCookie}}).status, 200);
    EXPECT_EQ(settings().ServerName, "");
    EXPECT_EQ(call("GET", "/api/info").str("name"), "Kavolin Media Server");
    EXPECT_EQ(settingsLines(), std::vector<std::string>{"Einstellungen von admin: Name „Keller“ → „“"});
    EXPECT_EQ(logged("Server umbenannt – im Heimnetz neu bekannt gemacht"), 1);
    EXPECT_TRUE(eventually([&] { return readvertised.load() == 1; }));

    ASSERT_EQ(call("PUT", "/api/settings", "{}", {{"Cookie", kAdminCookie}}).status, 200);
    EXPECT_EQ(logged("Server umbenannt – im Heimnetz neu bekannt gemacht"), 1);
}

// The bodies cover truncated JSON, a non-object, wrong value types and a number far outside the
// integer range. Each gets the same 400, and neither the name nor the padding moves.
TEST_F(SettingsTest, UndecodableBodiesChangeNothing) {
    for (std::string body : {"{\"serverName\":", "[1]", R"({"remoteOn":"ja"})", R"({"remoteUrl":5})",
                             R"({"remotePort":"9443"})", R"({"padBefore":"90"})", R"({"padBefore":1e300})"}) {
        auto a = call("PUT", "/api/settings", body, {{"Cookie", kAdminCookie}});
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_EQ(a.error(), "Ungültige Angaben") << body;
    }
    EXPECT_EQ(settings().ServerName, "Keller");
    EXPECT_EQ(settings().PadBefore, 120);
}

// Four recordings are seeded. done counts "done" and "partial" (2), planned counts "scheduled"
// (1), and usedByRecordings is 100 + 50 = 150 with the failed 1000 left out. With 27e9 free bytes
// the hours are 27e9/2.7e9 = 10 HD, 27e9/9e9 = 3 UHD and 27e9/1.125e9 = 24 SD. A web user sees the
// address but not the pin, identity, endpoints or remote URL.
TEST_F(SettingsTest, StatusForWebUserAndDevice) {
    st->Do([](Data& d) {
        d.Settings.ServerID = "srv-1";
        d.Settings.ServerSecret = "abc";
        d.Settings.RemoteURL = "https://a.example";
        for (auto [status, size] : std::initializer_list<std::pair<const char*, int64_t>>{
                 {"done", 100}, {"partial", 50}, {"failed", 1000}, {"scheduled", 7}})
            d.Recordings.push_back(Recording{.ID = status, .Status = enumOf<RecordingStatus>(status), .Size = size});
    });
    srv->setPin("AB:CD");
    endpointList = std::vector<std::string>{"https://203.0.113.9:8443"};

    auto web = call("GET", "/api/status", {}, {{"Cookie", kUserCookie}});
    ASSERT_EQ(web.status, 200) << web.body;
    std::set<std::string> keys;
    for (const auto& kv : web.json.as_object()) keys.insert(std::string(kv.key()));
    EXPECT_EQ(keys, (std::set<std::string>{"name", "version", "uptime", "address", "recordDir", "diskTotal",
                                           "diskFree", "usedByRecordings", "hoursHD", "hoursUHD", "hoursSD",
                                           "providerSet", "users", "devices", "done", "planned", "live",
                                           "remoteUrl", "endpoints", "pin", "serverId", "secretHash"}));
    // Keys leave in ascending order.
    EXPECT_TRUE(web.body.starts_with(R"({"address":"kavolin.local:8790","devices":1,"diskFree":27000000000,)"
                                     R"("diskTotal":100000000000,"done":2,"endpoints":null,"hoursHD":10,)"
                                     R"("hoursSD":24,"hoursUHD":3,"live":null,"name":"Keller","pin":"",)"
                                     R"("planned":1,"providerSet":true,"recordDir":)"))
        << web.body;
    EXPECT_EQ(web.str("remoteUrl"), "");  // remote access is off
    EXPECT_EQ(web.str("serverId"), "");
    EXPECT_EQ(web.str("secretHash"), "");
    EXPECT_EQ(web.at("usedByRecordings")->as_int64(), 150);
    EXPECT_EQ(web.at("users")->as_int64(), 2);
    EXPECT_EQ(web.str("version"), "0.5");
    EXPECT_GE(web.at("uptime")->to_number<double>(), 0);

    // With remote access on, a device receives the endpoint list, the pin, the server id, the
    // secret hash and the external address.
    st->Do([](Data& d) { d.Settings.RemoteOn = true; });
    auto dev = call("GET", "/api/status", {}, {{"Authorization", kDeviceToken}});
    ASSERT_EQ(dev.status, 200) << dev.body;
    EXPECT_EQ(encode(*dev.at("endpoints")), R"(["https://203.0.113.9:8443"])");
    EXPECT_EQ(dev.str("pin"), "AB:CD");
    EXPECT_EQ(dev.str("serverId"), "srv-1");
    EXPECT_EQ(dev.str("secretHash"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
    EXPECT_EQ(dev.str("remoteUrl"), "https://a.example");
}

// The seeded data has no ServerID. A device's status call creates and stores a 24-character id and
// a secret, and answers the hash of the stored secret. endpointList is left unset, so endpoints
// stays null.
TEST_F(SettingsTest, StatusMakesTheIdentityForADevice) {
    auto dev = call("GET", "/api/status", {}, {{"Authorization", kDeviceToken}});
    ASSERT_EQ(dev.status, 200);
    Settings s = settings();
    ASSERT_EQ(s.ServerID.size(), 24u);
    EXPECT_EQ(dev.str("serverId"), s.ServerID);
    EXPECT_EQ(dev.str("secretHash"), secretHash(s.ServerSecret));
    EXPECT_TRUE(dev.at("endpoints")->is_null());  // nothing known about the network
}

// For a nested folder that does not exist yet, the figures come from the volume it would live on,
// and nothing is created. A path below a regular file cannot be resolved, so both figures are
// zero.
TEST_F(SettingsTest, DiskFiguresCreateNothingAndFallBackToZero) {
    auto folder = tmp.path() / "neu" / "tief";
    const admin::Options platform;
    // A folder not made yet: the figures of the disk it would go on.
    DiskFigures real = settings::diskSpace(platform, folder);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "neu"));
    EXPECT_GT(real.total, 0u);
    EXPECT_LE(real.free, real.total);

    writeFile(tmp.path() / "datei", "x");
    DiskFigures none = settings::diskSpace(platform, tmp.path() / "datei" / "unter");
    EXPECT_EQ(none.total, 0u);
    EXPECT_EQ(none.free, 0u);
}

// Replaces environment variables for one test.
class EnvGuard {
public:
    // The current value is recorded before overwriting, so the destructor can put it back.
    void set(const char* name, const std::string& value) {
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    // Entries are replayed in the order they were recorded. Absent originals are unset rather than
    // set to an empty string.
    ~EnvGuard() {
        for (const auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        const char* v = std::getenv(name);
        // nullopt marks a variable that did not exist, which getenv reports as a null pointer.
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// With neither display variable set, no picker can run, and the answer is "Kein Ordner gewählt". A
// fake picker script then records its arguments and prints a chosen output with a chosen exit
// status. "/srv/filme//" plus a newline is cleaned to "/srv/filme". Empty output, a bare "/" and a
// non-zero exit are all refused, and ordinary users get 403.
TEST_F(SettingsTest, ChooseFolderThroughThePickerOnTheServersScreen) {
    EnvGuard env;
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    auto none = call("POST", "/api/choose-folder", {}, {{"Cookie", kAdminCookie}});
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.error(), "Kein Ordner gewählt");

    auto bin = tmp.path() / "bin";
    std::filesystem::create_directories(bin);
    auto args = tmp.path() / "args";
    auto picker = [&](const std::string& out, int status) {
        writeFile(bin / "zenity", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\nprintf '{}'\nexit {}\n",
                                              args.string(), out, status));
        std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
    };
    // Prepending the temporary bin folder makes the fake picker win the PATH lookup. /usr/bin:/bin
    // stands in when PATH is unset.
    env.set("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    env.set("DISPLAY", ":99");

    picker("/srv/filme//\\n", 0);
    auto a = call("POST", "/api/choose-folder", {}, {{"Cookie", kAdminCookie}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"ok\":true,\"path\":\"/srv/filme\"}\n");
    EXPECT_EQ(settings().RecordDir, "/srv/filme");
    EXPECT_EQ(logged("Aufnahme-Ordner: /srv/filme (von admin)"), 1);
    EXPECT_NE(readFile(args).find("--directory"), std::string::npos);

    for (auto [out, status] : std::initializer_list<std::pair<const char*, int>>{{"", 0}, {"/", 0}, {"/abgebrochen", 1}}) {
        picker(out, status);
        auto refused = call("POST", "/api/choose-folder", {}, {{"Cookie", kAdminCookie}});
        EXPECT_EQ(refused.status, 400) << out;
        EXPECT_EQ(refused.error(), "Kein Ordner gewählt");
    }
    EXPECT_EQ(settings().RecordDir, "/srv/filme");
    EXPECT_EQ(call("POST", "/api/choose-folder", {}, {{"Cookie", kUserCookie}}).status, 403);
}

}  // namespace
}  // namespace kvl::test
