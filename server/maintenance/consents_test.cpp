/*
 * Tests the consent helpers directly and the routes through a frame built from a Router, with
 * FixedNames answering provider look-ups. ConsentsTest seeds signed-in users and a device into a
 * Store, builds a Consents, and calls its routes with chosen cookies, peers and User-Agent
 * headers; entries() reads back what was recorded. ConsentSyncTest points the cloud settings at a
 * FakeCloudProcess. Its control route makes the consent-log endpoint fail in chosen ways, and its
 * state shows each batch received.
 */
#include "maintenance/consents.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "area_test.h"
#include "core/log.h"
#include "testsupport.h"

namespace kvl {
namespace {

using namespace std::chrono_literals;
using maintenance::Consents;
namespace json = boost::json;

// Each case pairs a header with the expected short name. The second shows that an iPad sending a
// Mac header is named as a Mac; the last shows that control characters and injected header text
// never reach the result.
TEST(ShortUA, NamesBrowserAndSystem) {
    struct Case {
        const char* ua;
        const char* want;
    } cases[] = {
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15",
         "Safari auf Mac"},
        // An iPad that presents itself as a Mac.
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Version/17.0 Mobile/15E148 Safari/604.1",
         "Safari auf Mac"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Mobile Safari/604.1",
         "Safari auf iPhone"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0",
         "Edge auf Windows"},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0", "Firefox auf Linux"},
        {"Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36", "Chrome auf Android"},
        {"curl/8.0", "Browser"},
        {"", "Browser"},
        // Control characters never reach the record: only fixed words do.
        {"Chrome/1\r\n\x01X-Evil: 1 linux", "Chrome auf Linux"},
    };
    for (const auto& c : cases) EXPECT_EQ(maintenance::shortUA(c.ua), c.want) << c.ua;
}

// The fixed expected keys pin both the hash and the 24-character cut, and the two servers give
// different keys for the same user.
TEST(UserKey, StablePerServerAndDifferentAcrossServers) {
    EXPECT_EQ(maintenance::userKey("srv1", "u1"), "c3fe1ac885cc8544c317bac2");
    EXPECT_EQ(maintenance::userKey("srv2", "u1"), "211a8c4d6d4fa6c1109165ab");
}

// 5001 appends push out exactly the first entry, so user ids "1" to "5000" remain, in order.
TEST(AppendConsent, KeepsTheNewest5000) {
    Data d;
    for (int i = 0; i < 5001; ++i) maintenance::appendConsent(d, ConsentEntry{.UserID = std::to_string(i)});
    ASSERT_EQ(d.Consents.size(), 5000u);
    EXPECT_EQ(d.Consents.front().UserID, "1");
    EXPECT_EQ(d.Consents.back().UserID, "5000");
}

// Provider names of public addresses, counted.
struct FixedNames : maintenance::ProviderNames {
    // Records every address it is asked about, so tests can prove that private addresses are never
    // looked up, and answers one fixed name.
    std::string providerName(const std::string& ip) override {
        asked.push_back(ip);
        return "Telekom";
    }
    std::vector<std::string> asked;
};

class ConsentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLogForTest();
        st = std::make_unique<Store>(std::filesystem::path());
        st->Do([](Data& d) {
            test::seedSignedInUsers(d);
            d.Devices.push_back(Device{.ID = "d1", .Name = "Telefon", .Token = "device-token"});
        });
        server = std::make_unique<Server>(*st);
        build(CloudSettings{});
    }
    void TearDown() override { tasks.stopAll(); }

    void build(CloudSettings cloud) {
        // Stops all tasks first, so tasks started by the previous Consents, which captured its
        // this pointer, end before it is replaced.
        tasks.stopAll();
        consents = std::make_unique<Consents>(*st, *server, tasks, std::move(cloud), &names,
                                              maintenance::ConsentTiming{1h, 1h});
        router = Router();
        consents->registerRoutes(router);
        frame = test::frameWithLookup(router, *st);
    }

    // Defaults to a LAN peer and a Firefox-on-Linux header, so recorded entries read "Firefox auf
    // Linux" with a private address.
    test::Answer call(const std::string& method, const std::string& target, const std::string& body,
                      const std::string& cookie, const std::string& peer = test::kLanPeer,
                      const std::string& ua = "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0") {
        return test::callFrame(frame, method, target, body, {{"Cookie", cookie}, {"User-Agent", ua}}, peer);
    }

    std::vector<ConsentEntry> entries() {
        return st->Read([](const Data& d) { return std::vector<ConsentEntry>(d.Consents.begin(), d.Consents.end()); });
    }

    Tasks tasks;
    FixedNames names;
    std::unique_ptr<Store> st;
    std::unique_ptr<Server> server;
    std::unique_ptr<Consents> consents;
    Router router;
    Handler frame;
};

TEST_F(ConsentsTest, AcceptStoresTheVersionAndRecordsTheDecision) {
    // The key is written "Version" and the value is padded with spaces; the stored version comes
    // back trimmed.
    auto a = call("POST", "/api/legal/accept", R"({"Version":" 2026-11-13.1 "})", test::kUserCookie);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    // Users[1] is the account behind kUserCookie, as the recorded user id "u-plain" shows.
    auto user = st->Read([](const Data& d) { return d.Users[1]; });
    EXPECT_EQ(user.LegalAccepted, "2026-11-13.1");
    auto list = entries();
    ASSERT_EQ(list.size(), 1u);
    const ConsentEntry& e = list[0];
    EXPECT_EQ(e.UserID, "u-plain");
    EXPECT_EQ(e.UserName, "erika");
    EXPECT_EQ(e.Version, "2026-11-13.1");
    EXPECT_EQ(e.Action, "accepted");
    EXPECT_EQ(e.IP, "192.168.1.20");
    EXPECT_FALSE(e.Remote);
    EXPECT_EQ(e.ISP, "");  // a private address is not looked up
    EXPECT_EQ(e.UserAgent, "Firefox auf Linux");
    EXPECT_FALSE(e.Synced);
    // The address was private, so FixedNames was never asked.
    EXPECT_TRUE(names.asked.empty());
    EXPECT_TRUE(test::logged("erika hat Nutzungsbedingungen, Haftungshinweis und Datenschutz (Stand 2026-11-13.1) zugestimmt"));
}

TEST_F(ConsentsTest, DecisionFromAPublicAddressCarriesTheProviderAndTheRemoteFlag) {
    // With a public peer the entry is remote and carries the name FixedNames returned for exactly
    // that address.
    auto a = call("POST", "/api/legal/accept", R"({"version":"v1"})", test::kUserCookie, "203.0.113.9:4000");
    ASSERT_EQ(a.status, 200) << a.body;
    auto e = entries().at(0);
    EXPECT_EQ(e.IP, "203.0.113.9");
    EXPECT_TRUE(e.Remote);
    EXPECT_EQ(e.ISP, "Telekom");
    EXPECT_EQ(names.asked, std::vector<std::string>{"203.0.113.9"});
}

TEST_F(ConsentsTest, BadRequestsAreRefusedAndRecordNothing) {
    // 10,000 characters exceeds kMaxLegalVersion, so even decline, which allows an empty version,
    // refuses it.
    const std::string longVersion(10000, 'x');
    struct Case {
        const char* what;
        std::string path, body;
    } cases[] = {
        {"blank version", "/api/legal/accept", R"({"version":"   "})"},
        {"no version", "/api/legal/accept", "{}"},
        {"not JSON", "/api/legal/accept", "nonsense"},
        {"10,000 characters", "/api/legal/accept", "{\"version\":\"" + longVersion + "\"}"},
        {"10,000 characters declined", "/api/legal/decline", "{\"version\":\"" + longVersion + "\"}"},
    };
    for (const auto& c : cases) {
        auto a = call("POST", c.path, c.body, test::kUserCookie);
        EXPECT_EQ(a.status, 400) << c.what;
        EXPECT_EQ(a.error(), "Ungültig") << c.what;
    }
    // A player app is no web user.
    for (const char* path : {"/api/legal/accept", "/api/legal/decline"}) {
        // A device bearer token gets past the SignedIn check but carries no user, so readVersion
        // refuses it with 400 rather than 401.
        auto a = test::callFrame(frame, "POST", path, R"({"version":"v1"})", {{"Authorization", "Bearer device-token"}});
        EXPECT_EQ(a.status, 400) << path;
        EXPECT_EQ(a.error(), "Ungültig");
    }
    // Nothing was recorded, no accepted version was set, and both seeded sessions are still there.
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(st->Read([](const Data& d) { return d.Users[1].LegalAccepted; }), "");
    // The session survived the refused decline.
    EXPECT_EQ(st->Read([](const Data& d) { return d.Sessions.size(); }), 2u);
}

TEST_F(ConsentsTest, DeclineRecordsTheEntryAndLogsOut) {
    st->Do([](Data& d) { d.Users[1].LegalAccepted = "old"; });
    // An empty version is allowed on decline, and the earlier accepted version "old" must stay
    // untouched.
    auto a = call("POST", "/api/legal/decline", R"({"version":""})", test::kUserCookie);
    ASSERT_EQ(a.status, 200) << a.body;
    // The cleared cookie and the missing session token show that the logout happened.
    EXPECT_EQ(a.header("Set-Cookie"), "kvl_session=; Path=/; Max-Age=0");
    auto list = entries();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Action, "declined");
    EXPECT_EQ(list[0].Version, "");
    auto d = st->Read([](const Data& d) { return d; });
    EXPECT_EQ(d.Users[1].LegalAccepted, "old");
    for (const auto& s : d.Sessions) EXPECT_NE(s.Token, "user-session");
    EXPECT_TRUE(test::logged("erika hat Nutzungsbedingungen, Haftungshinweis und Datenschutz (Stand ) abgelehnt"));
    // Signed out: the next decision is refused at the door.
    EXPECT_EQ(call("POST", "/api/legal/accept", R"({"version":"v1"})", test::kUserCookie).status, 401);
}

TEST_F(ConsentsTest, AdminsListEveryEntryInOrder) {
    // Before any decision the list is an empty JSON array; a plain user gets 403.
    auto empty = call("GET", "/api/consents", "", test::kAdminCookie);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "[]\n");
    EXPECT_EQ(call("GET", "/api/consents", "", test::kUserCookie).status, 403);

    ASSERT_EQ(call("POST", "/api/legal/accept", R"({"version":"v1"})", test::kUserCookie).status, 200);
    ASSERT_EQ(call("POST", "/api/legal/accept", R"({"version":"v2"})", test::kAdminCookie).status, 200);
    // Entries come back in the order recorded, under camel-case keys.
    auto list = call("GET", "/api/consents", "", test::kAdminCookie);
    ASSERT_EQ(list.status, 200);
    const auto& arr = list.json.as_array();
    ASSERT_EQ(arr.size(), 2u);
    EXPECT_EQ(arr[0].at("userName").as_string(), "erika");
    EXPECT_EQ(arr[1].at("version").as_string(), "v2");
    EXPECT_EQ(arr[1].at("userAgent").as_string(), "Firefox auf Linux");
}

TEST_F(ConsentsTest, WizardAcceptanceIsRecordedAsAccepted) {
    // recordAcceptance is called directly, as the setup wizard does, with an iPad header that
    // names itself.
    Request req = makeRequest("POST", "/api/setup/finish", "", "192.168.1.7:3000");
    req.headers.add("User-Agent", "Mozilla/5.0 (iPad; CPU OS 17_0) Safari/604.1");
    consents->recordAcceptance(req, User{.ID = "a9", .Name = "anna"}, "2026-11-13.1");
    auto e = entries().at(0);
    EXPECT_EQ(e.UserName, "anna");
    EXPECT_EQ(e.Action, "accepted");
    EXPECT_EQ(e.IP, "192.168.1.7");
    EXPECT_EQ(e.UserAgent, "Safari auf iPad");
}

class ConsentSyncTest : public ConsentsTest {
protected:
    void SetUp() override {
        ConsentsTest::SetUp();
        // The fake cloud must have started; build then replaces the default Consents with one
        // pointed at it.
        ASSERT_FALSE(fc.base().empty());
        build(CloudSettings{.cloudURL = fc.base(), .apiKey = "k"});
    }
    // Unsynced entries of two users, oldest first.
    void seed(int n) {
        st->Do([&](Data& d) {
            Time t = Time::now();
            // Even indices belong to "u-admin" and odd ones to "u-plain"; times and versions
            // differ per entry, so sameEntry tells every entry apart.
            for (int i = 0; i < n; ++i)
                maintenance::appendConsent(d, ConsentEntry{.UserID = i % 2 ? "u-plain" : "u-admin",
                                                           .Version = "v" + std::to_string(i),
                                                           .Action = "accepted",
                                                           .Time = t.addSeconds(i)});
        });
    }
    // The number of items in each batch the fake cloud received, in arrival order.
    std::vector<size_t> batchSizes() {
        std::vector<size_t> out;
        json::value state = json::parse(fc.state());
        for (const auto& b : state.at("consent_batches").as_array()) out.push_back(b.at("items").as_array().size());
        return out;
    }
    size_t synced() {
        return st->Read([](const Data& d) {
            return size_t(std::count_if(d.Consents.begin(), d.Consents.end(), [](const auto& e) { return e.Synced; }));
        });
    }

    test::FakeCloudProcess fc;
};

// 450 entries go out as 200, 200 and 50. The fourth run finds nothing and makes no call, which
// batchSizes confirms.
TEST_F(ConsentSyncTest, SendsBatchesOf200AndMarksExactlyThoseSent) {
    seed(450);
    consents->syncConsents();
    EXPECT_EQ(synced(), 200u);
    // Exactly the first 200 entries in store order are marked.
    EXPECT_TRUE(entries()[199].Synced);
    EXPECT_FALSE(entries()[200].Synced);
    consents->syncConsents();
    consents->syncConsents();
    consents->syncConsents();  // nothing left: no call
    EXPECT_EQ(synced(), 450u);
    EXPECT_EQ(batchSizes(), (std::vector<size_t>{200, 200, 50}));

    // The pseudonymous key: server id and user id, never the name.
    auto serverId = st->Read([](const Data& d) { return d.Settings.ServerID; });
    json::value state = json::parse(fc.state());
    // The first item is entry 0, of "u-admin" with version "v0"; its key is userKey over the
    // store's server id.
    const auto& first = state.at("consent_batches").at(0).at("items").at(0).as_object();
    EXPECT_EQ(first.at("user_key").as_string(), maintenance::userKey(serverId, "u-admin"));
    EXPECT_EQ(first.at("version").as_string(), "v0");
    // The user name never appears in anything the cloud received.
    EXPECT_EQ(json::serialize(state).find("erika"), std::string::npos);
}

TEST_F(ConsentSyncTest, FailuresChangeNothingAndTheNextRunRetries) {
    seed(3);
    // A 500, a dropped connection and a 201 answer all count as failures and mark nothing.
    for (const char* knobs : {R"({"status": 500})", R"({"drop": true})", R"({"status": 201})"}) {
        ASSERT_EQ(fc.control(std::string(R"({"routes": {"consent-log": )") + knobs + "}}").status, 200);
        consents->syncConsents();
        EXPECT_EQ(synced(), 0u) << knobs;
    }
    // Clearing the route override lets the next run send all three entries.
    ASSERT_EQ(fc.control(R"({"routes": {"consent-log": null}})").status, 200);
    consents->syncConsents();
    EXPECT_EQ(synced(), 3u);
    // Silent: the failures left no log line.
    for (const auto& e : logEntries()) EXPECT_EQ(e.Msg.find("Cloud"), std::string::npos) << e.Msg;
}

TEST_F(ConsentSyncTest, EveryDecisionStartsASync) {
    ASSERT_EQ(call("POST", "/api/legal/accept", R"({"version":"v1"})", test::kUserCookie).status, 200);
    // recordConsent starts the sync in the background, so the test polls for up to five seconds:
    // 500 waits of 10 ms.
    for (int i = 0; i < 500 && synced() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(synced(), 1u);
    EXPECT_EQ(batchSizes(), std::vector<size_t>{1});
}

}  // namespace
}  // namespace kvl
