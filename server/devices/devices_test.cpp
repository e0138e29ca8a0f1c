/*
 * Drives the devices area through the AreaTest fixture's HTTP helpers as a device, a user, an
 * admin or an anonymous caller, then checks answers and the stored Data from state(). rec builds
 * recordings from status words and recByID finds them again; the DropPlanned test works on a bare
 * Data and Store without the fixture.
 */
#include "devices/devices.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <iterator>
#include <map>
#include <stdexcept>

#include "devices/test_fixture.h"

namespace kvl::test {
namespace {

// The status is given as its word and turned into the enum; the title is derived from the id, so
// answers can be checked for "Titel " plus the id.
Recording rec(std::string id, std::string status, std::string deviceID, std::string profile = "",
              std::string requester = "", bool resume = false) {
    Recording r;
    r.ID = std::move(id);
    r.Title = "Titel " + r.ID;
    r.Status = enumOf<RecordingStatus>(status);
    r.DeviceID = std::move(deviceID);
    r.Profile = std::move(profile);
    r.Requester = std::move(requester);
    r.Resume = resume;
    return r;
}

// Throws instead of returning a pointer, so a missing recording fails the test with its id.
const Recording& recByID(const Data& d, const std::string& id) {
    for (const auto& r : d.Recordings)
        if (r.ID == id) return r;
    throw std::runtime_error("no recording " + id);
}

class DevicesTest : public AreaTest {};

// X-Forwarded-For is ignored: LastIP holds the peer host the fixture's requests come from. The
// account header's surrounding spaces are trimmed, and in X-KVL-Playing both + and %20 decode to
// spaces.
TEST_F(DevicesTest, DeviceRequestsKeepTheBookkeeping) {
    std::string token = addLinked("d1", "p1", "Anna");
    Answer a = asDevice(token, "GET", "/api/devices", "",
                        {{"X-KVL-Avatar", "wal"},
                         {"X-KVL-Account", "  acc-1 "},
                         {"X-KVL-Device", "Pixel"},
                         {"X-KVL-Platform", "android"},
                         {"X-KVL-Playing", "Tatort+%C3%9Cbung%20live"},
                         {"X-Forwarded-For", "203.0.113.9"}});
    ASSERT_EQ(a.status, 200);
    Data d = state();
    const Device& dev = d.Devices[0];
    EXPECT_LT(secondsBetween(dev.LastSeen, Time::now()), 60);
    EXPECT_EQ(dev.LastIP, "192.168.1.20");
    EXPECT_EQ(dev.Avatar, "wal");
    EXPECT_EQ(d.Settings.Account, "acc-1");
    EXPECT_EQ(dev.Name, "Pixel");
    EXPECT_EQ(dev.Devices, (std::vector<std::string>{"Pixel"}));
    ASSERT_TRUE(dev.Seen.count("Pixel"));
    EXPECT_EQ(dev.Seen.at("Pixel").Platform, "android");
    EXPECT_EQ(dev.Seen.at("Pixel").Playing, "Tatort Übung live");

    // A bound server keeps its account; a bad avatar keeps the stored one; a
    // known name is not added twice; the platform stays when not sent; a
    // malformed or missing playing header clears what plays.
    asDevice(token, "POST", "/api/profile-removed", "{}",
             {{"X-KVL-Avatar", "Wal"}, {"X-KVL-Account", "acc-2"}, {"X-KVL-Device", "Pixel"},
              {"X-KVL-Playing", "kaputt%zz"}});
    // The bookkeeping ran during the caller lookup although the handler refused this POST with {}
    // as 400, since ProfileID was empty.
    d = state();
    EXPECT_EQ(d.Settings.Account, "acc-1");
    EXPECT_EQ(d.Devices[0].Avatar, "wal");
    EXPECT_EQ(d.Devices[0].Devices, (std::vector<std::string>{"Pixel"}));
    EXPECT_EQ(d.Devices[0].Seen.at("Pixel").Platform, "android");
    EXPECT_EQ(d.Devices[0].Seen.at("Pixel").Playing, "");

    // A new name is appended after the known ones and becomes Name; no platform header and no
    // earlier entry for that name leave its platform empty.
    asDevice(token, "GET", "/api/devices", "", {{"X-KVL-Device", "Fire TV"}});
    d = state();
    EXPECT_EQ(d.Devices[0].Name, "Fire TV");
    EXPECT_EQ(d.Devices[0].Devices, (std::vector<std::string>{"Pixel", "Fire TV"}));
    EXPECT_EQ(d.Devices[0].Seen.at("Fire TV").Platform, "");

    // Without a device name only the last-seen data changes.
    asDevice(token, "GET", "/api/devices");
    EXPECT_EQ(state().Devices[0].Name, "Fire TV");
}

TEST_F(DevicesTest, ListShowsLinkedDevicesWithWhatPlaysNow) {
    std::string token = addLinked("d1", "p1", "Anna");
    addLinked("d2", "p2", "Ben");
    addLinked("d3", "p3", "Gone");
    Time now = Time::now();
    st.Do([&](Data& d) {
        auto& anna = d.Devices[0];
        anna.Seen["tv"] = SeenDevice{"tvos", now.addSeconds(-44), "Tagesschau"};
        anna.Seen["Handy"] = SeenDevice{"ios", now.addSeconds(-2), "Sport"};
        anna.Seen["alt"] = SeenDevice{"ios", now.addSeconds(-45), "Krimi"};
        anna.Seen["leer"] = SeenDevice{"ios", now.addSeconds(-1), ""};
        d.Devices[2].Unlinked = true;
        d.Devices[2].Token.clear();
        d.Recordings.push_back(rec("r1", "recording", "", "Anna"));
        d.Recordings.push_back(rec("r2", "recording", "d1"));
        d.Recordings.push_back(rec("r3", "scheduled", "d2"));
        d.Recordings.push_back(rec("r4", "recording", "", ""));
    });
    // Expected: d3 is unlinked and missing; of the seen names of d1, tv at 44 seconds counts, alt
    // at exactly 45 and leer with nothing playing do not; r1 by profile and r2 by device both
    // belong to d1 and the later r2 gives the recording title; r3 is only scheduled and r4 belongs
    // to no device.
    Answer a = asDevice(token, "GET", "/api/devices");
    ASSERT_EQ(a.status, 200);
    const auto& list = a.json.as_array();
    ASSERT_EQ(list.size(), 2u);

    const auto& anna = list[0].as_object();
    std::vector<std::string> keys;
    for (const auto& kv : anna) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Name", "Platform", "Profile", "LastIP", "Avatar", "Devices",
                                              "Paired", "LastSeen", "Recording", "ConnActive", "ConnMax", "Active",
                                              "Expired"}));
    EXPECT_EQ(anna.at("ID").as_string(), "d1");
    EXPECT_TRUE(anna.at("Recording").as_bool());
    // d1 has no device names, so its empty List is written as null, while an empty Active is
    // written as [].
    EXPECT_TRUE(anna.at("Devices").is_null());
    const auto& active = anna.at("Active").as_array();
    ASSERT_EQ(active.size(), 3u);
    EXPECT_EQ(boost::json::serialize(active[0]),
              R"({"Name":"Media Server","Platform":"Aufnahme","Playing":"Titel r2"})");
    EXPECT_EQ(active[1].at("Name").as_string(), "Handy");  // byte order: capitals first
    EXPECT_EQ(active[2].at("Name").as_string(), "tv");
    EXPECT_EQ(active[2].at("Playing").as_string(), "Tagesschau");

    const auto& ben = list[1].as_object();
    EXPECT_FALSE(ben.at("Recording").as_bool());
    EXPECT_TRUE(ben.at("Active").as_array().empty());
    EXPECT_EQ(a.body.find("\"Active\":null"), std::string::npos);
}

TEST_F(DevicesTest, RecordingWithoutDeviceCountsByProfileName) {
    std::string token = addLinked("d1", "p1", "Anna");
    // d2 has an empty profile name and must not pick up a web user's plan, whose profile is empty
    // too.
    addLinked("d2", "p2", "");
    st.Do([](Data& d) { d.Recordings.push_back(rec("r1", "recording", "", "Anna")); });
    Answer a = asDevice(token, "GET", "/api/devices");
    EXPECT_TRUE(a.json.as_array()[0].at("Recording").as_bool());
    EXPECT_EQ(a.json.as_array()[0].at("Active").as_array()[0].at("Playing").as_string(), "Titel r1");

    st.Do([](Data& d) { d.Recordings = List<Recording>{rec("web", "recording", "", "")}; });
    a = asDevice(token, "GET", "/api/devices");
    EXPECT_FALSE(a.json.as_array()[1].at("Recording").as_bool()) << "a web user's plan has no profile";
}

TEST_F(DevicesTest, ListIsAnEmptyArrayWithoutLinkedDevices) {
    // Without linked devices the body is [] rather than null; answers end with a newline.
    EXPECT_EQ(asUser("GET", "/api/devices").body, "[]\n");
}

TEST_F(DevicesTest, ConnectionFiguresComeFromTheConnectionCache) {
    struct Case {
        std::string name;
        ConnInfo info;
        int64_t active, max;
        bool expired;
    } cases[] = {
        {"valid", ConnInfo{.Active = 2, .Max = 4, .OK = true}, 2, 4, false},
        {"not usable", ConnInfo{.Active = -1, .Max = -1, .OK = false}, 0, 0, false},
        {"expired", ConnInfo{.Active = 1, .Max = 3, .OK = true, .Expired = true}, 0, 0, true},
        {"unknown", ConnInfo{}, 0, 0, false},
    };
    for (const auto& c : cases) {
        // The case index becomes the device id, so each device gets its own provider and cache
        // key.
        std::string id = "d-" + std::to_string(&c - cases);
        addLinked(id, "p-" + id, c.name);
        Provider p{"http://iptv.example/" + id, "user-" + id, "pw", 4};
        st.Do([&](Data& d) { d.Devices.back().Provider = p; });
        // The unknown case puts nothing in the cache, so its lookup yields a default ConnInfo.
        if (c.name != "unknown") connections.counts.put(providerKey(p), c.info);
    }
    Answer a = asUser("GET", "/api/devices");
    ASSERT_EQ(a.json.as_array().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& e = a.json.as_array()[i].as_object();
        EXPECT_EQ(e.at("ConnActive").as_int64(), cases[i].active) << cases[i].name;
        EXPECT_EQ(e.at("ConnMax").as_int64(), cases[i].max) << cases[i].name;
        EXPECT_EQ(e.at("Expired").as_bool(), cases[i].expired) << cases[i].name;
    }
    // The provider password must not appear anywhere in the list.
    EXPECT_EQ(a.body.find("\"pw\""), std::string::npos);
}

TEST_F(DevicesTest, AdministratorRemovesADevice) {
    std::string token = addLinked("d1", "p1", "Anna");
    std::string other = addLinked("d2", "p2", "Ben");
    st.Do([](Data& d) {
        d.Recordings.push_back(rec("plan", "scheduled", "d1"));
        d.Recordings.push_back(rec("resume", "scheduled", "d1", "", "", true));
        d.Recordings.push_back(rec("done", "done", "d1"));
        d.Recordings.push_back(rec("running", "recording", "d1"));
        d.Recordings.push_back(rec("ben", "scheduled", "d2"));
    });
    // Neither a plain user nor another device may remove a device; only an admin passes the
    // route's access level.
    EXPECT_EQ(asUser("DELETE", "/api/devices/d1").status, 403);
    EXPECT_EQ(asDevice(other, "DELETE", "/api/devices/d1").status, 403);

    Answer a = asAdmin("DELETE", "/api/devices/d1");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    // One log line for the unlink and one for the count: only the plain scheduled plan is
    // cancelled, while the resumable, finished and running ones and the plan of d2 stay.
    EXPECT_TRUE(logged("Profil „Anna“ getrennt – Aufnahmen bleiben erhalten"));
    EXPECT_TRUE(logged("1 geplante Aufnahme(n) des gelöschten Profils entfernt"));

    Answer list = asAdmin("GET", "/api/devices");
    ASSERT_EQ(list.json.as_array().size(), 1u);
    EXPECT_EQ(list.json.as_array()[0].at("ID").as_string(), "d2");
    // The unlinked device's token was cleared, so its next request fails with 401.
    EXPECT_EQ(asDevice(token, "GET", "/api/devices").status, 401);

    Data d = state();
    EXPECT_EQ(d.Devices.size(), 2u);
    EXPECT_TRUE(deviceByID(d, "d1")->Unlinked);
    EXPECT_EQ(deviceByID(d, "d1")->Token, "");
    EXPECT_EQ(recByID(d, "plan").Status, RecordingStatus::Cancelled);
    EXPECT_EQ(recByID(d, "plan").Error, "Profil gelöscht");
    EXPECT_EQ(recByID(d, "resume").Status, RecordingStatus::Scheduled);
    EXPECT_EQ(recByID(d, "done").Status, RecordingStatus::Done);
    EXPECT_EQ(recByID(d, "running").Status, RecordingStatus::Recording);
    EXPECT_EQ(recByID(d, "ben").Status, RecordingStatus::Scheduled);

    // An unknown id changes nothing and still answers ok.
    EXPECT_EQ(asAdmin("DELETE", "/api/devices/nobody").body, "{\"ok\":true}\n");
}

TEST_F(DevicesTest, DeviceUnlinksItself) {
    std::string token = addLinked("d1", "p1", "Anna");
    st.Do([](Data& d) { d.Recordings.push_back(rec("plan", "scheduled", "d1")); });

    // A user session has no device, so self-unlinking is refused with 400.
    Answer byUser = asUser("DELETE", "/api/device");
    EXPECT_EQ(byUser.status, 400);
    EXPECT_EQ(byUser.error(), "Nur für verbundene Profile");

    EXPECT_EQ(asDevice(token, "DELETE", "/api/device").body, "{\"ok\":true}\n");
    EXPECT_TRUE(logged("Profil „Anna“ hat die Verbindung getrennt"));
    Data d = state();
    EXPECT_TRUE(d.Devices[0].Unlinked);
    EXPECT_EQ(recByID(d, "plan").Status, RecordingStatus::Cancelled);
    // After unlinking itself the same token no longer authenticates.
    EXPECT_EQ(asDevice(token, "DELETE", "/api/device").status, 401);
}

TEST_F(DevicesTest, ProfileRemovedFromTheVendorAccount) {
    std::string token = addLinked("d1", "p1", "Anna");
    addLinked("d2", "p2", "Ben");
    st.Do([](Data& d) { d.Recordings.push_back(rec("plan", "scheduled", "d2")); });

    struct Case {
        bool asUserCaller;
        std::string body;
    } refused[] = {{true, R"({"ProfileID":"p2"})"}, {false, R"({"ProfileID":""})"}, {false, "{}"}};
    // Refused are a user caller, an empty ProfileID and a body without one, each with the same 400
    // message and no change.
    for (const auto& c : refused) {
        Answer a = c.asUserCaller ? asUser("POST", "/api/profile-removed", c.body)
                                  : asDevice(token, "POST", "/api/profile-removed", c.body);
        EXPECT_EQ(a.status, 400) << c.body;
        EXPECT_EQ(a.error(), "Nur für verbundene Profile") << c.body;
    }
    EXPECT_FALSE(state().Devices[1].Unlinked);

    // profileid fills ProfileID through the lenient read; an unknown id answers ok and unlinks
    // nothing, and p2 unlinks d2 while the calling d1 stays linked.
    EXPECT_EQ(asDevice(token, "POST", "/api/profile-removed", R"({"profileid":"unknown"})").body, "{\"ok\":true}\n");
    EXPECT_EQ(asDevice(token, "POST", "/api/profile-removed", R"({"profileid":"p2"})").body, "{\"ok\":true}\n");
    Data d = state();
    EXPECT_FALSE(d.Devices[0].Unlinked);
    EXPECT_TRUE(d.Devices[1].Unlinked);
    EXPECT_EQ(d.Devices[1].Token, "");
    EXPECT_EQ(recByID(d, "plan").Status, RecordingStatus::Cancelled);
}

TEST(DropPlanned, CancelsOnlyScheduledPlansOfTheProfileOrUser) {
    resetLogForTest();
    Data d;
    d.Recordings = List<Recording>{
        rec("dev", "scheduled", "d1"),
        rec("dev-resume", "scheduled", "d1", "", "", true),
        rec("dev-done", "done", "d1"),
        rec("other-dev", "scheduled", "d2", "", "erika"),
        rec("user", "scheduled", "", "", "erika"),
        rec("user-other", "scheduled", "", "", "max"),
        rec("user-partial", "partial", "", "", "erika"),
    };
    // The device call cancels dev but not the resumable or done plans; the requester call cancels
    // user but neither other-dev, which has a device id, nor user-partial, which is not scheduled;
    // two empty names match nothing; the last call finds both plans already cancelled.
    EXPECT_EQ(dropPlanned(d, "d1", ""), 1);
    EXPECT_EQ(dropPlanned(d, "", "erika"), 1);
    EXPECT_EQ(dropPlanned(d, "", ""), 0);
    EXPECT_EQ(dropPlanned(d, "d1", "erika"), 0);
    std::map<std::string, std::string> want = {
        {"dev", "cancelled"},  {"dev-resume", "scheduled"}, {"dev-done", "done"},       {"other-dev", "scheduled"},
        {"user", "cancelled"}, {"user-other", "scheduled"}, {"user-partial", "partial"},
    };
    for (const auto& r : d.Recordings) EXPECT_EQ(wordOf(r.Status), want[r.ID]) << r.ID;
    EXPECT_EQ(recByID(d, "user").Error, "Profil gelöscht");
    EXPECT_EQ(logEntries().size(), 2u);  // nothing logged for the calls that cancelled nothing

    Store st("", d);
    st.Do([](Data& x) { x.Recordings.push_back(rec("late", "scheduled", "d9")); });
    // The Store overload does the same inside its own store change.
    EXPECT_EQ(dropPlanned(st, "d9", ""), 1);
    EXPECT_EQ(st.Read([](const Data& x) { return recByID(x, "late").Status; }), RecordingStatus::Cancelled);
}

TEST_F(DevicesTest, DeviceReplacesItsProvider) {
    std::string token = addLinked("d1", "p1", "Anna");
    st.Do([](Data& d) { d.Devices[0].Provider = Provider{"http://old", "alt", "altpw", 3}; });

    // Only a device caller may set its provider.
    Answer byUser = asUser("PUT", "/api/device/provider", R"({"server":"http://new"})");
    EXPECT_EQ(byUser.status, 400);
    EXPECT_EQ(byUser.error(), "Nur für gekoppelte Geräte");
    // An empty server, unparsable JSON and a wrong value type get the same message and leave the
    // old provider untouched.
    for (const char* body : {R"({"server":""})", "{kaputt", R"({"server":"http://x","maxConnections":"viele"})"}) {
        Answer a = asDevice(token, "PUT", "/api/device/provider", body);
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_EQ(a.error(), "Ungültige Angaben") << body;
    }
    EXPECT_EQ(state().Devices[0].Provider.Server, "http://old");

    // Keys match regardless of case, and the body replaces the whole provider, so password and
    // connection limit fall back to empty and 0.
    Answer ok = asDevice(token, "PUT", "/api/device/provider", R"({"Server":"http://new","username":"neu"})");
    EXPECT_EQ(ok.body, "{\"ok\":true}\n");
    Provider p = state().Devices[0].Provider;
    EXPECT_EQ(p.Server, "http://new");
    EXPECT_EQ(p.Username, "neu");
    EXPECT_EQ(p.Password, "");
    EXPECT_EQ(p.MaxConnections, 0);
}

TEST_F(DevicesTest, RecordingProfilesListsProfilesWithRunningRecordings) {
    EXPECT_EQ(call("GET", "/api/recording-profiles").body, "{\"profileIds\":[]}\n");
    addLinked("d1", "p1", "Anna");
    addLinked("d2", "p2", "Ben");
    addLinked("d3", "", "Ohne");
    addLinked("d4", "p4", "Alt");
    st.Do([](Data& d) {
        d.Devices[3].Unlinked = true;
        d.Devices[3].Token.clear();
        d.Recordings.push_back(rec("r1", "recording", "", "Ben"));
        d.Recordings.push_back(rec("r2", "recording", "d1"));
        d.Recordings.push_back(rec("r3", "recording", "d2"));
        d.Recordings.push_back(rec("r4", "recording", "d3"));
        d.Recordings.push_back(rec("r5", "recording", "d4"));
        d.Recordings.push_back(rec("r6", "scheduled", "d1"));
    });
    // p2 comes first from the profile-matched r1, then p1; p2 again is skipped, d3 is skipped for
    // its empty profile id, p4 counts although d4 is unlinked, and the scheduled r6 is ignored.
    // The route needs no sign-in.
    EXPECT_EQ(call("GET", "/api/recording-profiles").body, "{\"profileIds\":[\"p2\",\"p1\",\"p4\"]}\n");
}

TEST_F(DevicesTest, AccountInfoAndRelease) {
    // With nothing linked and no account: unbound, names null, profiles 0; max is the
    // linked-profile limit.
    EXPECT_EQ(asAdmin("GET", "/api/account").body, "{\"bound\":false,\"max\":5,\"names\":null,\"profiles\":0}\n");
    std::string token = addLinked("d1", "p1", "Anna");
    addLinked("d2", "p2", "Ben");
    addLinked("d3", "p3", "Cem");
    addLinked("d4", "p4", "Alt");
    st.Do([](Data& d) {
        d.Settings.Account = "acc";
        d.Devices[3].Unlinked = true;
        d.Devices[3].Token.clear();
        d.Recordings.push_back(rec("plan", "scheduled", "d1"));
    });
    // The unlinked d4 is neither named nor counted.
    EXPECT_EQ(asAdmin("GET", "/api/account").body,
              "{\"bound\":true,\"max\":5,\"names\":[\"Anna\",\"Ben\",\"Cem\"],\"profiles\":3}\n");
    EXPECT_EQ(asUser("GET", "/api/account").status, 403);
    EXPECT_EQ(asDevice(token, "POST", "/api/account/release").status, 403);

    Answer rel = asAdmin("POST", "/api/account/release");
    // Three still-linked devices are unlinked and the account is cleared, so the server reads as
    // unbound, while the scheduled plan stays.
    EXPECT_EQ(rel.body, "{\"ok\":true,\"profiles\":3}\n");
    EXPECT_TRUE(logged("admin hat den Server vom Kavolin-Konto getrennt – 3 Profile getrennt"));
    EXPECT_EQ(asAdmin("GET", "/api/account").body, "{\"bound\":false,\"max\":5,\"names\":null,\"profiles\":0}\n");
    Data d = state();
    EXPECT_EQ(d.Settings.Account, "");
    EXPECT_EQ(recByID(d, "plan").Status, RecordingStatus::Scheduled);
    EXPECT_EQ(asDevice(token, "GET", "/api/devices").status, 401);

    // Any account may pair again.
    EXPECT_EQ(call("POST", "/api/pair", R"({"ProfileID":"p9","Account":"neu"})").status, 200);
}

TEST_F(DevicesTest, UnboundServerIsBoundOnlyByADeviceRequestWithAccount) {
    std::string token = addLinked("d1", "p1", "Anna");
    // An account header of only spaces trims to empty and stores nothing.
    asDevice(token, "GET", "/api/devices", "", {{"X-KVL-Account", "   "}});
    EXPECT_EQ(state().Settings.Account, "");
    EXPECT_EQ(asAdmin("GET", "/api/account").json.at("bound").as_bool(), true);  // a linked profile binds
    asDevice(token, "GET", "/api/devices", "", {{"X-KVL-Account", "acc"}});
    EXPECT_EQ(state().Settings.Account, "acc");
}

}  // namespace
}  // namespace kvl::test
