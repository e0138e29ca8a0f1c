/*
 * Drives the setup wizard's routes through the fixture's request frame and checks the state query,
 * the draft file, the store, the log and the counted advertisement hooks. Each test starts from a
 * fresh fixture, so the wizard begins at step 1 with no draft. The helpers build step bodies, walk
 * the new-server path with fixed valid answers, and send pairing requests through the app's own
 * route. Order inside a test matters: each step call reads the draft the previous call saved, and
 * a reset brings the wizard back to step 1 between table cases.
 */
#include "admin/setup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "admin/test_fixture.h"
#include "core/platform.h"

namespace kvl::test {
namespace {

// Logged each time the pairing step is entered, so counting it shows how often pairing opened.
constexpr const char* kOpenLine = "Einrichtung: Apps können sich jetzt verbinden";

class SetupTest : public AdminTest {
protected:
    // Doubled braces are literal in fmt, so step(5, R"("username":"anna")") sends
    // {"to":5,"username":"anna"}; with no fields the comma is left out and step(1) sends {"to":1}.
    Answer step(int to, const std::string& fields = "") {
        std::string body = fmt::format(R"({{"to":{}{}{}}})", to, fields.empty() ? "" : ",", fields);
        return call("POST", "/api/setup/step", body);
    }
    Answer setupState() { return call("GET", "/api/setup/state"); }
    // Answers -1 when the state carries no integer step, as after finishing, when the state is
    // just {"done":true}.
    int64_t currentStep() {
        Answer a = setupState();
        const auto* v = a.at("step");
        return v && v->is_int64() ? v->as_int64() : -1;
    }
    // The move from step 5 to 6 accepts this folder, while the relative "Aufnahmen" is refused
    // there.
    std::string recordDir() { return (tmp.path() / "Aufnahmen").string(); }

    // Walks the new-server path with valid answers up to `to`.
    void walkTo(int to, const std::string& mode = "new") {
        // inputs[s] goes with the move from step s to s+1, so index 0 is never sent: 1→2 carries
        // language and server name, 4→5 the administrator. The padding spaces let the tests check
        // trimming, e.g. "  Keller  " is stored as "Keller".
        const std::string inputs[] = {
            "",
            R"("language":"en","serverName":"  Keller  ")",
            R"("legal":" 2024-05 ")",
            fmt::format(R"("mode":"{}")", mode),
            R"("username":" anna ","password":"geheim123")",
            fmt::format(R"("recordDir":"{}","remoteOn":true)", recordDir()),
        };
        // Starts at the current step, so after walkTo(3) a walkTo(5) only sends the moves 3→4 and
        // 4→5.
        for (int s = int(currentStep()); s < to; ++s) {
            auto a = step(s + 1, inputs[s]);
            ASSERT_EQ(a.status, 200) << "to " << s + 1 << ": " << a.body;
        }
    }
    // A pairing request through the app's own route; answers its id.
    std::string appRequest(const std::string& profileID, const std::string& account) {
        // {0} fills name, profile and profile id from the same value, so appRequest("p1", …)
        // yields "Tablet p1" and "Profil p1".
        auto a = call("POST", "/api/pair",
                      fmt::format(R"({{"Name":"Tablet {0}","Platform":"android","Profile":"Profil {0}",)"
                                  R"("ProfileID":"{0}","Account":"{1}"}})",
                                  profileID, account));
        EXPECT_EQ(a.status, 200) << a.body;
        return a.str("id");
    }
    // The store is opened on tmp/data, and the draft lies beside its state file there.
    std::filesystem::path draftFile() { return tmp.path() / "data" / kDraftFile; }
};

TEST_F(SetupTest, NewServerPathEndsWithSignedInAdministrator) {
    std::vector<std::string> consents;
    // Collects each recorded consent as "name version", to show finishing records the
    // administrator's acceptance exactly once.
    onConsent = [&](const Request&, const User& u, const std::string& version) {
        consents.push_back(u.Name + " " + version);
    };

    auto fresh = setupState();
    ASSERT_EQ(fresh.status, 200);
    // Before any step the state shows the defaults: step 1, language "de", the default recording
    // folder, and the address built from the fixture's port 8790.
    EXPECT_EQ(fresh.body,
              fmt::format(R"({{"address":"kavolin.local:8790","adminName":"","adminSet":false,"done":false,)"
                          R"("language":"de","legal":"","mode":"","pairRequests":[],"paired":[],)"
                          R"("recordDir":{},"remoteOn":false,"serverName":"","step":1}})"
                          "\n",
                          encode(defaultRecordDir().string())));

    // Entering step 6 opens pairing and readvertises once.
    walkTo(6);
    // The draft on disk: private, indented, stamped, with the administrator's hash.
    struct stat sb {};
    ASSERT_EQ(::stat(draftFile().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    SetupDraft draft;
    ASSERT_TRUE(decode(readFile(draftFile()), draft));
    EXPECT_NE(readFile(draftFile()).find("\n  \"step\": 6"), std::string::npos);
    EXPECT_LT(secondsBetween(draft.Updated, Time::now()), 60);
    // 36 is the length of a hyphenated UUID string.
    EXPECT_EQ(draft.AdminUID.size(), 36u);

    auto mid = setupState();
    EXPECT_EQ(mid.str("serverName"), "Keller");
    EXPECT_EQ(mid.str("language"), "en");
    EXPECT_EQ(mid.str("legal"), "2024-05");
    EXPECT_EQ(mid.str("adminName"), "anna");
    EXPECT_EQ(mid.at("adminSet")->as_bool(), true);
    EXPECT_EQ(mid.str("recordDir"), recordDir());
    EXPECT_TRUE(std::filesystem::is_directory(recordDir()));

    auto done = call("POST", "/api/setup/finish");
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.body, "{\"ok\":true}\n");
    std::string cookie = done.headers.get("Set-Cookie");
    // 7776000 seconds is 90 × 86400, a 90-day session cookie.
    EXPECT_NE(cookie.find("Max-Age=7776000"), std::string::npos) << cookie;
    EXPECT_FALSE(std::filesystem::exists(draftFile()));

    // Only the name=value part before the first ';' is sent back as the Cookie header.
    auto me = call("GET", "/api/me", {}, {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(me.str("name"), "anna");
    EXPECT_TRUE(me.at("admin")->as_bool());
    EXPECT_EQ(me.str("legal"), "2024-05");

    Data d = state();
    EXPECT_TRUE(d.Settings.SetupDone);
    EXPECT_EQ(d.Settings.Language, "en");
    EXPECT_EQ(d.Settings.ServerName, "Keller");
    EXPECT_EQ(d.Settings.RecordDir, recordDir());
    EXPECT_TRUE(d.Settings.RemoteOn);
    ASSERT_EQ(d.Users.size(), 1u);
    EXPECT_EQ(d.Users[0].UserID, draft.AdminUID);
    // The 16-character ID is separate from the UUID taken over from the draft.
    EXPECT_EQ(d.Users[0].ID.size(), 16u);
    EXPECT_TRUE(checkPassword(d.Users[0], "geheim123", test::kTestIterations));
    EXPECT_EQ(logged("Ersteinrichtung abgeschlossen · Admin „anna“"), 1);
    // Finishing readvertises a second time after the one at the pairing step.
    EXPECT_EQ(readvertised.load(), 2);  // pairing step, then again after finishing
    EXPECT_EQ(consents, std::vector<std::string>{"anna 2024-05"});

    // Every wizard route refuses to act now.
    EXPECT_EQ(setupState().body, "{\"done\":true}\n");
    EXPECT_EQ(step(1).status, 409);
    EXPECT_EQ(step(1).error(), "Schon eingerichtet");
    EXPECT_EQ(call("POST", "/api/setup/reset").status, 409);
    EXPECT_EQ(call("POST", "/api/setup/finish").error(), "Die Einrichtung ist noch nicht vollständig");
    EXPECT_EQ(call("POST", "/api/setup/pair/x/approve").status, 403);
}

// A move is valid when the target lies between 1 and one past the current step. From 1, 2 and 1
// pass while 3, 0 and -2 fail; 6→7 fails past the last step; on the restore path 4→5 fails while
// 4→3 passes.
TEST_F(SetupTest, MovesAtMostOneStepForwardAndAnyNumberBack) {
    struct Case {
        int from;
        std::string mode;
        int to;
        bool ok;
    } cases[] = {
        {1, "new", 3, false}, {1, "new", 0, false},     {1, "new", -2, false},    {1, "new", 2, true},
        {1, "new", 1, true},  {5, "new", 1, true},      {6, "new", 7, false},     {5, "new", 6, true},
        {4, "restore", 5, false}, {4, "restore", 3, true},
    };
    for (const auto& c : cases) {
        // Resetting first means every case walks from step 1 to its own starting step.
        call("POST", "/api/setup/reset");
        walkTo(c.from, c.mode);
        auto a = step(c.to);
        if (c.ok) {
            EXPECT_EQ(a.status, 200) << c.from << "→" << c.to << " " << a.body;
            EXPECT_EQ(a.body, fmt::format("{{\"ok\":true,\"step\":{}}}\n", c.to));
        } else {
            EXPECT_EQ(a.status, 400) << c.from << "→" << c.to;
            EXPECT_EQ(a.error(), "Ungültiger Schritt");
            // A refused move leaves the saved step where it was.
            EXPECT_EQ(currentStep(), c.from);
        }
    }
}

TEST_F(SetupTest, GoingBackKeepsTheAnswers) {
    walkTo(5);
    ASSERT_EQ(step(1).status, 200);
    auto s = setupState();
    EXPECT_EQ(s.at("step")->as_int64(), 1);
    EXPECT_EQ(s.str("serverName"), "Keller");
    EXPECT_EQ(s.str("legal"), "2024-05");
    EXPECT_EQ(s.str("mode"), "new");
    EXPECT_EQ(s.str("adminName"), "anna");
    EXPECT_TRUE(s.at("adminSet")->as_bool());
}

// Each forward case fails on one answer; the last three move backwards and show that no answer is
// checked then.
TEST_F(SetupTest, RefusedInputsAndTheirMessages) {
    struct Case {
        int from;
        int to;
        std::string fields;
        int status;
        std::string error;
    } cases[] = {
        {2, 3, R"("legal":"   ")", 400, "Bitte den Nutzungsbedingungen zustimmen."},
        {3, 4, R"("mode":"old")", 400, "Bitte eine Option wählen."},
        {4, 5, R"("username":"  ","password":"geheim123")", 400, "Bitte einen Benutzernamen angeben."},
        {4, 5, R"("username":"bert","password":"")", 400, "Das Passwort braucht 8 bis 20 Zeichen."},
        {5, 6, R"("recordDir":")" + (tmp.path() / "blocker" / "sub").string() + "\"", 400,
         "Ordner kann nicht angelegt werden: mkdir " + (tmp.path() / "blocker").string() + ": Not a directory"},
        {5, 6, R"("recordDir":"Aufnahmen")", 400, "Der Aufnahme-Ordner muss ein absoluter Pfad sein"},
        // Backwards nothing is demanded.
        {2, 1, R"("legal":"")", 200, ""},
        {3, 2, R"("mode":"old")", 200, ""},
        {4, 3, R"("username":"")", 200, ""},
    };
    // A plain file where the recording folder's parent should be makes creating the folder fail
    // with "Not a directory", and the message names that path.
    writeFile(tmp.path() / "blocker", "a file");
    for (const auto& c : cases) {
        call("POST", "/api/setup/reset");
        walkTo(c.from);
        auto a = step(c.to, c.fields);
        EXPECT_EQ(a.status, c.status) << c.fields << " " << a.body;
        EXPECT_EQ(a.error(), c.error);
        // The step only changes when the call succeeds.
        EXPECT_EQ(currentStep(), c.status == 200 ? c.to : c.from);
    }

    // Broken JSON and a wrongly typed field both give the generic input error.
    EXPECT_EQ(call("POST", "/api/setup/step", "{\"to\":").error(), "Ungültige Angaben");
    EXPECT_EQ(call("POST", "/api/setup/step", R"({"to":1,"remoteOn":"ja"})").error(), "Ungültige Angaben");
}

// A refused first call writes nothing, not even a draft file.
TEST_F(SetupTest, InputsOfARefusedCallAreNotSaved) {
    ASSERT_EQ(step(3, R"("language":"en","serverName":"Keller")").status, 400);
    auto s = setupState();
    EXPECT_EQ(s.str("language"), "de");
    EXPECT_EQ(s.str("serverName"), "");
    EXPECT_FALSE(std::filesystem::exists(draftFile()));
    // Inputs meant for another step are ignored.
    ASSERT_EQ(step(2, R"("legal":"2024-05","mode":"new","language":"xx")").status, 200);
    s = setupState();
    EXPECT_EQ(s.str("legal"), "");
    EXPECT_EQ(s.str("mode"), "");
    EXPECT_EQ(s.str("language"), "de");
}

// The limit counts UTF-8 characters: "ä" takes 2 bytes and "€" 3, so 20 euro signs (60 bytes) pass
// and 7 umlauts (14 bytes) fail.
TEST_F(SetupTest, PasswordLengthCountsCharactersNotBytes) {
    struct Case {
        std::string password;
        bool ok;
    } cases[] = {
        {"1234567", false},
        {"12345678", true},
        {std::string(20, 'x'), true},
        {std::string(21, 'x'), false},
        {"äöüßäöüß", true},  // 8 characters in 16 bytes
        {"äöüßäöü", false},  // 7 characters in 14 bytes
        {"€€€€€€€€€€€€€€€€€€€€", true},   // 20 characters in 60 bytes
        {"€€€€€€€€€€€€€€€€€€€€€", false}, // 21 characters
    };
    walkTo(4);
    for (const auto& c : cases) {
        auto a = step(5, R"("username":"anna","password":)" + encode(c.password));
        EXPECT_EQ(a.status, c.ok ? 200 : 400) << c.password;
        if (!c.ok) {
            EXPECT_EQ(a.error(), "Das Passwort braucht 8 bis 20 Zeichen.");
        }
        if (c.ok) {
            // Stepping back to 4 lets the next case move to 5 again; a refused case already stays
            // at 4.
            ASSERT_EQ(step(4).status, 200);
            auto draft = setup::loadDraft(*adminArea);
            ASSERT_TRUE(draft);
            // Only hash and salt are needed to check the password against the draft's stored
            // values.
            User u{.Hash = draft->AdminHash, .Salt = draft->AdminSalt};
            EXPECT_TRUE(checkPassword(u, c.password, test::kTestIterations)) << c.password;
        }
    }
}

// With the same name an empty password keeps the saved hash and salt; a changed name, even "Anna"
// for "anna", needs a password, and a new password replaces the hash but keeps the UUID.
TEST_F(SetupTest, StoredAdministratorStaysWithEmptyPassword) {
    walkTo(5);
    auto before = setup::loadDraft(*adminArea);
    ASSERT_TRUE(before);
    ASSERT_EQ(step(4).status, 200);

    ASSERT_EQ(step(5, R"("username":"anna","password":"")").status, 200);
    auto kept = setup::loadDraft(*adminArea);
    EXPECT_EQ(kept->AdminHash, before->AdminHash);
    EXPECT_EQ(kept->AdminSalt, before->AdminSalt);

    // Another name needs a password; a new password keeps the UUID.
    ASSERT_EQ(step(4).status, 200);
    EXPECT_EQ(step(5, R"("username":"Anna","password":"")").error(), "Das Passwort braucht 8 bis 20 Zeichen.");
    ASSERT_EQ(step(5, R"("username":"anna","password":"anderes-pw")").status, 200);
    auto changed = setup::loadDraft(*adminArea);
    EXPECT_NE(changed->AdminHash, before->AdminHash);
    EXPECT_EQ(changed->AdminUID, before->AdminUID);
}

// Pairing opens only on entering step 6: before, /api/info shows no setup and /api/pair answers
// 403. Staying at 6 opens nothing again, leaving stops advertising, and re-entering logs and
// readvertises again.
TEST_F(SetupTest, PairingStepOpensAndClosesEachTime) {
    walkTo(5);
    EXPECT_FALSE(call("GET", "/api/info").at("setup")->as_bool());
    EXPECT_FALSE(adminArea->pairingAllowed());
    EXPECT_EQ(call("POST", "/api/pair", "{}").status, 403);

    ASSERT_EQ(step(6).status, 200);
    EXPECT_EQ(logged(kOpenLine), 1);
    EXPECT_EQ(readvertised.load(), 1);
    auto info = call("GET", "/api/info");
    EXPECT_TRUE(info.at("setup")->as_bool());
    EXPECT_FALSE(info.at("setupDone")->as_bool());
    EXPECT_EQ(info.str("language"), "en");
    EXPECT_TRUE(adminArea->pairingAllowed());

    ASSERT_EQ(step(6).status, 200);  // staying at the step opens nothing new
    EXPECT_EQ(logged(kOpenLine), 1);

    ASSERT_EQ(step(5).status, 200);
    EXPECT_EQ(advStops.load(), 1);
    EXPECT_FALSE(call("GET", "/api/info").at("setup")->as_bool());
    ASSERT_EQ(step(6).status, 200);
    EXPECT_EQ(logged(kOpenLine), 2);
    EXPECT_EQ(readvertised.load(), 2);
}

// Both requests use the same account; approving puts it into the settings, and the draft records
// the two device ids and the empty account from before.
TEST_F(SetupTest, ProvisionalPairingThenResetRemovesDevicesAndRestoresAccount) {
    walkTo(6);
    std::string first = appRequest("p1", "konto-1");
    std::string second = appRequest("p2", "konto-1");
    auto listed = setupState().at("pairRequests")->as_array();
    ASSERT_EQ(listed.size(), 2u);
    // The listed request carries only ID, name, platform and profile, not the profile id or
    // account.
    EXPECT_EQ(encode(listed[0]),
              fmt::format(R"({{"ID":"{}","Name":"Tablet p1","Platform":"android","Profile":"Profil p1"}})", first));

    ASSERT_EQ(call("POST", "/api/setup/pair/" + first + "/approve").body, "{\"ok\":true}\n");
    ASSERT_EQ(call("POST", "/api/setup/pair/" + second + "/approve").status, 200);
    EXPECT_EQ(logged("Einrichtung: Profil „Profil p1“ vorläufig verbunden"), 1);
    EXPECT_EQ(logged("Einrichtung: Profil „Profil p2“ vorläufig verbunden"), 1);

    Data d = state();
    EXPECT_EQ(d.Settings.Account, "konto-1");
    ASSERT_EQ(d.Devices.size(), 2u);
    for (const auto& dev : d.Devices) EXPECT_TRUE(dev.Pending);
    auto s = setupState();
    EXPECT_EQ(s.at("paired")->as_array().size(), 2u);
    EXPECT_EQ(s.at("pairRequests")->as_array().size(), 0u);
    auto draft = setup::loadDraft(*adminArea);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->Pending.size(), 2u);
    EXPECT_EQ(draft->AccountBefore, "");

    // A decided request is no longer waiting.
    EXPECT_EQ(call("POST", "/api/setup/pair/" + first + "/approve").error(), "Anfrage nicht gefunden oder abgelaufen");

    // Resetting clears restore uploads once, removes the provisional devices and requests,
    // restores the earlier empty account, stops advertising and deletes the draft.
    ASSERT_EQ(call("POST", "/api/setup/reset").body, "{\"ok\":true}\n");
    EXPECT_EQ(uploadsCleared, 1);
    d = state();
    EXPECT_TRUE(d.Devices.empty());
    EXPECT_TRUE(d.PairRequests.empty());
    EXPECT_EQ(d.Settings.Account, "");
    EXPECT_EQ(logged("Einrichtung verworfen (abgebrochen) – vorläufig gekoppelte Apps getrennt"), 1);
    EXPECT_FALSE(std::filesystem::exists(draftFile()));
    EXPECT_EQ(currentStep(), 1);
    EXPECT_EQ(advStops.load(), 1);
}

// The preset account matches the request's, so the approval yields a device that finishing makes
// final.
TEST_F(SetupTest, FinishingMakesProvisionalDevicesFinal) {
    st->Do([](Data& d) { d.Settings.Account = "konto-1"; });
    walkTo(6);
    std::string id = appRequest("p1", "konto-1");
    ASSERT_EQ(call("POST", "/api/setup/pair/" + id + "/approve").status, 200);
    ASSERT_EQ(call("POST", "/api/setup/finish").status, 200);
    Data d = state();
    ASSERT_EQ(d.Devices.size(), 1u);
    EXPECT_FALSE(d.Devices[0].Pending);
    // Discarding after the setup no longer touches the devices.
    adminArea->discardSetup("Neustart vor Abschluss der Einrichtung");
    EXPECT_EQ(state().Devices.size(), 1u);
}

// The request created 700 seconds ago is left out of the list, but approving it by id still works;
// any action other than approve denies, and an unknown id answers 404.
TEST_F(SetupTest, OldRequestIsHiddenButStillApprovableAndOtherActionsDeny) {
    walkTo(6);
    st->Do([](Data& d) {
        for (std::string id : {"alt", "neu"})
            d.PairRequests.push_back(PairRequest{.ID = id,
                                                 .Name = "TV " + id,
                                                 .Profile = "Profil " + id,
                                                 .ProfileID = "pid-" + id,
                                                 .Created = Time::now().addSeconds(id == "alt" ? -700 : -10),
                                                 .Status = PairStatus::Waiting,
                                                 .Account = "konto-9"});
    });
    auto listed = setupState().at("pairRequests")->as_array();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].as_object().at("ID").as_string(), "neu");

    EXPECT_EQ(call("POST", "/api/setup/pair/alt/approve").status, 200);
    EXPECT_EQ(call("POST", "/api/setup/pair/neu/nein").status, 200);
    Data d = state();
    EXPECT_EQ(d.PairRequests[0].Status, PairStatus::Approved);
    EXPECT_EQ(d.PairRequests[1].Status, PairStatus::Denied);
    ASSERT_EQ(d.Devices.size(), 1u);
    EXPECT_EQ(d.Devices[0].ProfileID, "pid-alt");
    EXPECT_EQ(call("POST", "/api/setup/pair/fehlt/approve").status, 404);
}

// The request's account differs from the server's, so approving answers 200 yet denies it, adds no
// device and records nothing in the draft.
TEST_F(SetupTest, RefusedAccountDeniesWithoutDevice) {
    st->Do([](Data& d) { d.Settings.Account = "konto-1"; });
    walkTo(6);
    st->Do([](Data& d) {
        d.PairRequests.push_back(PairRequest{.ID = "fremd", .ProfileID = "p", .Created = Time::now(),
                                             .Status = PairStatus::Waiting, .Account = "konto-2"});
    });
    EXPECT_EQ(call("POST", "/api/setup/pair/fremd/approve").status, 200);
    Data d = state();
    EXPECT_EQ(d.PairRequests[0].Status, PairStatus::Denied);
    EXPECT_TRUE(d.Devices.empty());
    EXPECT_TRUE(setup::loadDraft(*adminArea)->Pending.empty());
}

// At step 5 pairing is closed, and the request stays waiting.
TEST_F(SetupTest, PairingRefusedBeforeThePairingStep) {
    walkTo(5);
    st->Do([](Data& d) {
        d.PairRequests.push_back(PairRequest{.ID = "r1", .Created = Time::now(), .Status = PairStatus::Waiting});
    });
    auto a = call("POST", "/api/setup/pair/r1/approve");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.error(), "Gerade nicht möglich");
    EXPECT_EQ(state().PairRequests[0].Status, PairStatus::Waiting);
}

// Finishing is refused at step 1 and at step 5 alike, and neither adds a user nor marks the setup
// done.
TEST_F(SetupTest, FinishRefusedUntilComplete) {
    EXPECT_EQ(call("POST", "/api/setup/finish").status, 400);
    walkTo(5);
    EXPECT_EQ(call("POST", "/api/setup/finish").error(), "Die Einrichtung ist noch nicht vollständig");
    EXPECT_FALSE(state().Settings.SetupDone);
    EXPECT_TRUE(state().Users.empty());
}

// With no draft, discarding logs nothing; once answers exist it logs the reason, removes the draft
// and the wizard starts again at step 1.
TEST_F(SetupTest, DiscardAtStartLogsTheReasonOnlyWhenSomethingWasThere) {
    adminArea->discardSetup("Neustart vor Abschluss der Einrichtung");
    EXPECT_EQ(logEntries().size(), 0u);

    walkTo(3);
    adminArea->discardSetup("Neustart vor Abschluss der Einrichtung");
    EXPECT_EQ(logged("Einrichtung verworfen (Neustart vor Abschluss der Einrichtung)"), 1);
    EXPECT_EQ(currentStep(), 1);
    EXPECT_FALSE(std::filesystem::exists(draftFile()));
}

// After setup only a stray draft file is deleted, silently.
TEST_F(SetupTest, DiscardAfterSetupOnlyRemovesAStrayDraft) {
    st->Do([](Data& d) { d.Settings.SetupDone = true; });
    writeFile(draftFile(), R"({"step":6,"mode":"new"})");
    adminArea->discardSetup("Neustart vor Abschluss der Einrichtung");
    EXPECT_FALSE(std::filesystem::exists(draftFile()));
    EXPECT_EQ(logEntries().size(), 0u);
}

// A draft that does not decode is treated as no draft, and the next step overwrites it.
TEST_F(SetupTest, UnreadableDraftCountsAsAbsent) {
    writeFile(draftFile(), R"({"step":"sechs")");
    EXPECT_EQ(currentStep(), 1);
    EXPECT_FALSE(adminArea->pairingAllowed());
    ASSERT_EQ(step(2).status, 200);
    EXPECT_EQ(currentStep(), 2);
}

// Until setup is done the interface shows the draft's language; "fr" is ignored and "en" stays;
// once done, the setting's "de" shows again.
TEST_F(SetupTest, InterfaceLanguageFollowsTheDraftUntilSetupIsDone) {
    st->Do([](Data& d) { d.Settings.Language = "de"; });
    ASSERT_EQ(step(1, R"("language":"en")").status, 200);
    EXPECT_EQ(call("GET", "/api/info").str("language"), "en");
    ASSERT_EQ(step(1, R"("language":"fr")").status, 200);  // only de and en count
    EXPECT_EQ(call("GET", "/api/info").str("language"), "en");
    st->Do([](Data& d) { d.Settings.SetupDone = true; });
    EXPECT_EQ(call("GET", "/api/info").str("language"), "de");
}

// A folder in the draft file's place makes saving fail, which the step reports as 500 with the
// save error's prefix.
TEST_F(SetupTest, DraftThatCannotBeSavedIsReported) {
    std::filesystem::create_directories(draftFile());  // a folder in the file's place
    auto a = step(1);
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.error().starts_with("Entwurf konnte nicht gespeichert werden: ")) << a.error();
}

}  // namespace
}  // namespace kvl::test
