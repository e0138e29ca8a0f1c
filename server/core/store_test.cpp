/*
 * Exercises the store and its helpers: the writer-first lock, opening with defaults, start-up
 * repairs and recovery from a damaged file, freezing, failed saves, the promises of the state
 * layer under concurrency, and the atomic file and random id helpers. StoreTest gives each case a
 * temporary folder with the event log opened in it, so log entries can be counted. Cases that need
 * several folders make their own TempDir. The concurrency cases use threads, a forked child killed
 * without warning, and a large seeded state so that saves overlap with changes.
 */
#include "store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "log.h"
#include "testsupport.h"

namespace kvl {
namespace {

namespace fs = std::filesystem;

// While a reader holds the lock and a writer waits, no new reader gets in:
// otherwise overlapping readers can keep a writer out for good.
TEST(WriterFirstMutex, AWaitingWriterKeepsNewReadersOut) {
    // The main thread holds a shared lock, so the writer thread blocks in lock() until the final
    // unlock_shared.
    WriterFirstMutex mu;
    mu.lock_shared();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        mu.lock();
        written = true;
        mu.unlock();
    });
    bool readerKeptOut = false;
    // Polls up to 500 times, 10 ms apart (about 5 s). A successful try only means the writer has
    // not started waiting yet, so the lock is released at once and the loop tries again.
    for (int i = 0; i < 500 && !readerKeptOut; ++i) {
        if (mu.try_lock_shared()) {
            mu.unlock_shared();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the writer may not wait yet
        } else {
            readerKeptOut = true;
        }
    }
    EXPECT_TRUE(readerKeptOut);
    // The writer cannot have finished while the main thread still holds its shared lock.
    EXPECT_FALSE(written);
    mu.unlock_shared();
    writer.join();
    EXPECT_TRUE(written);
    // Once the writer is gone, readers get in again.
    EXPECT_TRUE(mu.try_lock_shared());
    mu.unlock_shared();
}

// Readers that overlap without a gap (many clients listing the library) do
// not hold a change back: it goes in between them.
TEST(StoreLocks, ADoGetsThroughOverlappingReads) {
    // An empty path skips every save, so only the locking is measured.
    Store st("");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // Four readers each hold the lock for 2 ms and re-enter at once, so the shared lock is almost
    // never free.
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) st.Read([](const Data&) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
        });
    std::atomic<bool> done{false};
    std::thread writer([&] {
        st.Do([](Data& d) { d.Settings.ServerName = "nach dem Lesen"; });
        done = true;
    });
    // Generous: a change that cannot get in at all never comes through.
    for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done) << "the change waited 20 s behind overlapping reads";
    stop = true;
    for (auto& t : readers) t.join();
    writer.join();
    EXPECT_EQ(st.Read([](const Data& d) { return d.Settings.ServerName; }), "nach dem Lesen");
}
using ::testing::MatchesRegex;

// Matches a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

class StoreTest : public ::testing::Test {
protected:
    // Store::open may log, so the log is opened in the test folder first.
    void SetUp() override {
        resetLogForTest();
        openLog(dir.path());
    }
    void TearDown() override { resetLogForTest(); }

    fs::path file() const { return dir / "data.json"; }

    // On failure the error text is recorded as a test failure and null is returned.
    std::unique_ptr<Store> open() {
        auto s = Store::open(dir.path());
        EXPECT_TRUE(s) << s.error();
        return s ? std::move(*s) : nullptr;
    }

    // Counts entries that contain the text, not the number of times it occurs.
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
    // A nested path shows that open creates the missing intermediate folders.
    auto s = Store::open(dir / "nested/data");
    ASSERT_TRUE(s) << s.error();
    auto& store = **s;
    store.Read([](const Data& d) {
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
    // The file must equal the encoding of the repaired defaults plus the one change, with no
    // trailing newline, mode 0600 and no temporary file left behind.
    EXPECT_EQ(text, encode(want, JsonStyle::file()));
    EXPECT_FALSE(text.ends_with('\n'));
    struct stat st {};
    ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir / "nested/data/data.json.tmp"));
}

TEST_F(StoreTest, StartRepairs) {
    // Each case wraps a settings object into a state file and gives the MaxParallel and paddings
    // expected after the repairs.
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
        (*s)->Read([&](const Data& data) {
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
        given = s->Read([](const Data& d) { return d.Users[0].UserID; });
        EXPECT_THAT(given, MatchesRegex(kUuid));
        EXPECT_EQ(s->Read([](const Data& d) { return d.Users[1].UserID; }), "keep");
        // The repaired UUID is only in memory; the empty Do below saves it, and reopening returns
        // the same value, so it was written and not generated again.
        EXPECT_EQ(test::readFile(file()), original);  // repairs wait for the first change
        s->Do([](Data&) {});
    }
    auto again = open();
    EXPECT_EQ(again->Read([](const Data& d) { return d.Users[0].UserID; }), given);
}

TEST(RandomIds, Format) {
    // randHex(n) yields 2n hex digits: 8 gives 16 and 32 gives 64.
    EXPECT_THAT(randHex(8), MatchesRegex("[0-9a-f]{16}"));
    EXPECT_THAT(randHex(32), MatchesRegex("[0-9a-f]{64}"));
    EXPECT_NE(randHex(12), randHex(12));
    EXPECT_THAT(uuidV4(), MatchesRegex(kUuid));
    EXPECT_NE(uuidV4(), uuidV4());
}

// The recovery source stands in for the daily backups: the store asks it
// with the state file's path and decodes what it answers.
TEST_F(StoreTest, DamagedFileRecoversFromTheSourcesCopy) {
    // Three inputs that fail to decode: broken syntax, a field of the wrong type, and an empty
    // file.
    for (const char* damaged : {"{not json", R"({"settings":{"maxParallel":"zwei"}})", ""}) {
        SCOPED_TRACE(damaged);
        test::TempDir d;
        resetLogForTest();
        test::writeFile(d / "data.json", damaged);
        fs::path asked;
        // The source records the path it is asked for and answers a copy whose path need not
        // exist, since only its file name reaches the log.
        auto s = Store::open(d.path(), [&](const fs::path& statePath) {
            asked = statePath;
            return std::optional<RecoveryCopy>(RecoveryCopy{
                "{\n \"settings\": {\n  \"language\": \"en\"\n },\n \"users\": [{\"id\": \"u1\"}]\n}",
                d / "Sicherungen/data-2025-03-01.json"});
        });
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(asked, d / "data.json");
        (*s)->Read([](const Data& data) {
            EXPECT_EQ(data.Settings.Language, "en");
            // MaxParallel 1 and a generated UUID show the repairs also apply to a recovered copy.
            EXPECT_EQ(data.Settings.MaxParallel, 1);
            ASSERT_EQ(data.Users.size(), 1u);
            EXPECT_THAT(data.Users[0].UserID, MatchesRegex(kUuid));
        });
        // The damaged file is renamed, not copied, so exactly one file with the damaged-file
        // suffix holds the old bytes, and the log has only the recovery entry.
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

TEST_F(StoreTest, DamagedFileWithoutUsableCopyFails) {
    // Three ways recovery can fail. "[1,2]" is valid JSON, but it does not decode as a state.
    struct Case {
        const char* name;
        RecoverySource source;
    } cases[] = {
        {"no source", {}},
        {"no copy", [](const fs::path&) { return std::optional<RecoveryCopy>(); }},
        {"a copy that is no state",
         [](const fs::path& p) { return std::optional<RecoveryCopy>(RecoveryCopy{"[1,2]", p.parent_path() / "x"}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir d;
        test::writeFile(d / "data.json", "{kaputt");
        auto s = Store::open(d.path(), c.source);
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().find("data.json"), std::string::npos) << s.error();
        // The rename happens only after a copy decodes, so each failure leaves the damaged file in
        // place.
        EXPECT_EQ(test::readFile(d / "data.json"), "{kaputt");
    }
}

TEST_F(StoreTest, UnreadableStateFileFailsInsteadOfStartingEmpty) {
    // A folder in place of the file gives a read error other than no-such-file, so open must fail
    // and rename nothing.
    fs::create_directory(file());  // reading a folder fails like a file without permission
    auto s = Store::open(dir.path());
    ASSERT_FALSE(s);
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_TRUE(namesWithPrefix("data.json.beschaedigt").empty());
}

TEST_F(StoreTest, DataFolderThatCannotBeCreatedFails) {
    // A plain file named "blocked" makes creating a folder beneath it fail.
    test::writeFile(dir / "blocked", "");
    EXPECT_FALSE(Store::open(dir / "blocked/sub"));
}

TEST_F(StoreTest, FrozenStoreLeavesFileUnchanged) {
    auto s = open();
    s->Do([](Data& d) { d.Settings.Language = "de"; });
    std::string before = test::readFile(file());
    s->freeze();
    EXPECT_TRUE(s->frozen());
    // After freeze a Do still changes memory and returns, but the file keeps its content.
    s->Do([](Data& d) { d.Settings.Language = "en"; });
    EXPECT_EQ(test::readFile(file()), before);
    EXPECT_EQ(s->Read([](const Data& d) { return d.Settings.Language; }), "en");
}

TEST_F(StoreTest, WriteAndFreezeOnlyFreezesOnSuccess) {
    auto s = open();
    // A false answer leaves the store unfrozen; only a true answer freezes it, and then the later
    // Do cannot overwrite the restored file.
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

    // A folder at the temporary path makes each write fail while the old file stays intact.
    fs::create_directory(dir / "data.json.tmp");
    s->Do([](Data& d) { d.Settings.Language = "en"; });
    s->Do([](Data& d) { d.Settings.Language = "fr"; });
    EXPECT_EQ(test::readFile(file()), before);
    // Two failing saves in a row log only once.
    EXPECT_EQ(logged("Speichern fehlgeschlagen: "), 1u);

    fs::remove(dir / "data.json.tmp");
    // This successful save ends the streak, so the next failure logs again and the count reaches
    // 2.
    s->Do([](Data& d) { d.Settings.Language = "it"; });
    EXPECT_NE(test::readFile(file()).find(R"("language": "it")"), std::string::npos);

    fs::create_directory(dir / "data.json.tmp");
    s->Do([](Data&) {});
    EXPECT_EQ(logged("Speichern fehlgeschlagen: "), 2u);
}

// The promises of the state layer under concurrency, each with the fault it
// would show.

// A big enough state that a save takes a while.
void seedRecordings(Store& s, int n) {
    // A single Do for all n recordings, so seeding costs one save.
    s.Do([&](Data& d) {
        for (int i = 0; i < n; ++i) {
            Recording r;
            r.ID = fmt::format("r{:05}", i);
            r.Title = fmt::format("Sendung {} – mit einem längeren Titel für die Datei", i);
            r.Description = std::string(200, 'x');
            r.File = fmt::format("/aufnahmen/sendung-{}.ts", i);
            d.Recordings.push_back(r);
        }
    });
}

TEST_F(StoreTest, ADoThatReturnedIsOnDiskWhenTheProcessIsKilledRightAfter) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, each Do returns before a byte goes down the pipe. _exit ends the child without
    // running the parent's test machinery, and codes 2 and 3 tell open and pipe failures apart.
    if (pid == 0) {
        ::close(fds[0]);
        auto s = Store::open(dir.path());
        if (!s) ::_exit(2);
        for (int i = 1;; ++i) {
            (*s)->Do([&](Data& d) { d.Settings.ServerName = std::to_string(i); });
            char c = 'x';
            if (::write(fds[1], &c, 1) != 1) ::_exit(3);
        }
    }
    ::close(fds[1]);
    // Killed right after its seventh Do returned, without any orderly stop.
    char c;
    // After 7 bytes, at least the seventh Do had returned. The child may run further before the
    // kill, hence the at-least check below.
    for (int n = 0; n < 7; ++n) ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    auto s = open();
    std::string name = s->Read([](const Data& d) { return d.Settings.ServerName; });
    EXPECT_GE(std::atoi(name.c_str()), 7) << name;
}

TEST_F(StoreTest, ConcurrentDosAllLandAndTheFileIsAlwaysWhole) {
    auto s = open();
    seedRecordings(*s, 2000);
    std::atomic<bool> done{false};
    std::atomic<int> parsed{0}, broken{0};
    // Rereads the file constantly; any decode failure would mean a reader saw a half-written file.
    // Read errors are skipped.
    std::thread parser([&] {
        while (!done) {
            auto text = readFile(file());
            if (!text) continue;
            Data d;
            if (decode(*text, d)) ++parsed;
            else ++broken;
        }
    });
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                s->Do([&](Data& d) { d.Progress[fmt::format("u:{}", t)][fmt::format("r{}", i)].Pos = i; });
        });
    }
    for (auto& w : writers) w.join();
    done = true;
    parser.join();
    EXPECT_EQ(broken, 0);
    EXPECT_GT(parsed, 0);
    Data onDisk;
    ASSERT_TRUE(decode(test::readFile(file()), onDisk));
    ASSERT_EQ(onDisk.Progress.size(), size_t(kThreads));
    for (const auto& [viewer, positions] : onDisk.Progress) EXPECT_EQ(positions.size(), size_t(kEach)) << viewer;
}

TEST_F(StoreTest, ChangesMadeWhileLookingReachTheFileAtFlush) {
    auto s = open();
    s->Do([](Data& d) {
        d.Users.push_back(User{.ID = "u1", .Name = "anna"});
        d.Recordings.push_back(Recording{.ID = "r1"});
    });
    std::string before = test::readFile(file());
    Time seen = Time::fromUnix(1700000000);
    // Seen and Touch bump the version without saving, so the file stays as it was until flush.
    s->Seen([&](SeenState& st) { st.Users[0].LastSeen = seen; });
    s->Touch([](Data& d) { d.Recordings[0].Error = "markiert"; });
    EXPECT_EQ(test::readFile(file()), before);  // neither waits for the disk

    s->flush();
    auto again = open();
    again->Read([&](const Data& d) {
        EXPECT_EQ(d.Users[0].LastSeen, seen);
        EXPECT_EQ(d.Recordings[0].Error, "markiert");
    });
    std::string flushed = test::readFile(file());
    // After the first flush, written_ already covers the version, so commit returns without
    // writing.
    s->flush();  // nothing new: no write
    EXPECT_EQ(test::readFile(file()), flushed);
}

// A fresh store is at version 0 with nothing written, so flush returns at once and creates no
// file.
TEST_F(StoreTest, AFreshStoreWritesNothingAtFlush) {
    auto s = open();
    s->flush();
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(StoreTest, FrozenStoreWritesNothingAlsoWithWritesInFlight) {
    auto s = open();
    seedRecordings(*s, 2000);
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    // Four writers keep saves in flight while writeAndFreeze waits for the current one through
    // fileMu_.
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; !done; ++i) s->Do([&](Data& d) { d.Settings.ServerName = fmt::format("{}-{}", t, i); });
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string restored = R"({"settings":{"language":"restored"}})";
    ASSERT_TRUE(s->writeAndFreeze([&](Data&) { return writeFileAtomic(file(), restored).has_value(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = true;
    for (auto& w : writers) w.join();
    // Saves after the freeze, including this flush, write nothing, so the restored text stays and
    // no temporary file is left.
    s->flush();
    EXPECT_EQ(test::readFile(file()), restored);
    EXPECT_FALSE(fs::exists(dir / "data.json.tmp"));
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
        // 3 << 20 is 3,145,728 bytes; dropping the file without commit must remove the temporary
        // file and keep the old content.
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
    // A second commit on the same file fails.
    EXPECT_FALSE(f->commit());
}

TEST(ReadFile, MissingIsNoSuchFile) {
    test::TempDir d;
    auto r = readFile(d / "nope");
    ASSERT_FALSE(r);
    // Store::open relies on this error code to treat a missing file as a fresh state.
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
    test::writeFile(d / "f", std::string(200000, 'x'));
    EXPECT_EQ(readFile(d / "f")->size(), 200000u);
}

}  // namespace
}  // namespace kvl
