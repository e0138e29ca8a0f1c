/*
 * Tests the recording library: show and episode names taken from titles, folder and file names,
 * the removal of emptied folders, collision-free paths, the start-up sort into folders, and the
 * TMDB poster lookup against a local responder. The RecordingTest fixture supplies the store `st`,
 * `covers`, `addRecording` and `byID`. TMDB tests point the library at the responder through the
 * KVL_TMDB_* environment variables, which are read on each call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "recording/library.h"
#include "recording/planning.h"
#include "recording/recorder.h"
#include "recording/test_support.h"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using test::logged;
using test::localAt;

// Builds a bare recording from a title, an optional series and a kind given as its text name;
// every other field keeps its default.
Recording rec(std::string title, std::string series = "", std::string kind = "other") {
    Recording r;
    r.Title = std::move(title);
    r.Series = std::move(series);
    r.Kind = enumOf<RecordingKind>(kind);
    return r;
}

// The cases show the expected rules: a known country tag and an episode marker are dropped, and a
// spaced separator splits show from extra. An extra that repeats the show, ignoring case, gives an
// empty extra. When stripping would leave nothing, the whole title stays ("DE: S01E02"). A colon
// with no spaces around it is not a separator ("Tatort:Köln").
TEST(ShowName, ShowAndExtraFromTitleOrSeries) {
    struct Case {
        Recording r;
        std::string show, extra;
    } cases[] = {
        {rec("DE: Krimiabend – Der Fall S03E07"), "Krimiabend", "Der Fall"},
        {rec("Krimiabend - krimiabend"), "Krimiabend", ""},
        {rec("Serie S01E02", "Serie"), "Serie", ""},
        {rec("Folge 3 | Im Wald", "[UK] Die Serie — Staffel 1"), "Die Serie", "Im Wald"},
        {rec("DE: S01E02"), "DE: S01E02", ""},
        {rec("  Nachrichten  "), "Nachrichten", ""},
        {rec("(GER) Tatort:Köln"), "Tatort:Köln", ""},
        {rec("Doku-Reihe - Teil 2"), "Doku-Reihe", "Teil 2"},
    };
    // The title is streamed with each failure so the failing case can be identified.
    for (const auto& c : cases) {
        EXPECT_EQ(showName(c.r), c.show) << c.r.Title;
        EXPECT_EQ(showExtra(c.r), c.extra) << c.r.Title;
    }
}

// A film with no other recording of the same title goes to "Filme". A second recording with the
// same title, ignoring case, gives each its own folder under its own spelling. An episode number
// moves even a movie into a show folder. The table expects the following: each run of forbidden
// characters becomes one "-"; leading and trailing dots are trimmed; a name left empty becomes
// "Sonstiges"; and "../../etc" ends up as a plain name that cannot climb out of the record folder.
TEST(FolderFor, FilmsShowsAndFallbacks) {
    Recording film = rec("Der Film", "", "movie");
    std::vector<Recording> alone{film};
    EXPECT_EQ(folderFor(film, alone), "Filme");
    EXPECT_EQ(folderFor(film, {}), "Filme");

    Recording second = rec("DER FILM", "", "movie");
    std::vector<Recording> two{film, second};
    EXPECT_EQ(folderFor(film, two), "Der Film") << "a second recording of the film gives it a folder";
    EXPECT_EQ(folderFor(second, two), "DER FILM");

    Recording filmEpisode = rec("Der Film S01E01", "", "movie");
    filmEpisode.Episode = 1;
    EXPECT_EQ(folderFor(filmEpisode, {filmEpisode}), "Der Film");

    struct Case {
        Recording r;
        std::string folder;
    } cases[] = {
        {rec("Serie S01E02", "Serie", "series"), "Serie"},
        {rec("Haus: Garten"), "Haus- Garten"},
        {rec("..."), "Sonstiges"},
        {rec("..:.."), "-"},
        {rec("a/b\\c*?\"<>|d"), "a-b-c-d"},
        {rec("...Punkte..."), "Punkte"},
        {rec("../../etc"), "-..-etc"},
    };
    for (const auto& c : cases) EXPECT_EQ(folderFor(c.r, {c.r}), c.folder) << c.r.Title;
}

// Season 0 is written as S01. The start is the local time with dashes instead of colons. Each run
// of forbidden characters becomes a single "-", as with `"Ja"` turning into `-Ja-`. Episodes above
// 99 take three digits.
TEST(FileName, SeriesEpisodeAndLocalStart) {
    Recording r = rec("Serie – Pilot", "Serie", "series");
    r.Season = 0;
    r.Episode = 7;
    r.Start = localAt(2025, 3, 1, 20, 15);
    EXPECT_EQ(fileName(r), "Serie S01E07 (2025-03-01 20-15).ts");

    Recording t = rec("  Krimi: Mord? \"Ja\" / Nein  ");
    t.Start = localAt(2030, 12, 31, 8, 5);
    EXPECT_EQ(fileName(t), "Krimi- Mord- -Ja- - Nein   (2030-12-31 08-05).ts");

    Recording big = rec("Show", "", "series");
    big.Season = 12;
    big.Episode = 123;
    big.Start = localAt(2030, 1, 2, 3, 4);
    EXPECT_EQ(fileName(big), "Show S12E123 (2030-01-02 03-04).ts");
}

// Each call checks one boundary. "rec2" shares a text prefix with "rec" but is not below it. The
// root itself is never removed, even when it is reached through "Serie/..". A folder that still
// holds a file stays. A trailing slash on the root still counts as the same root. An empty root
// removes nothing.
TEST(RemoveEmptyFolder, OnlyEmptyFoldersStrictlyBelowTheRoot) {
    test::TempDir tmp;
    fs::path root = tmp / "rec";
    fs::path sibling = tmp / "rec2";
    for (auto p : {root / "Serie", root / "Voll", sibling / "x"}) fs::create_directories(p);
    test::writeFile(root / "Voll" / "keep.ts", "k");

    removeEmptyFolder((sibling / "x" / "a.ts").string(), root.string());
    EXPECT_TRUE(fs::exists(sibling / "x")) << "/rec2/x is not inside /rec";
    removeEmptyFolder((sibling / "a.ts").string(), root.string());
    EXPECT_TRUE(fs::exists(sibling));
    removeEmptyFolder((root / "a.ts").string(), root.string());
    EXPECT_TRUE(fs::exists(root));
    removeEmptyFolder((root / "Serie" / ".." / "a.ts").string(), root.string());
    EXPECT_TRUE(fs::exists(root));
    removeEmptyFolder((root / "Voll" / "a.ts").string(), root.string());
    EXPECT_TRUE(fs::exists(root / "Voll" / "keep.ts"));
    removeEmptyFolder((root / "Serie" / "a.ts").string(), root.string() + "/");
    EXPECT_FALSE(fs::exists(root / "Serie"));
    removeEmptyFolder((sibling / "x" / "a.ts").string(), "");
    EXPECT_TRUE(fs::exists(sibling / "x"));
}

// `a` and `b` start without files. The calls then show three things. A File that another recording
// holds blocks the path even before the file exists. An existing file that nobody owns also blocks
// it. When " (2)" is taken, the next number, " (3)", is used.
TEST(UniquePath, NeverHandsOutAnotherRecordingsFile) {
    test::TempDir tmp;
    std::string path = (tmp / "Serie S01E07 (2025-03-01 20-15).ts").string();
    std::string second = (tmp / "Serie S01E07 (2025-03-01 20-15) (2).ts").string();
    std::string third = (tmp / "Serie S01E07 (2025-03-01 20-15) (3).ts").string();
    Data d;
    Recording a;
    a.ID = "a";
    Recording b;
    b.ID = "b";
    d.Recordings.push_back(a);
    d.Recordings.push_back(b);

    EXPECT_EQ(uniquePath(path, "b", d), path) << "free path";

    d.Recordings[0].File = path;
    EXPECT_EQ(uniquePath(path, "b", d), second) << "another recording's File, even before the file exists";
    EXPECT_EQ(uniquePath(path, "a", d), path) << "its own File";

    test::writeFile(path, "x");
    d.Recordings[0].File.clear();
    EXPECT_EQ(uniquePath(path, "b", d), second) << "a file nobody owns is not reused";
    d.Recordings[1].File = path;
    EXPECT_EQ(uniquePath(path, "b", d), path) << "an existing file that is its own";

    d.Recordings[1].File.clear();
    d.Recordings[0].File = second;
    EXPECT_EQ(uniquePath(path, "b", d), third);
}

// Uses the RecordingTest fixture so the test has a store with recordings in it.
class SortIntoFolders : public test::RecordingTest {};

// `film2` (partial) makes "Der Film" a film with two recordings, so `film1` moves from "Alt" into
// "Der Film". A failed recording counts as finished and moves. Recordings outside the root, still
// recording, or whose file is missing stay where they are. `gone` gets its path only after `make`,
// so no file is written for it. The count of 3 is film1, single and show. "Alt" is removed because
// `lost` points there but has no file.
TEST_F(SortIntoFolders, MovesFinishedRecordingsAndLeavesOthers) {
    test::TempDir tmp;
    fs::path root = tmp / "rec";
    fs::path elsewhere = tmp / "alt";
    fs::create_directories(root / "Alt");
    fs::create_directories(elsewhere);
    auto make = [&](std::string id, std::string title, std::string kind, std::string status, fs::path file) {
        Recording r = rec(title, "", kind);
        r.ID = id;
        r.Status = enumOf<RecordingStatus>(status);
        r.File = file.string();
        if (!file.empty()) test::writeFile(file, id);
        addRecording(r);
    };
    make("film1", "Der Film", "movie", "done", root / "Alt" / "film1.ts");
    make("film2", "Der Film", "movie", "partial", root / "Der Film" / "film2.ts");
    make("single", "Anderer Film", "movie", "done", root / "single.ts");
    make("show", "Serie S01E01", "series", "failed", root / "show.ts");
    make("outside", "Serie", "series", "done", elsewhere / "outside.ts");
    make("running", "Serie", "series", "recording", root / "running.ts");
    make("gone", "Serie", "series", "done", "");
    st.Do([&](Data& d) {
        d.Settings.RecordDir = root.string();
        for (auto& r : d.Recordings)
            if (r.ID == "gone") r.File = (root / "missing.ts").string();
        Recording lost = rec("Serie", "", "series");
        lost.ID = "lost";
        lost.Status = RecordingStatus::Done;
        lost.File = (root / "Alt" / "missing.ts").string();
        d.Recordings.push_back(lost);
    });

    sortIntoFolders(st);

    auto file = [&](const std::string& id) { return byID(id)->File; };
    EXPECT_EQ(file("film1"), (root / "Der Film" / "film1.ts").string());
    EXPECT_EQ(file("film2"), (root / "Der Film" / "film2.ts").string());
    EXPECT_EQ(file("single"), (root / "Filme" / "single.ts").string());
    EXPECT_EQ(file("show"), (root / "Serie" / "show.ts").string());
    EXPECT_EQ(file("outside"), (elsewhere / "outside.ts").string());
    EXPECT_TRUE(fs::exists(elsewhere / "outside.ts"));
    EXPECT_EQ(file("running"), (root / "running.ts").string());
    EXPECT_EQ(file("gone"), (root / "missing.ts").string());
    EXPECT_EQ(test::readFile(root / "Der Film" / "film1.ts"), "film1");
    EXPECT_FALSE(fs::exists(root / "Alt")) << "emptied old folder removed";
    EXPECT_TRUE(logged("3 Aufnahmen in Ordner nach Sendung einsortiert"));
}

// The target of `b` is `a`'s file. `b` is renamed to "x (2).ts" with its content, and `a`'s file
// keeps its bytes.
TEST_F(SortIntoFolders, NeverMovesOverAnotherFile) {
    test::TempDir tmp;
    fs::path root = tmp / "rec";
    fs::create_directories(root / "Serie");
    test::writeFile(root / "Serie" / "x.ts", "first");
    test::writeFile(root / "x.ts", "second");
    Recording a = rec("Serie", "", "series");
    a.ID = "a";
    a.Status = RecordingStatus::Done;
    a.File = (root / "Serie" / "x.ts").string();
    Recording b = a;
    b.ID = "b";
    b.File = (root / "x.ts").string();
    addRecording(a);
    addRecording(b);
    st.Do([&](Data& d) { d.Settings.RecordDir = root.string(); });

    sortIntoFolders(st);

    EXPECT_EQ(test::readFile(root / "Serie" / "x.ts"), "first");
    EXPECT_EQ(byID("b")->File, (root / "Serie" / "x (2).ts").string());
    EXPECT_EQ(test::readFile(root / "Serie" / "x (2).ts"), "second");
}

class FindCover : public ::testing::Test {
protected:
    // Unsets the overrides so that one test's responder or image base does not leak into later
    // tests.
    void TearDown() override {
        ::unsetenv("KVL_TMDB_API");
        ::unsetenv("KVL_TMDB_IMAGES");
        ::unsetenv("KVL_TMDB_KEY");
    }
};

// Results are skipped in order: first the person, then the tv result with an empty poster. The
// movie is taken even though its keys are capitalised, so key names are expected to match
// regardless of case. The image base keeps only its scheme and host, and "/t/p/w342" plus the
// poster path is appended to it. In the query, '+' becomes %2B, a space becomes '+', and '&'
// becomes %26.
TEST_F(FindCover, FirstTvOrMovieResultWithAPoster) {
    test::Responder tmdb([](const std::string&) {
        return R"({"results":[{"media_type":"person","poster_path":"/p.jpg"},)"
               R"({"media_type":"tv","poster_path":""},{"Media_Type":"movie","Poster_Path":"/m.jpg"},)"
               R"({"media_type":"tv","poster_path":"/t.jpg"}]})";
    });
    ::setenv("KVL_TMDB_API", tmdb.base().c_str(), 1);
    ::setenv("KVL_TMDB_IMAGES", "https://img.example/t/p/w500", 1);
    EXPECT_EQ(findCover("k+ey", "Haus & Garten"), "https://img.example/t/p/w342/m.jpg");
    ASSERT_EQ(tmdb.targets().size(), 1u);
    EXPECT_EQ(tmdb.targets()[0], "/3/search/multi?language=de-DE&api_key=k%2Bey&query=Haus+%26+Garten");

    ::setenv("KVL_TMDB_IMAGES", "https://img.example/", 1);
    EXPECT_EQ(findCover("key", "x"), "https://img.example/t/p/w342/m.jpg");
}

// An empty key or an empty query sends no request at all. A reply that is not JSON, a reply with
// only a person, and a refused connection (port 9) each give an empty result.
TEST_F(FindCover, NothingWithoutKeyQueryOrUsableAnswer) {
    std::string reply = "not json";
    test::Responder tmdb([&](const std::string&) { return reply; });
    ::setenv("KVL_TMDB_API", tmdb.base().c_str(), 1);
    EXPECT_EQ(findCover("", "Film"), "");
    EXPECT_EQ(findCover("key", ""), "");
    EXPECT_TRUE(tmdb.targets().empty());
    EXPECT_EQ(findCover("key", "Film"), "");
    reply = R"({"results":[{"media_type":"person","poster_path":"/p.jpg"}]})";
    EXPECT_EQ(findCover("key", "Film"), "");
    ::setenv("KVL_TMDB_API", "http://127.0.0.1:9", 1);
    EXPECT_EQ(findCover("key", "Film"), "");
}

class FillCover : public test::RecordingTest {};

// `fill` runs synchronously here. It searches by the series name, uses the store's own key first,
// and overwrites the old Cover. Once the store key is cleared, it falls back to KVL_TMDB_KEY.
TEST_F(FillCover, StoresThePosterUsingTheSeriesNameAndTheOwnKey) {
    test::Responder tmdb([](const std::string&) { return R"({"results":[{"media_type":"tv","poster_path":"/s.jpg"}]})"; });
    ::setenv("KVL_TMDB_API", tmdb.base().c_str(), 1);
    ::setenv("KVL_TMDB_IMAGES", "https://img.example", 1);
    st.Do([](Data& d) { d.Settings.TMDBKey = "own"; });
    Recording r = rec("Serie S01E01", "Serie", "series");
    r.ID = "r1";
    r.Cover = "old";
    addRecording(r);
    covers.fill("r1");
    EXPECT_EQ(byID("r1")->Cover, "https://img.example/t/p/w342/s.jpg");
    ASSERT_EQ(tmdb.targets().size(), 1u);
    EXPECT_EQ(tmdb.targets()[0], "/3/search/multi?language=de-DE&api_key=own&query=Serie");

    st.Do([](Data& d) { d.Settings.TMDBKey.clear(); });
    ::setenv("KVL_TMDB_KEY", "fromenv", 1);
    covers.fill("r1");
    ASSERT_EQ(tmdb.targets().size(), 2u);
    EXPECT_EQ(tmdb.targets()[1], "/3/search/multi?language=de-DE&api_key=fromenv&query=Serie");
    ::unsetenv("KVL_TMDB_KEY");
    ::unsetenv("KVL_TMDB_IMAGES");
}

// An unknown id gives an empty path, not an error.
TEST(RecordingPath, FileOfTheRecordingOrEmpty) {
    Store st{""};
    st.Do([](Data& d) {
        Recording r;
        r.ID = "a";
        r.File = "/rec/a.ts";
        d.Recordings.push_back(r);
    });
    EXPECT_EQ(recordingPath(st, "a"), "/rec/a.ts");
    EXPECT_EQ(recordingPath(st, "b"), "");
}

}  // namespace
}  // namespace kvl
