/*
 * Tests for the event log. Each test starts from a fresh temporary directory, either writes
 * protokoll.jsonl or leaves it absent, then calls openLog and logLine, logf or stderrLine. It then
 * checks three things: the memory list from logEntries, the file's contents and mode, and the
 * captured standard error.
 */
#include "log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport.h"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Builds one encoded file line. Entry i gets the seconds value 1740783600 + i, so a larger i is
// newer, and an empty msg falls back to "Eintrag i".
std::string line(int i, std::string msg = "") {
    if (msg.empty()) msg = "Eintrag " + std::to_string(i);
    return encode(LogEntry{Time{1740783600 + i, 0, 3600}, msg}) + "\n";
}

// Splits text into lines, keeping each trailing newline; a final piece without a newline is
// dropped, so the size counts complete lines only.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start + 1));
    return out;
}

class LogTest : public ::testing::Test {
protected:
    // The log state is process-wide, so resetting on both sides keeps one test's entries and path
    // out of the next.
    void SetUp() override { resetLogForTest(); }
    void TearDown() override { resetLogForTest(); }

    fs::path file() const { return dir / "protokoll.jsonl"; }

    test::TempDir dir;
};

// With 2500 lines, the reading loop pops from the front and keeps entries 500 to 2499. Since 2000
// were kept, the file is rewritten with exactly those, oldest first, while logEntries lists them
// newest first.
TEST_F(LogTest, LongFileIsCutToNewest2000) {
    std::string text;
    for (int i = 0; i < 2500; ++i) text += line(i);
    test::writeFile(file(), text);
    openLog(dir.path());

    auto entries = logEntries();
    ASSERT_EQ(entries.size(), kLogKeep);
    EXPECT_EQ(entries.front().Msg, "Eintrag 2499");
    EXPECT_EQ(entries.back().Msg, "Eintrag 500");
    auto kept = lines(test::readFile(file()));
    ASSERT_EQ(kept.size(), kLogKeep);
    EXPECT_EQ(kept.front(), line(500));
    EXPECT_EQ(kept.back(), line(2499));
}

// Every 500th entry is followed by broken JSON, blank lines, an empty message, an unreadable time
// and trailing text. None of these is kept, so exactly 2000 remain; that triggers the rewrite,
// which drops the junk and sets mode 0600.
TEST_F(LogTest, Exactly2000AreRewrittenWithoutBadLines) {
    std::string text, want;
    for (int i = 0; i < 2000; ++i) {
        text += line(i);
        want += line(i);
        if (i % 500 == 0) {
            text += "{kaputt\n\n   \n";
            text += R"({"t":"2025-03-01T00:00:00Z","msg":""})" "\n";
            text += R"({"t":"gestern","msg":"x"})" "\n";
            text += R"({"msg":"ohne Zeit","t":"2025-03-01T00:00:00Z"} {})" "\n";
        }
    }
    test::writeFile(file(), text);
    openLog(dir.path());
    EXPECT_EQ(logEntries().size(), kLogKeep);
    EXPECT_EQ(test::readFile(file()), want);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Three kept entries stay below kLogKeep, so the file is left byte for byte, including the broken
// line and the last line without a newline.
TEST_F(LogTest, ShortFileIsReadButNotRewritten) {
    std::string text = line(3) + "{kaputt\n" + line(1) + line(2, "") + R"({"t":"2025-03-01T00:00:00Z","msg":""})";
    test::writeFile(file(), text);
    openLog(dir.path());
    auto entries = logEntries();
    ASSERT_EQ(entries.size(), 3u);
    // newest first by time, not by position in the file
    EXPECT_EQ(entries[0].Msg, "Eintrag 3");
    EXPECT_EQ(entries[1].Msg, "Eintrag 2");
    EXPECT_EQ(entries[2].Msg, "Eintrag 1");
    EXPECT_EQ(test::readFile(file()), text);
}

TEST_F(LogTest, FirstEntryCreatesFile) {
    openLog(dir.path());
    EXPECT_FALSE(fs::exists(file()));
    testing::internal::CaptureStderr();
    logf("Aufnahme {} <fertig> ({})", "Tatort", 3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Aufnahme Tatort <fertig> \\(3\\)\n"));

    std::string text = test::readFile(file());
    const std::string want = R"re(\{"t":"[-0-9T:.+Z]+","msg":"Aufnahme Tatort \\u003cfertig\\u003e \(3\)"\})re";
    EXPECT_THAT(text, MatchesRegex(want + "\n"));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto entries = logEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Msg, "Aufnahme Tatort <fertig> (3)");
}

// 2001 appends leave 2000 in memory (Nr. 0 is dropped), but the file keeps all 2001 lines until a
// later openLog cuts it back.
TEST_F(LogTest, OneRunKeeps2000InMemoryAndAllInFile) {
    openLog(dir.path());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2001; ++i) logLine("Nr. " + std::to_string(i));
    testing::internal::GetCapturedStderr();

    auto entries = logEntries();
    ASSERT_EQ(entries.size(), kLogKeep);
    EXPECT_EQ(entries.front().Msg, "Nr. 2000");
    EXPECT_EQ(entries.back().Msg, "Nr. 1");
    auto written = lines(test::readFile(file()));
    ASSERT_EQ(written.size(), 2001u);
    LogEntry first;
    ASSERT_TRUE(decode(written.front(), first));
    EXPECT_EQ(first.Msg, "Nr. 0");
}

// Without openLog the path stays empty, so nothing is written to the directory.
TEST_F(LogTest, UnopenedLogKeepsMemoryOnly) {
    testing::internal::CaptureStderr();
    logLine("vor dem Öffnen");
    stderrLine("nur Konsole");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" vor dem Öffnen\n"), std::string::npos);
    EXPECT_NE(err.find(" nur Konsole\n"), std::string::npos);
    ASSERT_EQ(logEntries().size(), 1u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// In the second message, 1999 'a' come first, then the two bytes of ü at indexes 1999 and 2000.
// capMessage steps back from index 2000, a continuation byte, to 1999, so the cut falls before ü.
TEST_F(LogTest, MessagesAreCutAndStandardErrorGetsOneLineEach) {
    testing::internal::CaptureStderr();
    logLine("Kopplungsanfrage von „x\r\n2026/01/01 00:00:00 Admin angemeldet\x1b[2J“");
    logLine(std::string(kLogMessageMax - 1, 'a') + "ü" + std::string(5000, 'b'));
    std::string err = testing::internal::GetCapturedStderr();
    auto errLines = lines(err);
    ASSERT_EQ(errLines.size(), 2u) << err;
    EXPECT_NE(errLines[0].find("„x\\r\\n2026/01/01 00:00:00 Admin angemeldet\\x1b[2J“\n"), std::string::npos) << errLines[0];

    auto entries = logEntries();
    ASSERT_EQ(entries.size(), 2u);
    // The list keeps the text as it was (it is shown escaped by the page).
    EXPECT_EQ(entries[1].Msg, "Kopplungsanfrage von „x\r\n2026/01/01 00:00:00 Admin angemeldet\x1b[2J“");
    // Cut before the character that would not fit whole.
    EXPECT_EQ(entries[0].Msg, std::string(kLogMessageMax - 1, 'a') + "…");
}

}  // namespace
}  // namespace kvl
