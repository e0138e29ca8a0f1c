#include "devices/pairing.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>

#include "devices/test_fixture.h"

namespace kvl::test {
namespace {

// The exact length is checked as well: device IDs have 16, request IDs 24 and tokens 64 lowercase
// hex characters.
bool isLowerHex(const std::string& s, size_t len) {
    return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Builds a full pair body with Profile "Profil <id>" and provider password "geheim-<id>", so tests
// can tell whose credentials landed on which device or leaked. An empty account leaves the server
// unbound.
std::string pairBody(const std::string& name, const std::string& profileID, const std::string& account = "",
                     const std::string& avatar = "fuchs") {
    return fmt::format(R"({{"Name":"{}","Platform":"android","Profile":"Profil {}","ProfileID":"{}",)"
                       R"("Avatar":"{}","Account":"{}",)"
                       R"("Provider":{{"server":"http://iptv.example","username":"max","password":"geheim-{}",)"
                       R"("maxConnections":2}}}})",
                       name, profileID, profileID, avatar, account, profileID);
}

TEST(PairCode, UsesOnlyTheAlphabetAndAllOfItUniformly) {
    // 20000 codes of 6 characters give 120000 draws, so 3750 are expected per letter.
    constexpr int kCodes = 20000;
    std::array<int, 32> counts{};
    std::array<std::set<char>, kPairCodeLength> perPosition;
    for (int i = 0; i < kCodes; ++i) {
        std::string code = pairCode();
        ASSERT_EQ(code.size(), kPairCodeLength);
        for (size_t p = 0; p < code.size(); ++p) {
            auto idx = kPairAlphabet.find(code[p]);
            ASSERT_NE(idx, std::string_view::npos) << code;
            ++counts[idx];
            perPosition[p].insert(code[p]);
        }
    }
    double expected = double(kCodes) * kPairCodeLength / 32;
    double chi2 = 0;
    for (int c : counts) chi2 += (c - expected) * (c - expected) / expected;
    // 31 degrees of freedom: 80 is far beyond chance (p < 1e-5), while a
    // bias towards some letters of even 5 % would exceed it.
    EXPECT_LT(chi2, 80.0);
    // Each of the six positions must show all 32 letters, which a fixed or heavily biased position
    // would fail.
    for (const auto& seen : perPosition) EXPECT_EQ(seen.size(), 32u);
}

TEST(PairCode, AlphabetHasNoLookAlikes) {
    EXPECT_EQ(kPairAlphabet.size(), 32u);
    // Only the four look-alikes named in the header are checked.
    for (char c : std::string_view("IO01")) EXPECT_EQ(kPairAlphabet.find(c), std::string_view::npos);
}

TEST(Avatar, RuleAcceptsOnlyShortLowercaseNames) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"fux", true},         {"a", true},       {std::string(20, 'z'), true}, {std::string(21, 'z'), false},
        {"", false},           {"Fuchs", false},  {"fuchs1", false},            {"bär", false},
        {"fuchs ", false},
    };
    // The 20- and 21-letter cases pin both ends of the length rule; "bär" fails on its non-ASCII
    // bytes and "fuchs " on the space.
    for (const auto& c : cases) EXPECT_EQ(validAvatar(c.name), c.ok) << c.name;
}

// AreaTest supplies call, asUser, asAdmin, asDevice, state, addLinked, st, gate and the log
// helpers used below.
class PairingTest : public AreaTest {};

TEST_F(PairingTest, NewRequestApprovedByAdminGivesTheTokenToThePoll) {
    Answer start = call("POST", "/api/pair", pairBody("Wohnzimmer-TV", "p1", "acc-1"));
    ASSERT_EQ(start.status, 200) << start.body;
    std::string id = start.str("id");
    std::string code = start.str("code");
    EXPECT_TRUE(isLowerHex(id, 24)) << id;
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(start.json.at("expiresIn").as_int64(), 600);
    // The log line shows the name, the peer address and the code.
    EXPECT_TRUE(logged("Kopplungsanfrage von „Wohnzimmer-TV“ (192.168.1.20) · Code " + code));

    EXPECT_EQ(call("GET", "/api/pair/" + id).str("status"), "waiting");

    Answer list = asUser("GET", "/api/pair-requests");
    ASSERT_EQ(list.status, 200);
    ASSERT_TRUE(list.json.is_array());
    ASSERT_EQ(list.json.as_array().size(), 1u);
    const auto& listed = list.json.as_array()[0].as_object();
    EXPECT_EQ(listed.at("code").as_string(), code);
    // The listing still has a provider object, but every field in it is reset, and the body holds
    // no trace of "geheim".
    const auto& provider = listed.at("provider").as_object();
    EXPECT_EQ(provider.at("server").as_string(), "");
    EXPECT_EQ(provider.at("username").as_string(), "");
    EXPECT_EQ(provider.at("password").as_string(), "");
    EXPECT_EQ(provider.at("maxConnections").as_int64(), 0);
    EXPECT_EQ(list.body.find("geheim"), std::string::npos);

    Answer ok = asAdmin("POST", "/api/pair-requests/" + id + "/approve");
    ASSERT_EQ(ok.status, 200) << ok.body;
    // The exact body pins the answer: only ok, and no token for the administrator.
    EXPECT_EQ(ok.body, "{\"ok\":true}\n");
    EXPECT_TRUE(logged("Kopplung bestätigt von admin"));

    Answer poll = call("GET", "/api/pair/" + id);
    ASSERT_EQ(poll.status, 200);
    EXPECT_EQ(poll.str("status"), "approved");
    std::string token = poll.str("token");
    std::string deviceID = poll.str("deviceId");
    EXPECT_TRUE(isLowerHex(token, 64)) << token;
    EXPECT_TRUE(isLowerHex(deviceID, 16)) << deviceID;

    // Approval bound the server to acc-1, moved the password from the request to the device and
    // recorded the app's name among the device names.
    Data d = state();
    EXPECT_EQ(d.Settings.Account, "acc-1");
    ASSERT_EQ(d.PairRequests.size(), 1u);
    EXPECT_EQ(d.PairRequests[0].Status, PairStatus::Approved);
    EXPECT_EQ(d.PairRequests[0].DeviceID, deviceID);
    EXPECT_EQ(d.PairRequests[0].Provider.Password, "");
    const Device* dev = deviceByID(d, deviceID);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->Token, token);
    EXPECT_EQ(dev->ProfileID, "p1");
    EXPECT_EQ(dev->Profile, "Profil p1");
    EXPECT_EQ(dev->Avatar, "fuchs");
    EXPECT_EQ(dev->LastIP, "192.168.1.20");
    EXPECT_EQ(dev->Provider.Password, "geheim-p1");
    EXPECT_EQ(dev->Devices, (std::vector<std::string>{"Wohnzimmer-TV"}));

    EXPECT_EQ(asDevice(token, "GET", "/api/devices").status, 200);
    // With no waiting request left, the empty list is written as null, not [].
    EXPECT_EQ(asUser("GET", "/api/pair-requests").body, "null\n");
}

TEST_F(PairingTest, BodyMembersMatchWithoutRegardToCaseAndBlankNamesBecomeUnknown) {
    // Lower-case member names still decode; the blank name becomes the unknown name and the
    // account is trimmed.
    Answer a = call("POST", "/api/pair", R"({"name":"   ","profileId":"p9","avatar":"igel","account":"  acc  "})");
    ASSERT_EQ(a.status, 200);
    Data d = state();
    ASSERT_EQ(d.PairRequests.size(), 1u);
    const auto& r = d.PairRequests[0];
    EXPECT_EQ(r.Name, "Unbekanntes Gerät");
    EXPECT_EQ(r.ProfileID, "p9");
    EXPECT_EQ(r.Avatar, "igel");
    EXPECT_EQ(r.Account, "acc");
    EXPECT_EQ(r.Status, PairStatus::Waiting);
    EXPECT_EQ(r.IP, "192.168.1.20");
}

TEST_F(PairingTest, InvalidAvatarsAreDroppedFromRequests) {
    for (const std::string& avatar : std::vector<std::string>{"Fuchs", "fuchs7", "", std::string(21, 'a')}) {
        // Each avatar is invalid for a different reason (a capital, a digit, empty, 21 letters),
        // yet each request is accepted with its avatar cleared.
        ASSERT_EQ(call("POST", "/api/pair", pairBody("TV", "p-" + avatar, "", avatar)).status, 200);
    }
    for (const auto& r : state().PairRequests) EXPECT_EQ(r.Avatar, "") << r.ProfileID;
}

TEST_F(PairingTest, UndecodableBodyStillMakesARequest) {
    // Text that is not JSON at all is not the depth error, so readPairBody lets it through with an
    // empty body.
    Answer a = call("POST", "/api/pair", "{not json");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(state().PairRequests.at(0).Name, "Unbekanntes Gerät");
}

TEST_F(PairingTest, HostileBodiesAreRefusedAndNothingIsStored) {
    addLinked("d1", "p1", "Anna");
    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    // 32 brackets inside the top object make depth 33; parseJson reports too deep, readPairBody
    // returns false and the route answers 400.
    const std::string deep = R"({"Name":"TV","ProfileID":"p1","Avatar":)" + std::string(32, '[') + std::string(32, ']') + "}";
    // The oversized cases sit one byte past each limit (100, 256, 1024). The 1 MiB array is
    // answered with 413, and the nested one with 400 through the depth error.
    const Case cases[] = {
        {"oversized name", R"({"Name":")" + std::string(101, 'n') + R"(","ProfileID":"p1"})", 400},
        {"oversized profile id", R"({"Name":"TV","ProfileID":")" + std::string(257, 'p') + R"("})", 400},
        {"oversized provider password", R"({"Name":"TV","Provider":{"password":")" + std::string(1025, 'x') + R"("}})", 400},
        {"1 MiB JSON array", "[" + std::string((1 << 20) - 2, ' ') + "]", 413},
        {"nesting depth 33", deep, 400},
    };
    // Each case runs on both routes. After each one, no request has been added and p1's name list
    // is unchanged, so nothing was half stored.
    for (const char* route : {"/api/pair", "/api/pair/known"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(route) + ": " + c.name);
            if (std::string_view(route) == "/api/pair/known" && std::string_view(c.name) == "oversized provider password")
                continue;  // no provider in that body
            Data before = state();
            Answer a = call("POST", route, c.body);
            EXPECT_EQ(a.status, c.status);
            Data after = state();
            EXPECT_EQ(after.PairRequests.size(), before.PairRequests.size());
            EXPECT_EQ(after.Devices[0].Devices, before.Devices[0].Devices);
        }
    }
    // At the limits themselves the request is taken.
    EXPECT_EQ(call("POST", "/api/pair", R"({"Name":")" + std::string(100, 'n') + R"("})").status, 200);
}

TEST_F(PairingTest, WaitingRequestsAreCappedPerAddressAndInAll) {
    // Five requests from the default address fill its per-client cap, so the sixth is refused with
    // 429.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(call("POST", "/api/pair", pairBody("TV", "p" + std::to_string(i))).status, 200);
    Answer sixth = call("POST", "/api/pair", pairBody("TV", "p5"));
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(sixth.error(), "Zu viele Kopplungsanfragen – bitte später noch einmal versuchen");
    // Other addresses go on until 50 wait in all.
    int taken = 5;
    // taken starts at 5 and each peer 192.168.2.N adds five. Peers 1 to 9 bring the total to 50,
    // so peers 10 and 11 (taken 50 to 59) are refused by the global cap.
    for (int peer = 1; taken < 60; ++peer) {
        for (int i = 0; i < 5; ++i, ++taken) {
            Answer a = call("POST", "/api/pair", pairBody("TV", "q" + std::to_string(taken)), {},
                            "192.168.2." + std::to_string(peer) + ":4000");
            EXPECT_EQ(a.status, taken < 50 ? 200 : 429) << taken;
        }
    }
    EXPECT_EQ(state().PairRequests.size(), 50u);
}

TEST_F(PairingTest, KnownProfileIsRateLimitedPerAddress) {
    std::string token = addLinked("d1", "p1", "Anna");
    // Six calls from one address pass within the limiter's window. The seventh is refused and its
    // body holds no token, while another address is still served.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(call("POST", "/api/pair/known", R"({"ProfileID":"p1"})").status, 200) << i;
    Answer limited = call("POST", "/api/pair/known", R"({"ProfileID":"p1"})");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body.find(token), std::string::npos);
    EXPECT_EQ(call("POST", "/api/pair/known", R"({"ProfileID":"p1"})", {}, "192.168.1.77:4000").status, 200);
    // The token is never written to the log.
    for (const auto& e : logEntries()) EXPECT_EQ(e.Msg.find(token), std::string::npos) << e.Msg;
}

TEST_F(PairingTest, PairingRefusedWhileSetupRuns) {
    // All three pairing routes answer with the setup message while setup runs, even the sibling
    // route for a linked device with a matching account.
    std::string token = addLinked("d1", "p1", "Anna");
    st.Do([](Data& d) {
        d.Settings.SetupDone = false;
        d.Settings.Account = "acc";
    });
    const std::string msg = "Der Media Server wird noch eingerichtet";
    EXPECT_EQ(call("POST", "/api/pair", pairBody("TV", "p2")).error(), msg);
    EXPECT_EQ(call("POST", "/api/pair/known", R"({"ProfileID":"p1"})").error(), msg);
    Answer sib = asDevice(token, "POST", "/api/pair/sibling", pairBody("TV", "p2", "acc"));
    EXPECT_EQ(sib.status, 403);
    EXPECT_EQ(sib.error(), msg);
    EXPECT_TRUE(state().PairRequests.empty());

    gate.allowed = true;  // the wizard's pairing step
    EXPECT_EQ(call("POST", "/api/pair", pairBody("TV", "p2")).status, 200);
    gate.allowed = false;
    st.Do([](Data& d) { d.Settings.SetupDone = true; });
    // With the gate closed again, pairStart is refused even though SetupDone is now set.
    EXPECT_EQ(call("POST", "/api/pair", pairBody("TV", "p3")).status, 403);
}

TEST_F(PairingTest, SixthProfileRefusedButRepairOfALinkedOneAccepted) {
    std::map<std::string, std::string> tokens;
    // Five linked profiles reach kMaxLinkedProfiles.
    for (int i = 1; i <= 5; ++i) {
        std::string n = std::to_string(i);
        tokens["p" + n] = addLinked("d" + n, "p" + n, "Profil " + n);
    }
    const std::string limit = "Mit diesem Media Server sind schon 5 Profile verbunden – trenne zuerst ein anderes Profil.";
    // p6 would be a sixth profile: checkAccount counts 5 and refuses before anything is stored,
    // and the refusal is logged.
    Answer sixth = call("POST", "/api/pair", pairBody("Handy", "p6"));
    EXPECT_EQ(sixth.status, 403);
    EXPECT_EQ(sixth.error(), limit);
    EXPECT_TRUE(logged("Kopplung abgelehnt („Handy“, Profil „Profil p6“): " + limit));
    EXPECT_TRUE(state().PairRequests.empty());

    // p3 is already linked, so it is left out of the count (4) and accepted. Approval reuses d3
    // and its token instead of creating a device.
    Answer again = call("POST", "/api/pair", pairBody("Tablet", "p3"));
    ASSERT_EQ(again.status, 200) << again.body;
    ASSERT_EQ(asAdmin("POST", "/api/pair-requests/" + again.str("id") + "/approve").status, 200);
    Answer poll = call("GET", "/api/pair/" + again.str("id"));
    EXPECT_EQ(poll.str("status"), "approved");
    EXPECT_EQ(poll.str("token"), tokens["p3"]);
    EXPECT_EQ(poll.str("deviceId"), "d3");
    Data d = state();
    EXPECT_EQ(d.Devices.size(), 5u);
    EXPECT_EQ(deviceByID(d, "d3")->Devices, (std::vector<std::string>{"Tablet"}));
}

TEST_F(PairingTest, ApprovalChecksTheLimitAgain) {
    // Four linked profiles leave one free slot, and both new requests are stored because each
    // start sees only four.
    for (int i = 1; i <= 4; ++i) addLinked("d" + std::to_string(i), "p" + std::to_string(i), "P");
    Answer a = call("POST", "/api/pair", pairBody("TV", "p5"));
    Answer b = call("POST", "/api/pair", pairBody("TV", "p6"));
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(b.status, 200);
    ASSERT_EQ(asAdmin("POST", "/api/pair-requests/" + a.str("id") + "/approve").status, 200);
    // Approving a made five linked, so approvePair now refuses b. decidePair still answers 200,
    // the request turns denied and no sixth device appears.
    Answer second = asAdmin("POST", "/api/pair-requests/" + b.str("id") + "/approve");
    EXPECT_EQ(second.status, 200);  // the administrator's action is answered as such
    EXPECT_EQ(call("GET", "/api/pair/" + b.str("id")).body, "{\"status\":\"denied\"}\n");
    EXPECT_EQ(state().Devices.size(), 5u);
}

TEST_F(PairingTest, FirstApprovedAccountBindsTheServerAndOthersAreRefused) {
    // The first approved request that carries an account binds the server to it.
    Answer a = call("POST", "/api/pair", pairBody("TV", "p1", "acc-1"));
    ASSERT_EQ(asAdmin("POST", "/api/pair-requests/" + a.str("id") + "/approve").status, 200);
    EXPECT_EQ(state().Settings.Account, "acc-1");

    const std::string other =
        "Dieser Media Server gehört zu einem anderen Kavolin-Konto. Ein Admin kann ihn unter Einstellungen vom Konto "
        "trennen.";
    Answer refused = call("POST", "/api/pair", pairBody("TV", "p2", "acc-2"));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.error(), other);
    // Accounts are trimmed for this check, so " acc-1 " matches, and an empty account is never
    // refused.
    EXPECT_EQ(call("POST", "/api/pair", pairBody("TV", "p2", " acc-1 ")).status, 200);
    EXPECT_EQ(call("POST", "/api/pair", pairBody("TV", "p3", "")).status, 200);
}

TEST_F(PairingTest, RequestsWithoutProfileIDAlwaysCreateNewDevices) {
    for (int i = 0; i < 2; ++i) {
        // An empty ProfileID never matches an existing device, so each approval creates its own
        // device and token.
        Answer a = call("POST", "/api/pair", pairBody("TV", ""));
        ASSERT_EQ(asAdmin("POST", "/api/pair-requests/" + a.str("id") + "/approve").status, 200);
    }
    Data d = state();
    ASSERT_EQ(d.Devices.size(), 2u);
    EXPECT_NE(d.Devices[0].ID, d.Devices[1].ID);
    EXPECT_NE(d.Devices[0].Token, d.Devices[1].Token);
}

TEST_F(PairingTest, ApprovingAnUnlinkedProfileIssuesAFreshToken) {
    addLinked("d1", "p1", "Anna");
    // Makes d1 look like a profile that was unlinked a day after being paired.
    st.Do([](Data& d) {
        d.Devices[0].Token.clear();
        d.Devices[0].Unlinked = true;
        d.Devices[0].Paired = Time::now().addSeconds(-86400);
    });
    Answer a = call("POST", "/api/pair", pairBody("TV", "p1"));
    ASSERT_EQ(asAdmin("POST", "/api/pair-requests/" + a.str("id") + "/approve").status, 200);
    Data d = state();
    ASSERT_EQ(d.Devices.size(), 1u);
    EXPECT_FALSE(d.Devices[0].Unlinked);
    EXPECT_TRUE(isLowerHex(d.Devices[0].Token, 64));
    // issueToken reset Paired to now and relinked the existing device instead of adding a second
    // one.
    EXPECT_LT(secondsBetween(d.Devices[0].Paired, Time::now()), 60);
    EXPECT_EQ(call("GET", "/api/pair/" + a.str("id")).str("token"), d.Devices[0].Token);
}

TEST_F(PairingTest, AgeRulesOfPollListAndPruning) {
    Time now = Time::now();
    // Builds a stored request aged `age` seconds, with only ID, code, creation time and status
    // set.
    auto req = [&](std::string id, double age, std::string status) {
        PairRequest r;
        r.ID = std::move(id);
        r.Code = "ABCDEF";
        r.Created = now.addSeconds(-age);
        r.Status = enumOf<PairStatus>(status);
        return r;
    };
    addLinked("d1", "p1", "Anna");
    st.Do([&](Data& d) {
        auto approved = req("approved-old", 601, "approved");
        approved.DeviceID = "d1";
        d.PairRequests.push_back(approved);
        auto fresh = req("approved-new", 30, "approved");
        fresh.DeviceID = "d1";
        d.PairRequests.push_back(fresh);
        d.PairRequests.push_back(req("waiting-590", 590, "waiting"));
        d.PairRequests.push_back(req("waiting-700", 700, "waiting"));
        d.PairRequests.push_back(req("prune-me", 901, "waiting"));
        d.PairRequests.push_back(req("keep-me", 880, "denied"));
    });

    // 601 s is past the 600 s expiry even for an approved request, while 590 s still waits. An
    // unknown ID and an old denied request both read "expired".
    struct Case {
        std::string id, status;
    } polls[] = {{"approved-old", "expired"}, {"approved-new", "approved"}, {"waiting-590", "waiting"},
                 {"waiting-700", "expired"},  {"nobody", "expired"},        {"keep-me", "expired"}};
    for (const auto& c : polls) {
        Answer a = call("GET", "/api/pair/" + c.id);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.str("status"), c.status) << c.id;
    }
    // approved-new is fresh and its device d1 exists, so the poll hands out d1's token, which
    // addLinked made "tok-d1".
    EXPECT_EQ(call("GET", "/api/pair/approved-new").str("token"), "tok-d1");

    // Listing keeps only waiting requests younger than 600 s: of the six stored, just waiting-590.
    Answer list = asAdmin("GET", "/api/pair-requests");
    ASSERT_EQ(list.json.as_array().size(), 1u);
    EXPECT_EQ(list.json.as_array()[0].at("id").as_string(), "waiting-590");

    // Unlisted but still decidable by a direct call.
    EXPECT_EQ(asAdmin("POST", "/api/pair-requests/waiting-700/deny").status, 200);

    // This start prunes requests aged 900 s or more. prune-me (901 s) goes, while keep-me (880 s)
    // and approved-old stay whatever their status. Six stored, minus one, plus the new one, leaves
    // six.
    ASSERT_EQ(call("POST", "/api/pair", pairBody("TV", "p2")).status, 200);
    std::set<std::string> ids;
    for (const auto& r : state().PairRequests) ids.insert(r.ID);
    EXPECT_FALSE(ids.count("prune-me"));
    EXPECT_TRUE(ids.count("keep-me"));
    EXPECT_TRUE(ids.count("approved-old"));
    EXPECT_EQ(ids.size(), 6u);
}

TEST_F(PairingTest, PollOfApprovedRequestWhoseDeviceIsGoneAnswersStatusOnly) {
    st.Do([](Data& d) {
        d.PairRequests.push_back(
            PairRequest{.ID = "r1", .Created = Time::now(), .Status = PairStatus::Approved, .DeviceID = "gone"});
    });
    // The device lookup finds nothing, so the approved status goes out without a token.
    EXPECT_EQ(call("GET", "/api/pair/r1").body, "{\"status\":\"approved\"}\n");
}

TEST_F(PairingTest, DecisionRules) {
    std::vector<std::string> ids;
    // Four waiting requests, for profiles p0 to p3.
    for (int i = 0; i < 4; ++i) ids.push_back(call("POST", "/api/pair", pairBody("TV", "p" + std::to_string(i))).str("id"));

    EXPECT_EQ(asAdmin("POST", "/api/pair-requests/" + ids[0] + "/approve").status, 200);
    // After approval the request is no longer waiting, so a second decision finds nothing and gets
    // 404, just like an unknown ID.
    Answer twice = asAdmin("POST", "/api/pair-requests/" + ids[0] + "/approve");
    EXPECT_EQ(twice.status, 404);
    EXPECT_EQ(twice.error(), "Anfrage nicht gefunden oder abgelaufen");
    EXPECT_EQ(asAdmin("POST", "/api/pair-requests/unknown/approve").status, 404);

    // Only the exact word "approve" approves; "deny", "APPROVE" and "whatever" all deny, so only
    // ids[0] produced a device.
    const std::string words[] = {"deny", "APPROVE", "whatever"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(asAdmin("POST", "/api/pair-requests/" + ids[i + 1] + "/" + words[i]).status, 200);
        EXPECT_EQ(call("GET", "/api/pair/" + ids[i + 1]).str("status"), "denied") << words[i];
    }
    EXPECT_TRUE(logged("Kopplung abgelehnt von admin"));
    EXPECT_EQ(state().Devices.size(), 1u);
}

TEST_F(PairingTest, OnlyAdministratorsDecide) {
    std::string token = addLinked("d1", "p1", "Anna");
    std::string id = call("POST", "/api/pair", pairBody("TV", "p2")).str("id");
    // A user and a device get 403, an anonymous caller gets 401, and the request is still waiting
    // afterwards.
    EXPECT_EQ(asUser("POST", "/api/pair-requests/" + id + "/approve").status, 403);
    EXPECT_EQ(asDevice(token, "POST", "/api/pair-requests/" + id + "/approve").status, 403);
    EXPECT_EQ(call("POST", "/api/pair-requests/" + id + "/approve").status, 401);
    EXPECT_EQ(call("GET", "/api/pair-requests").status, 401);
    EXPECT_EQ(call("GET", "/api/pair/" + id).str("status"), "waiting");
}

TEST_F(PairingTest, KnownProfileGetsItsTokenWithoutAdministrator) {
    std::string token = addLinked("d1", "p1", "Anna");
    st.Do([](Data& d) {
        d.Settings.Account = "acc";
        d.Devices[0].Avatar = "igel";
        d.Devices[0].Devices = List<std::string>{"Handy"};
    });
    // Lower-case members decode; "Bad!" is not a valid avatar, so the stored igel stays for now.
    Answer a = call("POST", "/api/pair/known", R"({"profileid":"p1","name":"Tablet","avatar":"Bad!","account":"acc"})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.str("status"), "approved");
    EXPECT_EQ(a.str("token"), token);
    EXPECT_EQ(a.str("deviceId"), "d1");
    EXPECT_TRUE(logged("Profil „Anna“ jetzt auch auf „Tablet“"));
    // A second call with the same name adds no duplicate, while a valid avatar replaces the stored
    // one; the token never changes.
    ASSERT_EQ(call("POST", "/api/pair/known", R"({"ProfileID":"p1","Name":"Tablet","Avatar":"wal"})").status, 200);

    Data d = state();
    EXPECT_EQ(d.Devices[0].Devices, (std::vector<std::string>{"Handy", "Tablet"}));
    EXPECT_EQ(d.Devices[0].Avatar, "wal");
    EXPECT_EQ(d.Devices[0].Token, token);
}

TEST_F(PairingTest, KnownProfileRefusals) {
    addLinked("d1", "p1", "Anna");
    addLinked("d2", "p2", "Ben");
    addLinked("d3", "p3", "Cem");
    st.Do([](Data& d) {
        d.Settings.Account = "acc";
        d.Devices[1].Unlinked = true;
        d.Devices[1].Token.clear();
        d.Devices[1].Avatar = "igel";
        d.Devices[2].Token.clear();
    });
    // Each body must fail with the same 404 message, so the answer does not show which check
    // refused it.
    const char* bodies[] = {
        R"({"ProfileID":"p2","Avatar":"Bad1"})",            // unlinked profile
        R"({"ProfileID":"p3"})",                            // no token to hand out
        R"({"ProfileID":"nobody"})",                        // unknown profile
        R"({"ProfileID":""})",                              // no profile
        R"({"ProfileID":"p1","Account":"other"})",          // another vendor account
        R"({"ProfileID":"p1","Account":" acc"})",           // accounts compare as sent
    };
    for (const char* body : bodies) {
        Answer a = call("POST", "/api/pair/known", body);
        EXPECT_EQ(a.status, 404) << body;
        EXPECT_EQ(a.error(), "Profil nicht verbunden") << body;
    }
    // Ben's avatar is still igel: the invalid avatar in the first body is never applied, since no
    // linked device was found.
    EXPECT_EQ(state().Devices[1].Avatar, "igel");
}

TEST_F(PairingTest, SiblingLinksAnotherProfileOfTheSameAccount) {
    std::string token = addLinked("d1", "p1", "Anna");
    st.Do([](Data& d) { d.Settings.Account = "acc"; });

    // Blank name, padded account and a valid avatar: the name becomes the unknown name, and " acc
    // " matches the bound account after trimming.
    Answer a = asDevice(token, "POST", "/api/pair/sibling", pairBody("  ", "p2", " acc ", "wal"));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.str("status"), "approved");
    EXPECT_TRUE(isLowerHex(a.str("token"), 64));
    EXPECT_TRUE(logged("Profil „Profil p2“ automatisch verbunden (gleiches Konto wie „Anna“)"));
    Data d = state();
    const Device* sib = deviceByID(d, a.str("deviceId"));
    ASSERT_NE(sib, nullptr);
    EXPECT_EQ(sib->ProfileID, "p2");
    EXPECT_EQ(sib->Name, "Unbekanntes Gerät");
    EXPECT_EQ(sib->Avatar, "wal");
    EXPECT_EQ(sib->LastIP, "192.168.1.20");
    EXPECT_EQ(sib->Provider.Password, "geheim-p2");
    EXPECT_EQ(sib->Devices, (std::vector<std::string>{"Unbekanntes Gerät"}));

    // The same sibling again keeps its token; after unlinking it gets a fresh one.
    Answer again = asDevice(token, "POST", "/api/pair/sibling", pairBody("TV", "p2", "acc", "Bad"));
    // A linked sibling keeps its token. "Bad" is not a valid avatar, so the sibling route clears
    // the stored wal.
    EXPECT_EQ(again.str("token"), a.str("token"));
    EXPECT_EQ(deviceByID(state(), a.str("deviceId"))->Avatar, "");
    // After unlinkDevice, the same profile gets the same device back with a new token, and still
    // only two devices exist.
    st.Do([&](Data& d) { unlinkDevice(d, a.str("deviceId")); });
    Answer relinked = asDevice(token, "POST", "/api/pair/sibling", pairBody("TV", "p2", "acc"));
    EXPECT_EQ(relinked.str("deviceId"), a.str("deviceId"));
    EXPECT_NE(relinked.str("token"), a.str("token"));
    EXPECT_EQ(state().Devices.size(), 2u);
}

TEST_F(PairingTest, SiblingRefusals) {
    std::string token = addLinked("d1", "p1", "Anna");
    const std::string mustBeLinked = "Nur für verbundene Profile";

    // With no account bound yet, the sibling route refuses with "Anderes Konto" rather than
    // binding one.
    Answer unbound = asDevice(token, "POST", "/api/pair/sibling", pairBody("TV", "p2", ""));
    EXPECT_EQ(unbound.status, 403);
    EXPECT_EQ(unbound.error(), "Anderes Konto");

    st.Do([](Data& d) { d.Settings.Account = "acc"; });
    Answer other = asDevice(token, "POST", "/api/pair/sibling", pairBody("TV", "p2", "acc-2"));
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.error(), "Anderes Konto");

    // A signed-in user has no device, and a body without ProfileID has no profile to link, so both
    // get 400.
    Answer byUser = asUser("POST", "/api/pair/sibling", pairBody("TV", "p2", "acc"));
    EXPECT_EQ(byUser.status, 400);
    EXPECT_EQ(byUser.error(), mustBeLinked);
    Answer noProfile = asDevice(token, "POST", "/api/pair/sibling", pairBody("TV", "", "acc"));
    EXPECT_EQ(noProfile.status, 400);
    EXPECT_EQ(noProfile.error(), mustBeLinked);

    // d1 to d5 are now linked, so a sixth profile hits the limit through checkAccount.
    for (int i = 2; i <= 5; ++i) addLinked("d" + std::to_string(i), "p" + std::to_string(i), "P");
    Answer full = asDevice(token, "POST", "/api/pair/sibling", pairBody("TV", "p6", "acc"));
    EXPECT_EQ(full.status, 403);
    EXPECT_EQ(full.error(), "Mit diesem Media Server sind schon 5 Profile verbunden – trenne zuerst ein anderes Profil.");
    EXPECT_EQ(state().Devices.size(), 5u);
}

// The returned pointer addresses the stored device, so setting Pending through it shows in
// d.Devices.
TEST(ApprovePair, ReturnsTheDeviceForTheSetupWizard) {
    Data d;
    PairRequest r{.ID = "r1", .Name = "TV", .ProfileID = "p1", .Status = PairStatus::Waiting, .Account = "acc"};
    r.Provider.Server = "http://iptv.example";
    Device* dev = approvePair(d, r, Time::now());
    ASSERT_NE(dev, nullptr);
    dev->Pending = true;
    EXPECT_TRUE(d.Devices.at(0).Pending);
    EXPECT_EQ(d.Devices.at(0).Provider.Server, "http://iptv.example");
    // The provider moved to the device and was cleared from the request.
    EXPECT_EQ(r.Provider.Server, "");
    EXPECT_EQ(r.Status, PairStatus::Approved);

    // A server bound to another account makes approvePair deny the request and return null without
    // adding a device.
    d.Settings.Account = "other";
    PairRequest refused{.ID = "r2", .ProfileID = "p2", .Status = PairStatus::Waiting, .Account = "acc"};
    EXPECT_EQ(approvePair(d, refused, Time::now()), nullptr);
    EXPECT_EQ(refused.Status, PairStatus::Denied);
    EXPECT_EQ(d.Devices.size(), 1u);
}

}  // namespace
}  // namespace kvl::test
