/*
 * Tests the full-archive restore: the administrators' upload and apply routes, and the setup
 * wizard's restore routes on a server that is not set up. Uploads are answered with whether the
 * calling administrator is an administrator of the backup. An apply is then checked against the
 * backup's users through the held upload's failure count, which a new upload resets. A successful
 * apply rewrites the state, relinks or drops recordings and writes certificate and pictures. A
 * failed state write must leave every guarded file, the held upload and the running state
 * unchanged.
 */
#include "backup/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "admin/setup.h"
#include "backup/test_fixture.h"

namespace kvl::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Pattern of a lowercase version-4 UUID. A user that has no user key in the backup is expected to
// get a key of this form.
constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

class RestoreTest : public BackupTest {
protected:
    RestoreTest() { makeServer(localState()); }

    // Builds an archive with data.json first, followed by any extra entries.
    std::string archiveOf(const Data& d, Entries more = {}) {
        more.insert(more.begin(), {"data.json", backupJSON(d)});
        return zipOf(more);
    }
    Answer upload(const std::string& bytes) { return asAdmin("POST", "/api/backup/upload", bytes); }
    Answer apply(const std::string& user, const std::string& password) {
        return asAdmin("POST", "/api/backup/apply",
                       encode(boost::json::value(boost::json::object{{"username", user}, {"password", password}})));
    }
    // Files of the data folder that a failed restore must leave alone.
    std::map<std::string, std::string> guarded() {
        std::map<std::string, std::string> out;
        for (const char* f : {"data.json", "tls-cert.pem", "tls-key.pem", "profilbilder/u-admin.jpg"})
            if (fs::exists(dataDir() / f)) out[f] = readFile(dataDir() / f);
        return out;
    }
    // Old certificate, key and picture contents, so the tests can tell which files an apply
    // replaced.
    void seedFiles() {
        writeFile(dataDir() / "tls-cert.pem", "alt-zert");
        writeFile(dataDir() / "tls-key.pem", "alt-key");
        fs::create_directories(dataDir() / "profilbilder");
        writeFile(dataDir() / "profilbilder/u-admin.jpg", "alt-bild");
    }
};

// The caller counts as the same administrator only when the backup holds the caller as an
// administrator. The last case gives the caller's user key to a non-administrator, and the answer
// is false.
TEST_F(RestoreTest, UploadTellsWhetherTheCallerIsAnAdminOfTheBackup) {
    Data mine = localState();
    auto a = upload(archiveOf(mine));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"ok\":true,\"sameAdmin\":true}\n");
    a = upload(archiveOf(otherState()));
    EXPECT_EQ(a.body, "{\"ok\":true,\"sameAdmin\":false}\n");
    // The same user key on a plain user of the backup does not count.
    Data demoted = localState();
    demoted.Users.push_back(adminUser("u-x", "x", "x-pass-123", "uid-x"));
    demoted.Users[0].Admin = false;
    EXPECT_EQ(upload(archiveOf(demoted)).body, "{\"ok\":true,\"sameAdmin\":false}\n");
}

// A rejected archive answers 400 with its message and leaves nothing held.
TEST_F(RestoreTest, UploadErrorsAnswer400WithTheirMessage) {
    auto a = upload("kein zip");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), "Das ist keine .kvlbackup-Datei");
    EXPECT_TRUE(held.empty());
}

TEST_F(RestoreTest, ApplyWithoutUploadAsksForIt) {
    auto a = apply("Jörg", "joerg-pass-1");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), "Bitte die Sicherung erneut hochladen");
}

// Each of ten wrong logins answers 403. The tenth reaches kMaxRestoreLogins and drops the upload,
// so the correct password afterwards gets the re-upload message and nothing is frozen.
TEST_F(RestoreTest, TenWrongLoginsDropTheUpload) {
    ASSERT_EQ(upload(archiveOf(otherState())).status, 200);
    for (int i = 1; i <= 10; ++i) {
        auto a = apply("Jörg", "falsch-" + std::to_string(i));
        ASSERT_EQ(a.status, 403) << i;
        EXPECT_EQ(a.error(), "Benutzername oder Passwort falsch");
    }
    auto a = apply("Jörg", "joerg-pass-1");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), "Bitte die Sicherung erneut hochladen");
    EXPECT_FALSE(st->frozen());
}

// After nine failures a new upload resets the count, so the next failure is the first again and
// the upload stays held.
TEST_F(RestoreTest, ANewUploadResetsTheCount) {
    ASSERT_EQ(upload(archiveOf(otherState())).status, 200);
    for (int i = 0; i < 9; ++i) ASSERT_EQ(apply("Jörg", "falsch").status, 403);
    ASSERT_EQ(upload(archiveOf(otherState())).status, 200);
    EXPECT_EQ(apply("Jörg", "falsch").status, 403);
    EXPECT_FALSE(held.empty());
}

// The bodies are truncated JSON, form encoding, a numeric username and an array. Each answers 400
// before the held upload is checked, so none of them counts toward the ten.
TEST_F(RestoreTest, ApplyRefusesABodyThatDoesNotDecodeWithoutCountingIt) {
    ASSERT_EQ(upload(archiveOf(otherState())).status, 200);
    for (const char* body : {"{", "username=J%C3%B6rg&password=joerg-pass-1", R"({"username":5,"password":"joerg-pass-1"})",
                             R"(["Jörg","joerg-pass-1"])"}) {
        auto a = asAdmin("POST", "/api/backup/apply", body);
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_EQ(a.error(), "Ungültige Angaben") << body;
    }
    // None of them counted: nine wrong logins later the right one applies.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(apply("Jörg", "falsch").status, 403);
    auto a = apply("Jörg", "joerg-pass-1");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(restartRequested());
}

// Calls backupAdminOK directly. By these cases, names match regardless of case and surrounding
// blanks ("STRASSE" matches "Straße"), but "Joerg" does not match "Jörg". A wrong password, a
// non-administrator and empty input all fail.
TEST(BackupAdmin, NamesMatchWithoutCaseAndSurroundingBlanks) {
    Data d;
    auto hashed = hashPassword("geheim-123", kTestIterations);
    d.Users.push_back(User{.Name = "Straße", .Hash = hashed->hash, .Salt = hashed->salt, .Admin = true});
    d.Users.push_back(User{.Name = "Jörg", .Hash = hashed->hash, .Salt = hashed->salt, .Admin = true});
    d.Users.push_back(User{.Name = "gast", .Hash = hashed->hash, .Salt = hashed->salt});
    struct Case {
        const char* name;
        const char* password;
        bool ok;
    } cases[] = {
        {"Jörg", "geheim-123", true},      {"  JÖRG\t", "geheim-123", true}, {"jörg", "geheim-124", false},
        {"STRASSE", "geheim-123", true},   {"straße", "geheim-123", true},   {"Joerg", "geheim-123", false},
        {"gast", "geheim-123", false},     {"", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backup::backupAdminOK(d, c.name, c.password, kTestIterations), c.ok) << c.name << " " << c.password;
}

// Because the upload found the caller to be an administrator of the backup, an empty body applies.
TEST_F(RestoreTest, SameAdminAppliesWithoutPassword) {
    Data mine = localState();
    mine.Settings.ServerName = "Zurück";
    ASSERT_EQ(upload(archiveOf(mine)).status, 200);
    auto a = asAdmin("POST", "/api/backup/apply", "");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    Data now;
    ASSERT_TRUE(decode(readFile(dataDir() / "data.json"), now));
    EXPECT_EQ(now.Settings.ServerName, "Zurück");
    EXPECT_TRUE(restartRequested());
}

// Checks a full apply: the state file, recordings, user keys, devices and pair requests, then the
// certificate, key and pictures, file modes, staging removal, backup copies, log line and freeze.
TEST_F(RestoreTest, ApplyReplacesStateFilesAndRestarts) {
    seedFiles();
    writeFile(dataDir() / "profilbilder/u-alt.jpg", "bleibt");
    fs::create_directories(recordDir() / "Filme/2025");
    writeFile(recordDir() / "Filme/2025/verschoben.ts", "ts");
    writeFile(recordDir() / "da.ts", "ts");

    Data b = otherState();
    b.Settings.RecordDir = recordDir().string();
    b.Users.push_back(User{.ID = "u-ohne", .Name = "ohne"});  // no user key yet
    b.Devices.push_back(Device{.ID = "d1", .Token = std::string(64, 'a'), .Pending = true});
    b.PairRequests.push_back(PairRequest{.ID = "p1", .Status = PairStatus::Waiting});
    auto rec = [&](std::string id, RecordingStatus status, std::string file) {
        return Recording{.ID = std::move(id), .Status = status, .File = std::move(file)};
    };
    // r1's file exists by name under Filme/2025 and is relinked. r2 and r6 have no file anywhere
    // and are dropped, two in all, as the log line says. The expected list keeps r3 (Failed) with
    // its old path, r4 with no file, and r5, whose file is in place.
    b.Recordings.push_back(rec("r1", RecordingStatus::Done, "/alt/ort/verschoben.ts"));
    b.Recordings.push_back(rec("r2", RecordingStatus::Partial, "/alt/ort/weg.ts"));
    b.Recordings.push_back(rec("r3", RecordingStatus::Failed, "/alt/ort/auch-weg.ts"));
    b.Recordings.push_back(rec("r4", RecordingStatus::Scheduled, ""));
    b.Recordings.push_back(rec("r5", RecordingStatus::Done, (recordDir() / "da.ts").string()));
    b.Recordings.push_back(rec("r6", RecordingStatus::Done, "/alt/ort/nichts.ts"));

    ASSERT_EQ(upload(archiveOf(b, {{"tls-cert.pem", "neu-zert"},
                                   {"tls-key.pem", "neu-key"},
                                   {"profilbilder/u-j.jpg", "neu-bild"},
                                   {"profilbilder/u-admin.jpg", "ersetzt"}}))
                  .status,
              200);
    // Lower case and blanks around the name still identify the backup's administrator.
    auto a = apply("  jörg ", "joerg-pass-1");
    ASSERT_EQ(a.status, 200) << a.body;

    std::string text = readFile(dataDir() / "data.json");
    // The apply writes the state in the state-file format with two blanks per level, unlike the
    // JSON restore, which stores the uploaded bytes unchanged.
    EXPECT_TRUE(text.starts_with("{\n  \"settings\": {")) << "state-file format";
    Data now;
    ASSERT_TRUE(decode(text, now));
    EXPECT_EQ(now.Settings.ServerName, "Neu");
    std::vector<std::string> ids, files;
    for (const auto& r : now.Recordings) {
        ids.push_back(r.ID);
        files.push_back(r.File);
    }
    EXPECT_THAT(ids, ElementsAre("r1", "r3", "r4", "r5"));
    EXPECT_EQ(files[0], (recordDir() / "Filme/2025/verschoben.ts").string());
    EXPECT_EQ(files[1], "/alt/ort/auch-weg.ts");
    EXPECT_EQ(now.Users[0].UserID, "uid-joerg");
    EXPECT_THAT(now.Users[1].UserID, MatchesRegex(kUuid));
    EXPECT_FALSE(now.Devices[0].Pending);
    EXPECT_EQ(now.Devices[0].Token, std::string(64, 'a'));
    EXPECT_TRUE(now.PairRequests.empty());
    EXPECT_NE(text.find("\"pairRequests\": []"), std::string::npos);

    EXPECT_EQ(readFile(dataDir() / "tls-cert.pem"), "neu-zert");
    EXPECT_EQ(readFile(dataDir() / "tls-key.pem"), "neu-key");
    EXPECT_EQ(readFile(dataDir() / "profilbilder/u-j.jpg"), "neu-bild");
    EXPECT_EQ(readFile(dataDir() / "profilbilder/u-admin.jpg"), "ersetzt");
    // u-alt.jpg is not in the archive and stays, so pictures are only added or replaced, never
    // removed.
    EXPECT_EQ(readFile(dataDir() / "profilbilder/u-alt.jpg"), "bleibt");
    for (const char* f : {"data.json", "tls-cert.pem", "tls-key.pem", "profilbilder/u-j.jpg"})
        EXPECT_EQ(modeOf(dataDir() / f), 0600u) << f;
    // Staging entries whose names start with ".wiederherstellung" must be gone after the apply.
    for (const auto& e : fs::directory_iterator(dataDir()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".wiederherstellung")) << "staging removed";

    // Set up before: the daily backup and the pre-restore copy of the old state.
    int copies = 0;
    // The server was set up, so exactly one pre-restore copy of the old state (server name "Alt")
    // and today's daily backup exist.
    for (const auto& e : fs::directory_iterator(dataDir() / "Sicherungen")) {
        std::string name = e.path().filename().string();
        if (!name.starts_with("vor-wiederherstellung-")) continue;
        ++copies;
        Data old;
        ASSERT_TRUE(decode(readFile(e.path()), old));
        EXPECT_EQ(old.Settings.ServerName, "Alt");
    }
    EXPECT_EQ(copies, 1);
    EXPECT_TRUE(fs::exists(dataDir() / "Sicherungen" / backup::dailyName(Time::now())));

    EXPECT_TRUE(logged("admin hat eine Sicherung (.kvlbackup) wiederhergestellt · 2 Aufnahme(n) ohne Videodatei "
                       "entfernt – Server startet neu"));
    // The held upload is used up and the store is frozen, so a change after the apply never
    // reaches data.json.
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(st->frozen());
    st->Do([](Data& d) { d.Settings.ServerName = "danach"; });
    EXPECT_EQ(readFile(dataDir() / "data.json"), text);
    EXPECT_TRUE(restartRequested());
}

// A folder at data.json.tmp makes the state write fail. All guarded files, the freeze flag and the
// in-memory state stay as they were, the upload stays held for another try, no restart is pending
// and staging is removed.
TEST_F(RestoreTest, AFailedStateWriteChangesNoFile) {
    seedFiles();
    auto before = guarded();
    ASSERT_EQ(upload(archiveOf(otherState(), {{"tls-cert.pem", "neu"}, {"profilbilder/u-admin.jpg", "neu"}})).status,
              200);
    fs::create_directory(dataDir() / "data.json.tmp");  // the atomic write cannot make its file
    auto a = apply("Jörg", "joerg-pass-1");
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.error().starts_with("Konnte nicht gespeichert werden: ")) << a.error();
    EXPECT_EQ(guarded(), before);
    EXPECT_FALSE(st->frozen());
    EXPECT_FALSE(held.empty()) << "the upload stays for another try";
    EXPECT_FALSE(restart.pending());
    EXPECT_EQ(state().Settings.ServerName, "Alt");
    for (const auto& e : fs::directory_iterator(dataDir()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".wiederherstellung")) << "staging removed";
}

// ---- the wizard's restore path ----

class WizardRestoreTest : public BackupTest {
protected:
    // Starts on empty Data, a server that is not yet set up.
    WizardRestoreTest() { makeServer(Data{}); }
    void draft(std::string mode, int64_t step) {
        SetupDraft d;
        d.Mode = std::move(mode);
        d.Step = step;
        // Stores a wizard draft with the given mode and step, the state the wizard routes check.
        ASSERT_TRUE(setup::saveDraft(*adminArea, d));
    }
    Answer wizardApply(const std::string& user, const std::string& password) {
        return call("POST", "/api/setup/restore/apply",
                    encode(boost::json::value(boost::json::object{{"username", user}, {"password", password}})));
    }
    std::string archive() {
        return zipOf({{"data.json", backupJSON(otherState())}, {"tls-cert.pem", "zert"}, {"profilbilder/u-j.jpg", "bild"}});
    }
};

// Only a draft in mode "restore" at step 4 accepts an upload. The draft file is removed before
// each case, so cases do not carry over. The last case leaves a restore draft at step 4, so the
// final 400 comes from the archive check.
TEST_F(WizardRestoreTest, UploadOnlyAtTheRestoreStep) {
    struct Case {
        const char* name;
        std::string mode;
        int64_t step;
        int status;
    } cases[] = {
        {"no draft", "", 0, 403}, {"new path", "new", 4, 403}, {"step 3", "restore", 3, 403}, {"step 4", "restore", 4, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(dataDir() / kDraftFile, ec);
        if (c.step > 0) draft(c.mode, c.step);
        auto a = call("POST", "/api/setup/restore/upload", archive());
        EXPECT_EQ(a.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(a.error(), "Gerade nicht möglich");
        }
    }
    auto bad = call("POST", "/api/setup/restore/upload", "nix");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.error(), "Das ist keine .kvlbackup-Datei");
}

// Without a draft the answer is 403. With a draft but no upload, the answer asks for the upload
// again. An undecodable body counts as empty name and password and gets 403, not 400 as on the
// administrators' route.
TEST_F(WizardRestoreTest, ApplyChecksTheBackupsAdminAndRestores) {
    EXPECT_EQ(wizardApply("Jörg", "joerg-pass-1").status, 403) << "no restore draft";
    draft("restore", 4);
    EXPECT_EQ(wizardApply("Jörg", "joerg-pass-1").error(), "Bitte die Sicherung erneut hochladen");
    ASSERT_EQ(call("POST", "/api/setup/restore/upload", archive()).status, 200);
    auto wrong = wizardApply("Jörg", "falsch-123");
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.error(), "Benutzername oder Passwort falsch");
    // The wizard reads a body that does not decode as empty name and password.
    auto undecodable = call("POST", "/api/setup/restore/apply", "{");
    EXPECT_EQ(undecodable.status, 403);
    EXPECT_EQ(undecodable.error(), "Benutzername oder Passwort falsch");

    // After the apply, files come out with 0700 folders and 0600 files and the draft is gone. No
    // "Sicherungen" folder exists, since an unconfigured server makes no copies.
    auto a = wizardApply("jörg", "joerg-pass-1");
    ASSERT_EQ(a.status, 200) << a.body;
    Data now;
    ASSERT_TRUE(decode(readFile(dataDir() / "data.json"), now));
    EXPECT_EQ(now.Settings.ServerName, "Neu");
    EXPECT_EQ(readFile(dataDir() / "tls-cert.pem"), "zert");
    EXPECT_EQ(readFile(dataDir() / "profilbilder/u-j.jpg"), "bild");
    EXPECT_EQ(modeOf(dataDir() / "profilbilder"), 0700u);
    EXPECT_EQ(modeOf(dataDir() / "profilbilder/u-j.jpg"), 0600u);
    EXPECT_FALSE(fs::exists(dataDir() / kDraftFile));
    EXPECT_FALSE(fs::exists(dataDir() / "Sicherungen")) << "not set up: no copies";
    EXPECT_TRUE(logged("Einrichtung hat eine Sicherung (.kvlbackup) wiederhergestellt – Server startet neu"));
    EXPECT_TRUE(restartRequested());
}

// The wizard reset clears the held upload through the RestoreUploads interface, so an apply after
// a fresh draft asks for the upload again.
TEST_F(WizardRestoreTest, ResetEmptiesTheHeldUpload) {
    draft("restore", 4);
    ASSERT_EQ(call("POST", "/api/setup/restore/upload", archive()).status, 200);
    ASSERT_EQ(call("POST", "/api/setup/reset").status, 200);
    EXPECT_TRUE(held.empty());
    draft("restore", 4);
    EXPECT_EQ(wizardApply("Jörg", "joerg-pass-1").error(), "Bitte die Sicherung erneut hochladen");
}

}  // namespace
}  // namespace kvl::test
