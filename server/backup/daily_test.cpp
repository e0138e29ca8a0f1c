/*
 * Tests the daily backups and the JSON download and restore routes against a test server set up by
 * the BackupTest fixture. They cover the file names, the backup format and file modes, pruning to
 * the newest fourteen, and the choice of recovery copy when data.json is damaged. The route tests
 * check administrator-only access, the list of days, and the download headers. They also check
 * that a refused or failed restore leaves data.json, the store and the restart queue as they were.
 */
#include "backup/daily.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "backup/test_fixture.h"

namespace kvl::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Sorting makes the expected lists independent of directory order. A missing folder gives an empty
// list.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class DailyTest : public BackupTest {
protected:
    // Each test starts a server on localState, whose server name is "Alt", as the decode check
    // below shows.
    DailyTest() { makeServer(localState()); }
    fs::path folder() { return dataDir() / "Sicherungen"; }
    std::string today() { return backup::dailyName(Time::now()); }
};

// The expected names take the clock fields as the parsed time gives them, padded to four digits
// for the year and two for the rest. The pre-restore name joins hour, minute and second with no
// separator.
TEST(BackupNames, DatesAreLocalAndZeroPadded) {
    Time t = *Time::parse("2026-03-04T05:06:07+01:00");
    EXPECT_EQ(backup::dailyName(t), "data-2026-03-04.json");
    EXPECT_EQ(backup::preRestoreName(t), "vor-wiederherstellung-2026-03-04-050607.json");
    EXPECT_EQ(backup::exportName(t), "Kavolin-2026-03-04.kvlbackup");
}

// The written file must equal the backup encoding byte for byte. Its start shows one blank of
// indentation per level, and the file and folder modes are 0600 and 0700.
TEST_F(DailyTest, WritesTodaysBackupInBackupFormat) {
    ASSERT_TRUE(backupArea->daily.makeBackup());
    fs::path file = folder() / today();
    std::string text = readFile(file);
    EXPECT_EQ(text, encode(state(), JsonStyle::backup()));
    EXPECT_TRUE(text.starts_with("{\n \"settings\": {\n  \"setupDone\": true,")) << text.substr(0, 60);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_TRUE(logged("Datensicherung erstellt (" + today() + ")"));
    // Decodes like the state file.
    Data back;
    ASSERT_TRUE(decode(text, back));
    EXPECT_EQ(back.Settings.ServerName, "Alt");
}

// Fifteen old daily files plus today's make 16 names. Keeping 14 removes days 01 and 02. The
// pre-restore copy and notizen.txt do not match the daily pattern, so they survive.
TEST_F(DailyTest, KeepsTheNewestFourteenWhenANewDayIsWritten) {
    fs::create_directories(folder());
    std::vector<std::string> old;
    for (int day = 1; day <= 15; ++day) {
        old.push_back(fmt::format("data-2020-01-{:02}.json", day));
        writeFile(folder() / old.back(), "{}");
    }
    writeFile(folder() / "vor-wiederherstellung-2019-01-01-101010.json", "{}");
    writeFile(folder() / "notizen.txt", "x");
    ASSERT_TRUE(backupArea->daily.makeBackup());

    std::vector<std::string> want(old.begin() + 2, old.end());
    want.push_back(today());
    want.push_back("notizen.txt");
    want.push_back("vor-wiederherstellung-2019-01-01-101010.json");
    std::sort(want.begin(), want.end());
    EXPECT_THAT(namesIn(folder()), ElementsAreArray(want));
}

// With today's file already present, makeBackup answers false before pruning: all 16 old files and
// the hand-made one remain, 17 in all, and the hand-made content is untouched.
TEST_F(DailyTest, TodaysFileStopsTheRoundWithoutPruning) {
    fs::create_directories(folder());
    for (int day = 1; day <= 16; ++day) writeFile(folder() / fmt::format("data-2020-01-{:02}.json", day), "{}");
    writeFile(folder() / today(), "hand-made");
    EXPECT_FALSE(backupArea->daily.makeBackup());
    EXPECT_EQ(namesIn(folder()).size(), 17u);
    EXPECT_EQ(readFile(folder() / today()), "hand-made");
}

// Newest first, 03-04 is a folder and cannot be read, and 03-02 is cut-off JSON, so 03-01 wins.
// The newer vor-wiederherstellung file is never a candidate.
TEST_F(DailyTest, LatestBackupIsTheNewestReadableJSON) {
    fs::path statePath = dataDir() / "data.json";
    EXPECT_FALSE(backup::latestBackup(statePath)) << "no folder";
    fs::create_directories(folder());
    writeFile(folder() / "data-2025-02-28.json", R"({"settings":{"language":"fr"}})");
    writeFile(folder() / "data-2025-03-01.json", R"({"settings":{"language":"en"}})");
    writeFile(folder() / "data-2025-03-02.json", R"({"settings":)");
    writeFile(folder() / "vor-wiederherstellung-2025-03-03-101010.json", R"({"settings":{}})");
    fs::create_directory(folder() / "data-2025-03-04.json");  // unreadable as a file
    auto found = backup::latestBackup(statePath);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, folder() / "data-2025-03-01.json");
    EXPECT_EQ(found->bytes, R"({"settings":{"language":"en"}})");
}

// Store::open gets latestBackup as its recovery source. With data.json and the 03-02 copy both
// damaged, the store opens from 03-01, reads language "en" and logs that file's name.
TEST_F(DailyTest, DamagedStateFileOpensFromTheNewestDailyBackup) {
    fs::create_directories(folder());
    writeFile(folder() / "data-2025-03-01.json", "{\n \"settings\": {\n  \"language\": \"en\"\n }\n}");
    writeFile(folder() / "data-2025-03-02.json", "{kaputt");
    writeFile(dataDir() / "data.json", "{\"settings\":");
    resetLogForTest();
    auto opened = Store::open(dataDir(), backup::latestBackup);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)->Read([](const Data& d) { return d.Settings.Language; }), "en");
    EXPECT_TRUE(logged("data.json war beschädigt – Sicherung data-2025-03-01.json geladen"));
}

// An empty folder gives an empty list of days. Three daily files written out of order come back
// newest first, the pre-restore copy is left out, and the folder path is part of the answer.
TEST_F(DailyTest, ListAnswersDaysNewestFirstAndTheFolder) {
    auto empty = asAdmin("GET", "/api/backups");
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "{\"days\":[],\"folder\":\"" + folder().string() + "\"}\n");

    fs::create_directories(folder());
    for (const char* name : {"data-2025-03-01.json", "data-2025-03-03.json", "data-2025-03-02.json",
                             "vor-wiederherstellung-2025-03-04-101010.json"})
        writeFile(folder() / name, "{}");
    auto a = asAdmin("GET", "/api/backups");
    EXPECT_EQ(a.body, "{\"days\":[\"2025-03-03\",\"2025-03-02\",\"2025-03-01\"],\"folder\":\"" + folder().string() + "\"}\n");
}

// Each backup route answers 403 to a plain user's cookie and 401 to a request with no cookie.
TEST_F(DailyTest, RoutesAreForAdministratorsOnly) {
    for (auto [method, path] : std::vector<std::pair<const char*, const char*>>{
             {"GET", "/api/backups"}, {"GET", "/api/backup"}, {"POST", "/api/restore"},
             {"GET", "/api/backup/export"}, {"POST", "/api/backup/upload"}, {"POST", "/api/backup/apply"}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call(method, path, "{}", {{"Cookie", kUserCookie}}).status, 403);
        EXPECT_EQ(call(method, path, "{}").status, 401);
    }
}

// The attachment name carries today's local date, and the body is exactly what mustJSON encodes.
TEST_F(DailyTest, DownloadSendsTheStateAsAttachment) {
    auto a = asAdmin("GET", "/api/backup");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    auto p = Time::now().parts();
    EXPECT_EQ(a.header("Content-Disposition"),
              fmt::format("attachment; filename=\"Kavolin-Sicherung-{:04}-{:02}-{:02}.json\"", p.year, p.month, p.day));
    EXPECT_EQ(a.body, backup::mustJSON(*st));
    EXPECT_TRUE(logged("admin hat eine Sicherung heruntergeladen"));
}

// Every case gets the same 400 message. Afterwards data.json is unchanged and no backup folder
// exists, so the checks run before any pre-restore copy is made. The store is not frozen and no
// restart is pending.
TEST_F(DailyTest, RestoreRefusesWhatIsNoSetUpStateAndChangesNothing) {
    std::string before = readFile(dataDir() / "data.json");
    Data notDone = otherState();
    notDone.Settings.SetupDone = false;
    Data noUsers = otherState();
    noUsers.Users.clear();
    Data huge = otherState();
    // The key alone is kMaxStateRestoreBytes long, so the encoded body is longer than the route
    // reads and cannot arrive as whole JSON.
    huge.Settings.TMDBKey.assign(backup::kMaxStateRestoreBytes, 'k');
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"not JSON", "kaputt"},
        {"trailing text", backupJSON(otherState()) + " x"},
        {"setup not finished", backupJSON(notDone)},
        {"no users", backupJSON(noUsers)},
        {"cut at 50 MiB", backupJSON(huge)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = asAdmin("POST", "/api/restore", c.body);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.error(), "Das ist keine gültige Kavolin-Sicherung");
    }
    EXPECT_EQ(readFile(dataDir() / "data.json"), before);
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_FALSE(st->frozen());
    EXPECT_FALSE(restart.pending());
}

// The restore stores the uploaded bytes unchanged, not re-encoded, with mode 0600. The folder then
// holds today's daily backup and exactly one pre-restore copy, which holds the old key "vorher".
TEST_F(DailyTest, RestoreWritesTheBytesFreezesAndRestarts) {
    st->Do([](Data& d) { d.Settings.TMDBKey = "vorher"; });
    std::string body = backupJSON(otherState());
    auto a = asAdmin("POST", "/api/restore", body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    EXPECT_EQ(readFile(dataDir() / "data.json"), body);
    EXPECT_EQ(modeOf(dataDir() / "data.json"), 0600u);

    auto names = namesIn(folder());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], today());
    // A pre-restore name is the date followed by six time digits.
    EXPECT_THAT(names[1], ::testing::MatchesRegex(R"(vor-wiederherstellung-[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}\.json)"));
    Data copy;
    ASSERT_TRUE(decode(readFile(folder() / names[1]), copy));
    EXPECT_EQ(copy.Settings.TMDBKey, "vorher");

    // A change in the moment before the restart stays in memory only.
    st->Do([](Data& d) { d.Settings.ServerName = "danach"; });
    // The store is frozen after the restore, so a later change and flush leave data.json at the
    // restored bytes.
    st->flush();
    EXPECT_EQ(readFile(dataDir() / "data.json"), body);
    EXPECT_TRUE(logged("admin hat eine Sicherung wiederhergestellt – Server startet neu"));
    EXPECT_TRUE(restartRequested());
}

// A folder at data.json.tmp blocks the atomic write. The answer is 500, data.json, the freeze flag
// and the restart queue stay as they were, and the daily backup and pre-restore copy written
// before the failure remain.
TEST_F(DailyTest, RestoreWhoseStateWriteFailsAnswers500AndKeepsRunning) {
    std::string before = readFile(dataDir() / "data.json");
    fs::create_directory(dataDir() / "data.json.tmp");  // the atomic write cannot make its file
    auto a = asAdmin("POST", "/api/restore", backupJSON(otherState()));
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.error().starts_with("Konnte nicht gespeichert werden: ")) << a.error();
    EXPECT_EQ(readFile(dataDir() / "data.json"), before);
    EXPECT_FALSE(st->frozen());
    EXPECT_EQ(namesIn(folder()).size(), 2u) << "the pre-restore copy exists";
    EXPECT_FALSE(restart.pending());
}

}  // namespace
}  // namespace kvl::test
