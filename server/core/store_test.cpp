#include "store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "log.h"
#include "testsupport.h"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLogForTest();
        openLog(dir.path());
    }
    void TearDown() override { resetLogForTest(); }

    fs::path file() const { return dir / "data.json"; }

    std::unique_ptr<Store> open() {
        auto s = Store::open(dir.path());
        EXPECT_TRUE(s) << s.error();
        return s ? std::move(*s) : nullptr;
    }

    size_t logged(std::string_view text) {
        size_t n = 0;
        for (const auto& e : logEntries()) n += e.Msg.find(text) != std::string::npos;
        return n;
    }

    std::vector<std::string> namesWithPrefix(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
        return out;
    }

    test::TempDir dir;
};

TEST_F(StoreTest, FreshFolderHasDefaultsAndNoFileUntilFirstChange) {
    auto s = Store::open(dir / "nested/data");
    ASSERT_TRUE(s) << s.error();
    auto& store = **s;
    store.Read([](Data& d) {
        EXPECT_EQ(d.Settings.MaxParallel, 1);
        EXPECT_EQ(d.Settings.PadBefore, 120);
        EXPECT_EQ(d.Settings.PadAfter, 600);
    });
    EXPECT_TRUE(fs::is_directory(dir / "nested/data"));
    EXPECT_FALSE(fs::exists(store.path()));

    store.Do([](Data& d) { d.Settings.Language = "de"; });
    std::string text = test::readFile(store.path());
    Data want;
    repairData(want);
    want.Settings.Language = "de";
    EXPECT_EQ(text, encode(want, JsonStyle::file()));
    EXPECT_FALSE(text.ends_with('\n'));
    struct stat st {};
    ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir / "nested/data/data.json.tmp"));
}

TEST_F(StoreTest, StartRepairs) {
    struct Case {
        const char* settings;
        int64_t maxParallel, padBefore, padAfter;
    } cases[] = {
        {R"({})", 1, 120, 600},
        {R"({"padBefore":0,"padAfter":0,"padSet":true})", 1, 0, 0},
        {R"({"padBefore":30,"padAfter":0})", 1, 30, 0},
        {R"({"padBefore":0,"padAfter":45})", 1, 0, 45},
        {R"({"maxParallel":4})", 4, 120, 600},
    };
    for (const auto& c : cases) {
        test::TempDir d;
        test::writeFile(d / "data.json", std::string(R"({"settings":)") + c.settings + "}");
        auto s = Store::open(d.path());
        ASSERT_TRUE(s) << s.error();
        (*s)->Read([&](Data& data) {
            EXPECT_EQ(data.Settings.MaxParallel, c.maxParallel) << c.settings;
            EXPECT_EQ(data.Settings.PadBefore, c.padBefore) << c.settings;
            EXPECT_EQ(data.Settings.PadAfter, c.padAfter) << c.settings;
        });
    }
}

TEST_F(StoreTest, UserWithoutUuidGetsOneThatStays) {
    const std::string original = R"({"users":[{"id":"a","name":"x"},{"id":"b","user_id":"keep"}]})";
    test::writeFile(file(), original);
    std::string given;
    {
        auto s = open();
        given = s->Read([](Data& d) { return d.Users[0].UserID; });
        EXPECT_THAT(given, MatchesRegex(kUuid));
        EXPECT_EQ(s->Read([](Data& d) { return d.Users[1].UserID; }), "keep");
        EXPECT_EQ(test::readFile(file()), original);  // repairs wait for the first change
        s->Do([](Data&) {});
    }
    auto again = open();
    EXPECT_EQ(again->Read([](Data& d) { return d.Users[0].UserID; }), given);
}

TEST(RandomIds, Format) {
    EXPECT_THAT(randHex(8), MatchesRegex("[0-9a-f]{16}"));
    EXPECT_THAT(randHex(32), MatchesRegex("[0-9a-f]{64}"));
    EXPECT_NE(randHex(12), randHex(12));
    EXPECT_THAT(uuidV4(), MatchesRegex(kUuid));
    EXPECT_NE(uuidV4(), uuidV4());
}

TEST_F(StoreTest, DamagedFileRecoversFromNewestValidBackup) {
    for (const char* damaged : {"{not json", R"({"settings":{"maxParallel":"zwei"}})", ""}) {
        SCOPED_TRACE(damaged);
        test::TempDir d;
        resetLogForTest();
        test::writeFile(d / "data.json", damaged);
        fs::create_directory(d / "Sicherungen");
        test::writeFile(d / "Sicherungen/data-2025-02-28.json", R"({"settings":{"language":"fr"}})");
        test::writeFile(d / "Sicherungen/data-2025-03-01.json",
                        "{\n \"settings\": {\n  \"language\": \"en\"\n },\n \"users\": [{\"id\": \"u1\"}]\n}");
        test::writeFile(d / "Sicherungen/data-2025-03-02.json", R"({"settings":)");
        test::writeFile(d / "Sicherungen/vor-wiederherstellung-2025-03-03-101010.json", R"({"settings":{}})");

        auto s = Store::open(d.path());
        ASSERT_TRUE(s) << s.error();
        (*s)->Read([](Data& data) {
            EXPECT_EQ(data.Settings.Language, "en");
            EXPECT_EQ(data.Settings.MaxParallel, 1);
            ASSERT_EQ(data.Users.size(), 1u);
            EXPECT_THAT(data.Users[0].UserID, MatchesRegex(kUuid));
        });
        EXPECT_FALSE(fs::exists(d / "data.json"));
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(d.path()))
            if (e.path().filename().string().starts_with("data.json.")) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_THAT(kept[0].filename().string(), MatchesRegex(R"(data\.json\.beschaedigt-[0-9]{8}-[0-9]{6})"));
        EXPECT_EQ(test::readFile(kept[0]), damaged);
        auto entries = logEntries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].Msg, "data.json war beschädigt – Sicherung data-2025-03-01.json geladen");
    }
}

TEST_F(StoreTest, DamagedFileWithoutUsableBackupFails) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> backups;
    } cases[] = {
        {"no backup folder", {}},
        {"only broken backups", {{"data-2025-03-01.json", "{"}, {"data-2025-03-02.json", ""}}},
        {"valid JSON that is no state", {{"data-2025-03-01.json", R"([1,2])"}}},
        {"not a daily backup", {{"vor-wiederherstellung-2025-03-01-101010.json", "{}"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir d;
        test::writeFile(d / "data.json", "{kaputt");
        if (!c.backups.empty()) fs::create_directory(d / "Sicherungen");
        for (const auto& [name, text] : c.backups) test::writeFile(d / "Sicherungen" / name, text);
        auto s = Store::open(d.path());
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().find("data.json"), std::string::npos) << s.error();
        EXPECT_EQ(test::readFile(d / "data.json"), "{kaputt");
    }
}

TEST_F(StoreTest, UnreadableStateFileFailsInsteadOfStartingEmpty) {
    fs::create_directory(file());  // reading a folder fails like a file without permission
    auto s = Store::open(dir.path());
    ASSERT_FALSE(s);
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_TRUE(namesWithPrefix("data.json.beschaedigt").empty());
}

TEST_F(StoreTest, DataFolderThatCannotBeCreatedFails) {
    test::writeFile(dir / "blocked", "");
    EXPECT_FALSE(Store::open(dir / "blocked/sub"));
}

TEST_F(StoreTest, FrozenStoreLeavesFileUnchanged) {
    auto s = open();
    s->Do([](Data& d) { d.Settings.Language = "de"; });
    std::string before = test::readFile(file());
    s->freeze();
    EXPECT_TRUE(s->frozen());
    s->Do([](Data& d) { d.Settings.Language = "en"; });
    EXPECT_EQ(test::readFile(file()), before);
    EXPECT_EQ(s->Read([](Data& d) { return d.Settings.Language; }), "en");
}

TEST_F(StoreTest, WriteAndFreezeOnlyFreezesOnSuccess) {
    auto s = open();
    EXPECT_FALSE(s->writeAndFreeze([](Data&) { return false; }));
    EXPECT_FALSE(s->frozen());
    EXPECT_TRUE(s->writeAndFreeze([&](Data&) { return writeFileAtomic(file(), R"({"settings":{}})").has_value(); }));
    EXPECT_TRUE(s->frozen());
    s->Do([](Data& d) { d.Settings.Language = "en"; });
    EXPECT_EQ(test::readFile(file()), R"({"settings":{}})");
}

TEST_F(StoreTest, FailedTemporaryWriteKeepsOldFileAndLogsOncePerStreak) {
    auto s = open();
    s->Do([](Data& d) { d.Settings.Language = "de"; });
    std::string before = test::readFile(file());

    fs::create_directory(dir / "data.json.tmp");
    s->Do([](Data& d) { d.Settings.Language = "en"; });
    s->Do([](Data& d) { d.Settings.Language = "fr"; });
    EXPECT_EQ(test::readFile(file()), before);
    EXPECT_EQ(logged("Speichern fehlgeschlagen: "), 1u);

    fs::remove(dir / "data.json.tmp");
    s->Do([](Data& d) { d.Settings.Language = "it"; });
    EXPECT_NE(test::readFile(file()).find(R"("language": "it")"), std::string::npos);

    fs::create_directory(dir / "data.json.tmp");
    s->Do([](Data&) {});
    EXPECT_EQ(logged("Speichern fehlgeschlagen: "), 2u);
}

TEST(WriteFileAtomic, ReplacesWithModeAndReportsFailure) {
    test::TempDir d;
    test::writeFile(d / "f", "alt");
    ::chmod((d / "f").c_str(), 0644);
    ASSERT_TRUE(writeFileAtomic(d / "f", "neu", 0600));
    EXPECT_EQ(test::readFile(d / "f"), "neu");
    struct stat st {};
    ASSERT_EQ(::stat((d / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(writeFileAtomic(d / "missing/f", "x"));
}

TEST(AtomicFile, UncommittedLeavesOldFile) {
    test::TempDir d;
    test::writeFile(d / "f", "alt");
    {
        auto f = AtomicFile::create(d / "f");
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write(std::string(3 << 20, 'x')));
        EXPECT_TRUE(fs::exists(d / "f.tmp"));
    }
    EXPECT_FALSE(fs::exists(d / "f.tmp"));
    EXPECT_EQ(test::readFile(d / "f"), "alt");

    auto f = AtomicFile::create(d / "f");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("ne"));
    ASSERT_TRUE(f->write("u"));
    ASSERT_TRUE(f->commit());
    EXPECT_EQ(test::readFile(d / "f"), "neu");
    EXPECT_FALSE(f->commit());
}

TEST(ReadFile, MissingIsNoSuchFile) {
    test::TempDir d;
    auto r = readFile(d / "nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
    test::writeFile(d / "f", std::string(200000, 'x'));
    EXPECT_EQ(readFile(d / "f")->size(), 200000u);
}

}  // namespace
}  // namespace kvl
