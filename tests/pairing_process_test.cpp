// Pairing, the device registry and user administration on the real binary:
// an app asks, an administrator approves, the app's poll brings the token and
// the token signs in; profiles are listed, unlinked and released; web users
// are administered and upload their photos.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testsupport.h"

namespace kvl::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The exact refusal given when the server is bound to another account.
const std::string kOtherAccount =
    "Dieser Media Server gehört zu einem anderen Kavolin-Konto. Ein Admin kann ihn unter Einstellungen vom Konto "
    "trennen.";
// The exact refusal given when five profiles are already linked.
const std::string kFiveProfiles =
    "Mit diesem Media Server sind schon 5 Profile verbunden – trenne zuerst ein anderes Profil.";

// UTC time `seconds` before now, as the state file writes it.
std::string ago(int seconds) {
    // Formats the current time minus the given seconds in UTC, as in the state file. For example,
    // ago(700) lies 700 seconds in the past; these values place stored requests on either side of
    // the expiry limits. gmtime_r fills a local tm instead of a shared static one.
    std::time_t t = std::time(nullptr) - seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// token('a') is the 64-character token of profile d1 in most tests.
std::string token(char c) { return std::string(64, c); }

// A linked profile as the state file holds it.
std::string deviceJson(const std::string& id, const std::string& profileId, const std::string& profile, char tok,
                       const std::string& more = "") {
    // more is spliced in before the closing brace, so it must begin with a comma. lastSeen holds
    // the zero time, meaning never seen.
    return R"({"id":")" + id + R"(","name":"Gerät )" + id + R"(","platform":"android","profile":")" + profile +
           R"(","profileId":")" + profileId + R"(","token":")" + token(tok) +
           R"(","paired":"2025-01-01T00:00:00Z","lastSeen":"0001-01-01T00:00:00Z","lastIp":"",)" +
           R"("provider":{"server":"","username":"","password":"","maxConnections":0})" + more + "}";
}

// A recording planned far in the future, so the recorder leaves it alone.
std::string plannedJson(const std::string& id, const std::string& deviceId, const std::string& requester,
                        const std::string& status = "scheduled", bool resume = false) {
    // Start and end lie in 2099. resume adds "resume":true. An empty deviceId marks a plan made by
    // a web user rather than by a profile.
    return R"({"id":")" + id + R"(","title":"Titel )" + id +
           R"(","channelId":"1","channelName":"Eins","start":"2099-01-01T20:00:00Z","end":"2099-01-01T21:00:00Z",)"
           R"("kind":"live","requester":")" + requester + R"(","deviceId":")" + deviceId + R"(","status":")" + status +
           R"(","created":"2025-01-01T00:00:00Z")" + (resume ? R"(,"resume":true)" : "") + "}";
}

// status and raw always hold the answer. body is null unless the answer parsed as JSON.
struct Reply {
    long status = 0;
    json::value body;
    std::string raw;
    std::map<std::string, std::string> headers;

    // Returns an empty string when the body is no object, the key is missing or the value is not a
    // string. So error() is "" for every answer without an error field.
    std::string str(std::string_view key) const {
        const auto* o = body.if_object();
        if (!o) return {};
        auto it = o->find(key);
        return it != o->end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
    }
    std::string error() const { return str("error"); }
};

struct PairingProcess : ::testing::Test {
    TempDir t;
    std::unique_ptr<ServerProcess> srv;
    std::string cookie;

    // Starts kavolind on a state with the administrator "admin" (id "a1") and
    // `extraJson` spliced into the state's root object.
    // `account` binds the server to a vendor account.
    void start(const std::string& extraJson = "", const std::string& account = "") {
        std::string state = stateWithAdmin("admin", "geheim123", extraJson);
        // Splices the account in right after "setupDone":true. This requires stateWithAdmin's
        // output to contain exactly that text; otherwise replace throws std::out_of_range.
        if (!account.empty()) {
            const std::string done = R"("setupDone":true)";
            state.replace(state.find(done), done.size(), done + R"(,"account":")" + account + "\"");
        }
        writeFile(t / "data" / "data.json", state);
        srv = std::make_unique<ServerProcess>(
            ServerProcess::Options{t / "data", {}, {{"HOME", t.path().string()}}});
        ASSERT_TRUE(srv->waitReady()) << srv->child().err();
        // The administrator's session cookie, used by asAdmin for the rest of the test.
        cookie = login(srv->base(), "admin", "geheim123");
        ASSERT_FALSE(cookie.empty()) << srv->child().err();
    }

    Reply send(const std::string& method, const std::string& path, const std::string& body = "",
               std::vector<std::string> headers = {}) {
        HttpCall c;
        c.method = method;
        c.url = srv->base() + path;
        c.headers = std::move(headers);
        // GET goes without body or content type. Every other method always declares JSON, even
        // with an empty body.
        if (method != "GET") {
            c.body = body;
            c.headers.push_back("Content-Type: application/json");
        }
        auto r = http(c);
        Reply out{r.status, nullptr, r.body, r.headers};
        boost::system::error_code ec;
        // The error_code overload of parse does not throw. A non-JSON answer, such as photo bytes,
        // keeps body null and is checked through raw.
        auto v = json::parse(r.body, ec);
        if (!ec) out.body = std::move(v);
        return out;
    }
    std::vector<std::string> asAdmin() const { return {"Cookie: kvl_session=" + cookie}; }
    // Appends the Authorization header to the given extra headers.
    static std::vector<std::string> bearer(const std::string& tok, std::vector<std::string> more = {}) {
        more.push_back("Authorization: Bearer " + tok);
        return more;
    }

    // The state file as the server last saved it.
    json::object saved() { return json::parse(readFile(t / "data" / "data.json")).as_object(); }
    // Searches the saved recordings one by one. A missing id is a test failure that returns an
    // empty object, so a following .at() throws.
    json::object savedRecording(const std::string& id) {
        json::object st = saved();
        for (const auto& r : st.at("recordings").as_array())
            if (r.at("id").as_string() == id) return r.as_object();
        ADD_FAILURE() << "no recording " << id;
        return {};
    }
    // Waits up to five seconds for the line to appear on the server's stderr.
    bool logged(const std::string& line) { return srv->child().waitForStderr(line, 5s); }

    static std::string pairBody(const std::string& profileId, const std::string& account) {
        // "geheim-pw" is the provider password; the tests check it never appears in an answer.
        return R"({"name":"Handy )" + profileId + R"(","platform":"ios","profile":"P )" + profileId +
               R"(","profileId":")" + profileId + R"(","avatar":"fuchs","account":")" + account +
               R"(","provider":{"server":"http://127.0.0.1:9","username":"u","password":"geheim-pw","maxConnections":2}})";
    }

    // Pairs a profile through request, approval and poll; answers the poll,
    // or the refusal of the request.
    Reply pair(const std::string& profileId, const std::string& account) {
        Reply started = send("POST", "/api/pair", pairBody(profileId, account));
        if (started.status != 200) return started;
        // The request is valid for 600 seconds.
        EXPECT_EQ(started.body.at("expiresIn").as_int64(), 600);
        std::string code = started.str("code");
        EXPECT_EQ(code.size(), 6u);
        // The six-character code uses only upper-case letters and digits, leaving out I, O, 0 and
        // 1.
        EXPECT_EQ(code.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos) << code;
        std::string id = started.str("id");
        EXPECT_EQ(id.size(), 24u);

        // Before approval, a poll answers "waiting".
        EXPECT_EQ(send("GET", "/api/pair/" + id).str("status"), "waiting");
        Reply list = send("GET", "/api/pair-requests", "", asAdmin());
        EXPECT_EQ(list.status, 200);
        EXPECT_EQ(list.raw.find("geheim-pw"), std::string::npos) << "the provider password never leaves the server";
        EXPECT_NE(list.raw.find(code), std::string::npos);

        // Approval needs the administrator's session and answers exactly {"ok":true}.
        Reply ok = send("POST", "/api/pair-requests/" + id + "/approve", "", asAdmin());
        EXPECT_EQ(ok.status, 200);
        EXPECT_EQ(ok.raw, "{\"ok\":true}\n");
        // This poll returns the approved status with the token and deviceId, or whatever status
        // the request has reached.
        return send("GET", "/api/pair/" + id);
    }
};

TEST_F(PairingProcess, ApprovedTokenSignsIn) {
    start();
    Reply polled = pair("prof-1", "acct-A");
    ASSERT_EQ(polled.str("status"), "approved") << polled.raw;
    std::string tok = polled.str("token");
    EXPECT_EQ(tok.size(), 64u);
    // The new device id has 16 characters; the request id above has 24.
    EXPECT_EQ(polled.str("deviceId").size(), 16u);
    EXPECT_TRUE(logged("Kopplungsanfrage von „Handy prof-1“ (127.0.0.1) · Code "));
    EXPECT_TRUE(logged("Kopplung bestätigt von admin"));

    Reply me = send("GET", "/api/me", "", bearer(tok));
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.str("type"), "device");
    EXPECT_EQ(me.str("profile"), "P prof-1");
    // The token in the query works too (players that cannot send headers).
    EXPECT_EQ(send("GET", "/api/me?token=" + tok).status, 200);
    // A wrong query token is refused like a missing one.
    EXPECT_EQ(send("GET", "/api/me?token=wrong").status, 401);

    // With no open requests, the list is JSON null rather than an empty array.
    EXPECT_EQ(send("GET", "/api/pair-requests", "", asAdmin()).raw, "null\n");
    json::object st = saved();
    // The first pairing binds the unbound server to the requesting account.
    EXPECT_EQ(st.at("settings").at("account"), "acct-A");
    // The stored request's copy of the provider password is cleared, while the linked device keeps
    // it.
    EXPECT_EQ(st.at("pairRequests").at(0u).at("provider").at("password"), "") << "emptied once approved";
    EXPECT_EQ(st.at("devices").at(0u).at("provider").at("password"), "geheim-pw");
}

TEST_F(PairingProcess, FiveProfilesPerServerAndOneAccount) {
    start();
    std::string third;
    for (int i = 1; i <= 5; ++i) {
        Reply r = pair("p" + std::to_string(i), "acct-A");
        ASSERT_EQ(r.str("status"), "approved") << i;
        if (i == 3) third = r.str("token");
    }

    // The sixth profile is refused at the request stage, so pair returns the 403 of the POST
    // itself.
    Reply sixth = pair("p6", "acct-A");
    EXPECT_EQ(sixth.status, 403);
    EXPECT_EQ(sixth.error(), kFiveProfiles);
    EXPECT_TRUE(logged("Kopplung abgelehnt („Handy p6“, Profil „P p6“): " + kFiveProfiles));

    // Re-pairing one of the five is accepted and brings that profile's token.
    Reply again = pair("p3", "acct-A");
    EXPECT_EQ(again.str("status"), "approved");
    EXPECT_EQ(again.str("token"), third);

    // Even an already linked profile is refused when its request comes from another account.
    Reply other = pair("p3", "acct-B");
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.error(), kOtherAccount);

    // The account summary lists the names of the linked profiles in the order they were linked.
    Reply account = send("GET", "/api/account", "", asAdmin());
    EXPECT_EQ(account.raw,
              "{\"bound\":true,\"max\":5,\"names\":[\"P p1\",\"P p2\",\"P p3\",\"P p4\",\"P p5\"],\"profiles\":5}\n");
}

TEST_F(PairingProcess, AccountBindingAndRelease) {
    start(R"("devices":[)" + deviceJson("d1", "p1", "Anna", 'a') + "]");
    // A device request carrying the account binds the unbound server.
    EXPECT_EQ(send("GET", "/api/devices", "", bearer(token('a'), {"X-KVL-Account: acct-A"})).status, 200);
    Reply refused = send("POST", "/api/pair", pairBody("p2", "acct-B"));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.error(), kOtherAccount);
    // p1 is linked, yet a known-profile call from another account gets the same answer as an
    // unlinked profile.
    EXPECT_EQ(send("POST", "/api/pair/known", R"({"ProfileID":"p1","Account":"acct-B"})").error(),
              "Profil nicht verbunden");

    // A bound server keeps its account when another one is announced.
    send("GET", "/api/devices", "", bearer(token('a'), {"X-KVL-Account: acct-B"}));
    EXPECT_EQ(send("POST", "/api/pair", pairBody("p2", "acct-B")).status, 403);

    // Release unlinks every profile, here one. d1's token is refused afterwards and the account
    // shows as unbound.
    Reply rel = send("POST", "/api/account/release", "", asAdmin());
    EXPECT_EQ(rel.raw, "{\"ok\":true,\"profiles\":1}\n");
    EXPECT_TRUE(logged("admin hat den Server vom Kavolin-Konto getrennt – 1 Profile getrennt"));
    EXPECT_EQ(send("GET", "/api/account", "", asAdmin()).raw,
              "{\"bound\":false,\"max\":5,\"names\":null,\"profiles\":0}\n");
    EXPECT_EQ(send("GET", "/api/devices", "", bearer(token('a'))).status, 401);

    // The now unbound server accepts acct-B and binds to it.
    Reply polled = pair("p2", "acct-B");
    EXPECT_EQ(polled.str("status"), "approved");
    EXPECT_EQ(saved().at("settings").at("account"), "acct-B");
}

TEST_F(PairingProcess, StoredRequestsExpireByTheirCreationTime) {
    // A stored request with the given id, age in seconds, status and device. All of them carry the
    // provider password.
    auto request = [](const std::string& id, int age, const std::string& status, const std::string& deviceId = "") {
        return R"({"id":")" + id + R"(","code":"ABCDEF","name":"TV","platform":"tvos","profile":"Anna","ip":"10.0.0.2",)"
               R"("created":")" + ago(age) + R"(","status":")" + status + R"(","deviceId":")" + deviceId +
               R"(","provider":{"server":"http://127.0.0.1:9","username":"u","password":"geheim-pw","maxConnections":1}})";
    };
    // Ages in seconds: approved-old 700, approved-new 30, waiting-new 30, waiting-old 700, pruned
    // 1000, denied-old 850.
    start(R"("devices":[)" + deviceJson("d1", "p1", "Anna", 'a') + R"(],"pairRequests":[)" +
          request("approved-old", 700, "approved", "d1") + "," + request("approved-new", 30, "approved", "d1") +
          "," + request("waiting-new", 30, "waiting") + "," + request("waiting-old", 700, "waiting") + "," +
          request("pruned", 1000, "waiting") + "," + request("denied-old", 850, "denied") + "]");

    // Approved and waiting requests alike count as expired at 700 seconds but not at 30. An
    // unknown id also answers 200 with "expired", not 404.
    struct Case {
        std::string id, status;
    } polls[] = {{"approved-old", "expired"}, {"approved-new", "approved"}, {"waiting-new", "waiting"},
                 {"waiting-old", "expired"},  {"pruned", "expired"},        {"unknown", "expired"}};
    for (const auto& c : polls) {
        Reply r = send("GET", "/api/pair/" + c.id);
        EXPECT_EQ(r.status, 200) << c.id;
        EXPECT_EQ(r.str("status"), c.status) << c.id;
    }
    // A second poll of a valid approved request brings d1's token again, so polling does not use
    // the request up.
    EXPECT_EQ(send("GET", "/api/pair/approved-new").str("token"), token('a'));

    // Only waiting-new is listed, being waiting and not expired. Its provider server, username and
    // connection limit are blanked as well as the password.
    Reply list = send("GET", "/api/pair-requests", "", asAdmin());
    ASSERT_TRUE(list.body.is_array()) << list.raw;
    ASSERT_EQ(list.body.as_array().size(), 1u);
    EXPECT_EQ(list.body.at(0u).at("id"), "waiting-new");
    EXPECT_EQ(list.raw.find("geheim-pw"), std::string::npos);
    const auto& provider = list.body.at(0u).at("provider");
    EXPECT_EQ(provider.at("server"), "");
    EXPECT_EQ(provider.at("username"), "");
    EXPECT_EQ(provider.at("maxConnections").as_int64(), 0);

    // No longer listed, but still decidable by a direct call.
    EXPECT_EQ(send("POST", "/api/pair-requests/waiting-old/deny", "", asAdmin()).status, 200);
    EXPECT_TRUE(logged("Kopplung abgelehnt von admin"));
    // waiting-old was already denied, so approving it finds nothing to decide.
    Reply gone = send("POST", "/api/pair-requests/waiting-old/approve", "", asAdmin());
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.error(), "Anfrage nicht gefunden oder abgelaufen");

    // A new request removes what is 900 seconds old or older.
    ASSERT_EQ(send("POST", "/api/pair", pairBody("p2", "")).status, 200);
    std::set<std::string> ids;
    json::object st = saved();
    for (const auto& r : st.at("pairRequests").as_array()) ids.insert(std::string(r.at("id").as_string()));
    EXPECT_FALSE(ids.count("pruned"));
    for (const char* kept : {"approved-old", "approved-new", "waiting-new", "waiting-old", "denied-old"})
        EXPECT_TRUE(ids.count(kept)) << kept;
    EXPECT_EQ(ids.size(), 6u);
}

TEST_F(PairingProcess, KnownProfileAndSiblingLinkWithoutAdministrator) {
    // The server is bound to acct-A. d1 already carries the avatar "igel" and the device list
    // ["Handy"].
    start(R"("devices":[)" + deviceJson("d1", "p1", "Anna", 'a', R"(,"avatar":"igel","devices":["Handy"])") + "]",
          "acct-A");

    // A known-profile call answers with d1's existing token and appends the new device name. The
    // avatar sent is not applied; "igel" stays.
    Reply known = send("POST", "/api/pair/known", R"({"profileId":"p1","name":"Tablet","avatar":"Bad!","account":"acct-A"})");
    ASSERT_EQ(known.status, 200) << known.raw;
    EXPECT_EQ(known.raw, "{\"deviceId\":\"d1\",\"status\":\"approved\",\"token\":\"" + token('a') + "\"}\n");
    EXPECT_TRUE(logged("Profil „Anna“ jetzt auch auf „Tablet“"));
    json::object d1 = saved().at("devices").at(0u).as_object();
    EXPECT_EQ(d1.at("devices"), (json::array{"Handy", "Tablet"}));
    EXPECT_EQ(d1.at("avatar"), "igel");
    EXPECT_EQ(send("POST", "/api/pair/known", R"({"ProfileID":"nobody"})").status, 404);

    // A sibling from another account is refused even when sent with a linked profile's token.
    Reply unbound = send("POST", "/api/pair/sibling", pairBody("p2", "acct-B"), bearer(token('a')));
    EXPECT_EQ(unbound.status, 403);
    EXPECT_EQ(unbound.error(), "Anderes Konto");
    // A sibling needs a linked profile's token, so an administrator's session gets 400.
    Reply byAdmin = send("POST", "/api/pair/sibling", pairBody("p2", "acct-A"), asAdmin());
    EXPECT_EQ(byAdmin.status, 400);
    EXPECT_EQ(byAdmin.error(), "Nur für verbundene Profile");

    // The account is matched after trimming the spaces around it. p2 is linked without approval
    // and gets its own token.
    Reply sib = send("POST", "/api/pair/sibling", pairBody("p2", " acct-A "), bearer(token('a')));
    ASSERT_EQ(sib.status, 200) << sib.raw;
    EXPECT_EQ(sib.str("status"), "approved");
    std::string sibToken = sib.str("token");
    EXPECT_EQ(sibToken.size(), 64u);
    EXPECT_TRUE(logged("Profil „P p2“ automatisch verbunden (gleiches Konto wie „Anna“)"));
    Reply me = send("GET", "/api/me", "", bearer(sibToken));
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.str("profile"), "P p2");

    // Once the profile unlinked itself, re-linking needs the administrator.
    EXPECT_EQ(send("DELETE", "/api/device", "", bearer(sibToken)).raw, "{\"ok\":true}\n");
    // After unlinking itself, p2 can no longer come back through a known-profile call; it has to
    // go through approval.
    Reply relink = send("POST", "/api/pair/known", R"({"ProfileID":"p2","Name":"Tablet"})");
    EXPECT_EQ(relink.status, 404);
    EXPECT_EQ(relink.error(), "Profil nicht verbunden");
    Reply polled = pair("p2", "acct-A");
    // Re-pairing keeps the device id but issues a new token, and the old token is refused.
    EXPECT_EQ(polled.str("deviceId"), sib.str("deviceId"));
    EXPECT_NE(polled.str("token"), sibToken);
    EXPECT_EQ(send("GET", "/api/me", "", bearer(sibToken)).status, 401);
}

TEST_F(PairingProcess, DeviceListShowsWhatPlaysInTheLastFortyFiveSeconds) {
    // Zimmer was seen 20 seconds ago and Alt 120 seconds ago. d3 is unlinked.
    start(R"("devices":[)" +
          deviceJson("d1", "p1", "Anna", 'a',
                     R"(,"seen":{"Zimmer":{"platform":"tvos","at":")" + ago(20) +
                         R"(","playing":"Tagesschau"},"Alt":{"platform":"ios","at":")" + ago(120) +
                         R"(","playing":"Krimi"}})") +
          "," + deviceJson("d2", "p2", "Ben", 'b') + "," +
          deviceJson("d3", "p3", "Weg", 'c', R"(,"unlinked":true)") + "]");
    // The playing header is form-encoded: "+" becomes a space and %C3%BC becomes ü, giving "Sport
    // übertragung".
    Reply r = send("GET", "/api/devices", "",
                   bearer(token('a'), {"X-KVL-Device: Handy", "X-KVL-Platform: android",
                                       "X-KVL-Playing: Sport+%C3%BCbertragung", "X-KVL-Avatar: wal"}));
    ASSERT_EQ(r.status, 200) << r.raw;
    ASSERT_TRUE(r.body.is_array());
    const auto& list = r.body.as_array();
    ASSERT_EQ(list.size(), 2u) << "unlinked profiles are not listed";
    const auto& anna = list[0].as_object();
    std::vector<std::string> keys;
    for (const auto& kv : anna) keys.emplace_back(kv.key());
    // The device objects have this fixed key order.
    EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Name", "Platform", "Profile", "LastIP", "Avatar", "Devices",
                                              "Paired", "LastSeen", "Recording", "ConnActive", "ConnMax", "Active",
                                              "Expired"}));
    EXPECT_EQ(anna.at("ID"), "d1");
    // The name, avatar and last address come from this request. Devices lists only Handy, not the
    // seen names Zimmer and Alt.
    EXPECT_EQ(anna.at("Name"), "Handy");
    EXPECT_EQ(anna.at("Avatar"), "wal");
    EXPECT_EQ(anna.at("LastIP"), "127.0.0.1");
    EXPECT_EQ(anna.at("Devices"), (json::array{"Handy"}));
    EXPECT_FALSE(anna.at("Recording").as_bool());
    // Handy, seen just now, and Zimmer, seen 20 seconds ago, are listed. Alt, seen 120 seconds
    // ago, falls outside the 45-second window.
    EXPECT_EQ(json::serialize(anna.at("Active")),
              R"([{"Name":"Handy","Platform":"android","Playing":"Sport übertragung"},)"
              R"({"Name":"Zimmer","Platform":"tvos","Playing":"Tagesschau"}])");
    const auto& ben = list[1].as_object();
    EXPECT_EQ(ben.at("ID"), "d2");
    EXPECT_TRUE(ben.at("Active").as_array().empty());
    // A profile without a device list gets null, not an empty array.
    EXPECT_TRUE(ben.at("Devices").is_null());

    // Without X-KVL-Playing the device no longer plays.
    r = send("GET", "/api/devices", "", bearer(token('a'), {"X-KVL-Device: Handy"}));
    EXPECT_EQ(json::serialize(r.body.at(0u).at("Active")),
              R"([{"Name":"Zimmer","Platform":"tvos","Playing":"Tagesschau"}])");
}

TEST_F(PairingProcess, UnlinkingCancelsThePlansOfTheProfile) {
    // Four profiles. d1 has a plain plan, one with resume and one done; d2, d3 and d4 each have
    // one plan.
    start(R"("devices":[)" + deviceJson("d1", "p1", "Anna", 'a') + "," + deviceJson("d2", "p2", "Ben", 'b') + "," +
          deviceJson("d3", "p3", "Cem", 'c') + "," + deviceJson("d4", "p4", "Dora", 'd') + R"(],"recordings":[)" +
          plannedJson("a-plan", "d1", "") + "," + plannedJson("a-resume", "d1", "", "scheduled", true) + "," +
          plannedJson("a-done", "d1", "", "done") + "," + plannedJson("b-plan", "d2", "") + "," +
          plannedJson("c-plan", "d3", "") + "," + plannedJson("d-plan", "d4", "") + "]");

    // The administrator removes Anna.
    EXPECT_EQ(send("DELETE", "/api/devices/d1", "", bearer(token('b'))).status, 403);
    EXPECT_EQ(send("DELETE", "/api/devices/d1", "", asAdmin()).raw, "{\"ok\":true}\n");
    EXPECT_TRUE(logged("Profil „Anna“ getrennt – Aufnahmen bleiben erhalten"));
    // Only a-plan is cancelled. The plan with resume and the finished recording are left as they
    // are.
    EXPECT_TRUE(logged("1 geplante Aufnahme(n) des gelöschten Profils entfernt"));
    EXPECT_EQ(send("GET", "/api/devices", "", bearer(token('a'))).status, 401);
    EXPECT_EQ(savedRecording("a-plan").at("status"), "cancelled");
    EXPECT_EQ(savedRecording("a-plan").at("error"), "Profil gelöscht");
    EXPECT_EQ(savedRecording("a-resume").at("status"), "scheduled");
    EXPECT_EQ(savedRecording("a-done").at("status"), "done");

    // Ben unlinks himself.
    Reply byAdmin = send("DELETE", "/api/device", "", asAdmin());
    // /api/device acts on the caller's own profile, so an administrator's session gets 400.
    EXPECT_EQ(byAdmin.status, 400);
    EXPECT_EQ(byAdmin.error(), "Nur für verbundene Profile");
    EXPECT_EQ(send("DELETE", "/api/device", "", bearer(token('b'))).raw, "{\"ok\":true}\n");
    EXPECT_TRUE(logged("Profil „Ben“ hat die Verbindung getrennt"));
    EXPECT_EQ(savedRecording("b-plan").at("status"), "cancelled");

    // Cem reports that Dora's profile left the vendor account.
    Reply noProfile = send("POST", "/api/profile-removed", "{}", bearer(token('c')));
    // An empty body names no profile and is refused.
    EXPECT_EQ(noProfile.status, 400);
    EXPECT_EQ(noProfile.error(), "Nur für verbundene Profile");
    // The lower-case key "profileid" is accepted. Only d4's plan is cancelled, d3's stays, and
    // d4's token is refused afterwards.
    EXPECT_EQ(send("POST", "/api/profile-removed", R"({"profileid":"p4"})", bearer(token('c'))).raw,
              "{\"ok\":true}\n");
    EXPECT_EQ(savedRecording("d-plan").at("status"), "cancelled");
    EXPECT_EQ(savedRecording("c-plan").at("status"), "scheduled");
    EXPECT_EQ(send("GET", "/api/devices", "", bearer(token('d'))).status, 401);

    // Of the four profiles only d3 remains listed and counted.
    Reply list = send("GET", "/api/devices", "", bearer(token('c')));
    ASSERT_EQ(list.body.as_array().size(), 1u);
    EXPECT_EQ(list.body.at(0u).at("ID"), "d3");
    EXPECT_EQ(send("GET", "/api/account", "", asAdmin()).raw,
              "{\"bound\":true,\"max\":5,\"names\":[\"Cem\"],\"profiles\":1}\n");

    // The remaining profile changes its provider.
    Reply bad = send("PUT", "/api/device/provider", R"({"server":""})", bearer(token('c')));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.error(), "Ungültige Angaben");
    EXPECT_EQ(send("PUT", "/api/device/provider", R"({"server":"http://127.0.0.1:9","username":"neu"})",
                   bearer(token('c')))
                  .raw,
              "{\"ok\":true}\n");
    json::object st = saved();
    for (const auto& dev : st.at("devices").as_array()) {
        if (dev.at("id").as_string() == "d3") {
            EXPECT_EQ(dev.at("provider").at("username"), "neu");
        }
    }
}

TEST_F(PairingProcess, UserAdministration) {
    start(R"("devices":[)" + deviceJson("d1", "p1", "Anna", 'a') + R"(],"recordings":[)" +
          plannedJson("bob-1", "", "bob") + "," + plannedJson("bob-2", "", "bob") + "," +
          plannedJson("bob-dev", "d1", "bob") + "," + plannedJson("admin-1", "", "admin") + "]");
    const std::string badCreate = "Benutzername angeben. Das Passwort braucht 8 bis 20 Zeichen";
    const std::string badPassword = "Das Passwort braucht 8 bis 20 Zeichen";
    // The steps run in order as admin, and later steps depend on earlier ones. The password
    // "geheim1" has 7 characters and is refused. Twenty ä are 40 bytes in UTF-8 but are accepted,
    // so the 8 to 20 limit counts characters. " BOB " then clashes with "bob". Demoting the only
    // admin is refused, while a PATCH of an unknown id answers 200.
    struct Step {
        std::string method, path, body;
        int status;
        std::string error;
    } steps[] = {
        {"POST", "/api/users", R"({"username":"  ","password":"geheim123"})", 400, badCreate},
        {"POST", "/api/users", R"({"username":"bob","password":"geheim1"})", 400, badCreate},
        {"POST", "/api/users", R"({"username":"bob","password":"ääääääääääääääääääää"})", 200, ""},
        {"POST", "/api/users", R"({"username":" BOB ","password":"geheim123"})", 409,
         "Diesen Benutzernamen gibt es schon"},
        {"PATCH", "/api/users/a1", R"({"admin":false})", 400, "Es muss mindestens einen Admin geben"},
        {"PATCH", "/api/users/nobody", R"({"admin":true})", 200, ""},
        {"DELETE", "/api/users/a1", "", 400, "Du kannst dich nicht selbst löschen"},
        {"POST", "/api/me/password", R"({"old":"falsch123","new":"neues-pw1"})", 400,
         "Das aktuelle Passwort stimmt nicht"},
        {"POST", "/api/me/password", R"({"old":"geheim123","new":"kurz"})", 400, badPassword},
    };
    for (const auto& s : steps) {
        Reply r = send(s.method, s.path, s.body, asAdmin());
        EXPECT_EQ(r.status, s.status) << s.method << " " << s.path << " " << s.body;
        EXPECT_EQ(r.error(), s.error) << s.method << " " << s.path << " " << s.body;
    }
    EXPECT_TRUE(logged("Benutzer „bob“ angelegt von admin"));

    Reply users = send("GET", "/api/users", "", asAdmin());
    ASSERT_EQ(users.status, 200);
    // Two users are listed, admin and bob, with neither hash nor salt in the answer.
    ASSERT_EQ(users.body.as_array().size(), 2u);
    EXPECT_EQ(users.raw.find("hash"), std::string::npos);
    EXPECT_EQ(users.raw.find("salt"), std::string::npos);
    const auto& bob = users.body.at(1u).as_object();
    EXPECT_EQ(bob.at("Name"), "bob");
    EXPECT_EQ(bob.at("CreatedBy"), "admin");
    EXPECT_FALSE(bob.at("Admin").as_bool());
    std::string bobID(bob.at("ID").as_string());
    EXPECT_EQ(bobID.size(), 16u);
    std::string bobCookie = login(srv->base(), "bob", "ääääääääääääääääääää");
    ASSERT_FALSE(bobCookie.empty());
    // bob is no administrator, so he may not list users.
    EXPECT_EQ(send("GET", "/api/users", "", {"Cookie: kvl_session=" + bobCookie}).status, 403);

    // An error in a later step keeps the earlier ones.
    Reply partial = send("PATCH", "/api/users/" + bobID, R"({"admin":true,"remote":true,"password":"kurz123"})",
                         asAdmin());
    // "kurz123" has 7 characters. Admin and remote were already applied before the password step
    // failed.
    EXPECT_EQ(partial.status, 400);
    EXPECT_EQ(partial.error(), badPassword);
    EXPECT_TRUE(logged("admin: Zugriff von unterwegs für „bob“ erlaubt"));
    users = send("GET", "/api/users", "", asAdmin());
    EXPECT_TRUE(users.body.at(1u).at("Admin").as_bool());
    EXPECT_TRUE(users.body.at(1u).at("Remote").as_bool());
    // With two administrators one may give up the flag.
    EXPECT_EQ(send("PATCH", "/api/users/a1", R"({"admin":false})", asAdmin()).status, 200);
    EXPECT_EQ(send("PATCH", "/api/users/a1", R"({"admin":true})", {"Cookie: kvl_session=" + bobCookie}).status,
              200);

    EXPECT_EQ(send("POST", "/api/me/password", R"({"old":"geheim123","new":"neues-pw1"})", asAdmin()).raw,
              "{\"ok\":true}\n");
    // Changing the password does not end the current session, and the new password signs in.
    EXPECT_EQ(send("GET", "/api/me", "", asAdmin()).status, 200) << "the session stays valid";
    EXPECT_FALSE(login(srv->base(), "admin", "neues-pw1").empty());

    EXPECT_EQ(send("DELETE", "/api/users/" + bobID, "", asAdmin()).raw, "{\"ok\":true}\n");
    // bob-1 and bob-2, planned by bob without a device, are cancelled. bob-dev belongs to device
    // d1 and stays, as does admin-1. bob's session ends with the user.
    EXPECT_TRUE(logged("2 geplante Aufnahme(n) des gelöschten Profils entfernt"));
    EXPECT_EQ(savedRecording("bob-1").at("status"), "cancelled");
    EXPECT_EQ(savedRecording("bob-2").at("error"), "Profil gelöscht");
    EXPECT_EQ(savedRecording("bob-dev").at("status"), "scheduled");
    EXPECT_EQ(savedRecording("admin-1").at("status"), "scheduled");
    EXPECT_EQ(send("GET", "/api/me", "", {"Cookie: kvl_session=" + bobCookie}).status, 401);
}

TEST_F(PairingProcess, ProfilePhotos) {
    start(R"("devices":[)" + deviceJson("d1", "p1", "Anna", 'a') + "]");
    // 3145728 bytes is 3 × 1024 × 1024, the limit itself. The first three bytes are the JPEG start
    // marker.
    std::string exact(3145728, 'j');
    exact[0] = '\xff';
    exact[1] = '\xd8';
    exact[2] = '\xff';
    auto upload = [&](const std::string& bytes, std::vector<std::string> headers) {
        HttpCall c;
        c.method = "POST";
        c.url = srv->base() + "/api/me/photo";
        c.headers = std::move(headers);
        c.headers.push_back("Content-Type: image/jpeg");
        c.body = bytes;
        return http(c);
    };

    // One byte over the limit is refused.
    auto over = upload(exact + "j", asAdmin());
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body, "{\"error\":\"Bild zu groß (max. 3 MB)\"}\n");
    auto gif = upload("GIF89a0123456789", asAdmin());
    EXPECT_EQ(gif.status, 400);
    EXPECT_EQ(gif.body, "{\"error\":\"Bitte ein JPEG- oder PNG-Bild wählen\"}\n");
    // A device token may not upload; only web users have photos.
    auto device = upload("\xff\xd8\xff\xe0", bearer(token('a')));
    EXPECT_EQ(device.status, 400);
    EXPECT_EQ(device.body, "{\"error\":\"Nur für Benutzer der Weboberfläche\"}\n");

    auto ok = upload(exact, asAdmin());
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{\"photo\":1}\n");
    EXPECT_TRUE(logged("Profilbild geändert von admin"));
    // The photo is stored as data/profilbilder/<user id>.jpg. The folder has mode 0700 and the
    // file 0600.
    const auto dir = t / "data" / "profilbilder";
    EXPECT_EQ(readFile(dir / "a1.jpg"), exact);
    struct stat sb{};
    ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "a1.jpg").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    // A PNG keeps the .jpg name and is delivered as what it is.
    std::string png = "\x89PNG\r\n\x1a\n" + std::string(300, 'p');
    ok = upload(png, asAdmin());
    // The number counts up with each upload, 1 then 2, and becomes 0 on deletion.
    EXPECT_EQ(ok.body, "{\"photo\":2}\n");
    EXPECT_EQ(readFile(dir / "a1.jpg"), png);
    // A device token may read a user's photo. The content type follows the stored bytes, and the
    // answer may be cached privately for 86400 seconds, one day.
    Reply photo = send("GET", "/api/users/a1/photo", "", bearer(token('a')));
    EXPECT_EQ(photo.status, 200);
    EXPECT_EQ(photo.headers["content-type"], "image/png");
    EXPECT_EQ(photo.headers["cache-control"], "private, max-age=86400");
    EXPECT_EQ(photo.raw, png);
    // Without any credentials the photo is refused.
    EXPECT_EQ(send("GET", "/api/users/a1/photo").status, 401);

    // Ids with a dot, an encoded slash or an encoded backslash get 400, not the 404 of an unknown
    // id.
    for (const char* bad : {"/api/users/a.1/photo", "/api/users/a%2F1/photo", "/api/users/a%5C1/photo"}) {
        Reply r = send("GET", bad, "", asAdmin());
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.error(), "Ungültig") << bad;
    }
    Reply none = send("GET", "/api/users/nobody/photo", "", asAdmin());
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.error(), "Kein Profilbild");

    EXPECT_EQ(send("DELETE", "/api/me/photo", "", asAdmin()).raw, "{\"photo\":0}\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "a1.jpg"));
    EXPECT_EQ(send("GET", "/api/users/a1/photo", "", asAdmin()).status, 404);
    // Deleting when no photo exists still answers 200.
    EXPECT_EQ(send("DELETE", "/api/me/photo", "", asAdmin()).status, 200) << "a missing file is no error";
    EXPECT_EQ(send("DELETE", "/api/me/photo", "", bearer(token('a'))).error(),
              "Nur für Benutzer der Weboberfläche");
}

}  // namespace
}  // namespace kvl::test
