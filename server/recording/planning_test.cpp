/*
 * Tests the planning rules and the recording routes. The free functions are checked directly:
 * title and description normalisation, quality ranks from channel names, same-programme matching
 * in title and series mode, and classification. The PlanningRoutes fixture then sends HTTP
 * requests as admin, web user, device or nobody. It reads the results back through byID,
 * recordings, lastLog and logged, covering refusals, filled-in fields, duplicate refusal or
 * replacement by quality, the list, deletion with its file cleanup, stop and skip. The plan, body
 * and stored helpers all use the same 1 March 2030 20:15 start and 90-minute length, so only
 * title, description, channel and status differ between the records a case compares.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.h"
#include "recording/planning.h"
#include "recording/test_support.h"

namespace kvl {
namespace {

using test::logged;
using test::localAt;

// The cases show a leading language marker being removed whether it is in brackets, parentheses,
// pipes or followed by a colon, together with a trailing episode marker and the dashes or dots
// around it. White space is collapsed and case lowered, including "Ä". "Tatort:" keeps its colon,
// and a marker with nothing after it leaves an empty title.
TEST(NormTitle, RemovesPrefixMarkersAndEdgeCharacters) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"[DE] Krimiabend", "krimiabend"},
        {"krimiabend", "krimiabend"},
        {"  EN: The   Show  ", "the show"},
        {"(FR) - Serie S01E02 -", "serie"},
        {"Serie S1E2", "serie"},
        {"Serie s01 e002 · ", "serie"},
        {"|DE| ÄRGER im Haus", "ärger im haus"},
        {"Tatort: Der Fall", "tatort: der fall"},
        {"DE:", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normTitle(c.in), c.want) << c.in;
}

// Tabs and newlines count as white space like spaces. 200 "A" become 160 "a", so the cut is at 160
// bytes.
TEST(NormDesc, TrimsCollapsesLowersAndCutsAt160BytesOnACharacterBoundary) {
    EXPECT_EQ(normDesc("  Ein   FALL\tfür\n zwei "), "ein fall für zwei");
    std::string ascii(200, 'A');
    EXPECT_EQ(normDesc(ascii), std::string(160, 'a'));
    // 159 ASCII bytes and a two-byte "ü" would end at 161: the "ü" goes whole.
    std::string s = std::string(159, 'x') + "ü" + "yyy";
    // 159 bytes plus the two bytes of "ü" would make 161, so the cut falls before "ü" and "yyy" is
    // dropped with it.
    EXPECT_EQ(normDesc(s), std::string(159, 'x'));
    // 158 bytes plus the two bytes of "Ü" make exactly 160, so the character stays and is lowered
    // to "ü".
    std::string exact = std::string(158, 'x') + "Ü";
    EXPECT_EQ(normDesc(exact), std::string(158, 'x') + "ü");
}

// Among the cases, a name with no quality token ranks 2, as "KanalZWEI" and "SDR Info" do. "HD4K"
// ranks 2 because HD comes before 4K, while "Sport 4K HD" ranks 4 for the same reason. "Film-UHD"
// ranks 4 even though it contains HD.
TEST(QualityRank, FirstOccurrenceOfEachTokenDecides) {
    struct Case {
        std::string name;
        int rank;
    } cases[] = {
        {"Kino FHD", 3},      {"KanalZWEI", 2},  {"SDR Info", 2},     {"Sport 4K HD", 4},
        {"uhd kanal", 4},     {"Kanal 1080p", 3}, {"Arte SD", 1},     {"Doku 576p", 1},
        {"Film-UHD", 4},      {"FULLHD Sport", 3}, {"Kanal Eins HD", 2}, {"HD4K", 2},
        {"SD-Kanal", 1},      {"SDX SD", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(qualityRank(c.name), c.rank) << c.name;
    EXPECT_EQ(qualityName(4), "4K");
    EXPECT_EQ(qualityName(3), "FHD");
    EXPECT_EQ(qualityName(2), "HD");
    EXPECT_EQ(qualityName(1), "SD");
}

// Builds an unstored recording in the shared slot and runs classifyRecording, so Kind, Season,
// Episode and Series are set the way planning sets them. At 90 minutes such a plan is at least 75
// minutes long and becomes a Movie unless it is a series.
Recording plan(std::string title, std::string desc = "") {
    Recording r;
    r.Title = std::move(title);
    r.Description = std::move(desc);
    r.Start = localAt(2030, 3, 1, 20, 15);
    r.End = r.Start.addSeconds(90 * 60);
    classifyRecording(r);
    return r;
}

// In title mode the normalised titles must match. Descriptions are compared only when both are
// present: "Mord im  Park" and "mord im park" normalise alike, and one empty description still
// counts as the same. "DE:" normalises to an empty title, and two empty titles are not the same
// programme.
TEST(SameShow, TitleMode) {
    struct Case {
        Recording a, b;
        bool same;
    } cases[] = {
        {plan("[DE] Krimiabend"), plan("krimiabend"), true},
        {plan("Krimiabend", "Mord im Park"), plan("Krimiabend", "Mord am See"), false},
        {plan("Krimiabend", "Mord im  Park"), plan("KRIMIABEND", "mord im park"), true},
        {plan("Krimiabend", "Mord im Park"), plan("Krimiabend"), true},
        {plan("Krimiabend"), plan("Krimifreitag"), false},
        {plan("DE:"), plan("DE:"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(sameShow(c.a, c.b), c.same) << c.a.Title << " / " << c.b.Title;
}

// In series mode a differing season or episode separates two plans. Season 0 acts as unknown and
// matches season 3 for the same episode. Without an episode the normalised descriptions decide,
// and two empty descriptions never match. A different series name separates plans even with equal
// season and episode.
TEST(SameShow, SeriesMode) {
    Recording s3e2 = plan("Serie");
    s3e2.Kind = RecordingKind::Series;
    s3e2.Series = "Serie";
    s3e2.Season = 3;
    s3e2.Episode = 2;
    Recording e2NoSeason = s3e2;
    e2NoSeason.Season = 0;
    Recording noEpisodeA = plan("Serie", "Folge mit Hund");
    noEpisodeA.SeriesRule = true;
    noEpisodeA.Kind = RecordingKind::Series;
    noEpisodeA.Series = "Serie";
    Recording noEpisodeB = noEpisodeA;
    Recording noEpisodeOther = noEpisodeA;
    noEpisodeOther.Description = "Folge mit Katze";
    Recording noDesc = noEpisodeA;
    noDesc.Description.clear();
    Recording otherSeries = s3e2;
    otherSeries.Series = "Andere Serie";

    struct Case {
        Recording a, b;
        bool same;
    } cases[] = {
        {plan("Serie S01E02"), plan("Serie S1E2"), true},
        {plan("Serie S01E02"), plan("Serie S02E02"), false},
        {plan("Serie S01E02"), plan("Serie S01E03"), false},
        {e2NoSeason, s3e2, true},
        {noEpisodeA, noEpisodeB, true},
        {noEpisodeA, noEpisodeOther, false},
        {noDesc, noDesc, false},
        {s3e2, otherSeries, false},
        {plan("[DE] Serie S01E02"), plan("Serie - S01E02"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(sameShow(c.a, c.b), c.same) << c.a.Title << " / " << c.b.Title;
}

// 74 minutes stays Other while 75 minutes becomes Movie, which puts the boundary at 75 minutes.
TEST(ClassifyRecording, KindEpisodeAndSeriesName) {
    Recording r;
    r.Title = "Doku";
    r.Start = localAt(2030, 3, 1, 20, 0);
    r.End = r.Start.addSeconds(74 * 60);
    Recording a = r;
    classifyRecording(a);
    EXPECT_EQ(a.Kind, RecordingKind::Other);
    Recording b = r;
    b.End = r.Start.addSeconds(75 * 60);
    classifyRecording(b);
    EXPECT_EQ(b.Kind, RecordingKind::Movie);
    Recording c = r;
    // A series rule alone makes a Series and uses the whole title as its name.
    c.SeriesRule = true;
    classifyRecording(c);
    EXPECT_EQ(c.Kind, RecordingKind::Series);
    EXPECT_EQ(c.Series, "Doku");

    // The marker in the title gives Series with season 2 and episode 13. The name is the trimmed
    // text before the marker, and the text after it is not part of the name.
    Recording d = r;
    d.Title = "  Die Serie S02E13 Der Fall";
    classifyRecording(d);
    EXPECT_EQ(d.Kind, RecordingKind::Series);
    EXPECT_EQ(d.Season, 2);
    EXPECT_EQ(d.Episode, 13);
    EXPECT_EQ(d.Series, "Die Serie");

    // A marker found only in the description fills the episode but keeps a kind already set, and a
    // Movie gets no series name.
    Recording e = r;
    e.Description = "Heute: s4 e5";
    e.Kind = RecordingKind::Movie;
    classifyRecording(e);
    EXPECT_EQ(e.Kind, RecordingKind::Movie);
    EXPECT_EQ(e.Episode, 5);
    EXPECT_TRUE(e.Series.empty());

    // A caller's episode of 9 means the title marker is not read at all, so the season stays 0 as
    // well.
    Recording f = r;
    f.Episode = 9;
    f.Title = "X S01E02";
    classifyRecording(f);
    EXPECT_EQ(f.Episode, 9) << "an episode from the caller stays";
    EXPECT_EQ(f.Season, 0);
}

class PlanningRoutes : public test::RecordingTest {
protected:
    // A planning body for a programme on 1 March 2030, 20:15–21:45 local time.
    static std::string body(const std::string& title, const std::string& channel, std::string extra = "") {
        // channelId is always "7", matching stored. `extra` is appended as raw JSON members and
        // must therefore begin with a comma.
        Time start = localAt(2030, 3, 1, 20, 15);
        return "{\"title\":\"" + title + "\",\"channelId\":\"7\",\"channelName\":\"" + channel + "\",\"start\":\"" +
               start.rfc3339() + "\",\"end\":\"" + start.addSeconds(90 * 60).rfc3339() + "\"" + extra + "}";
    }
    // Takes the status as its JSON word through enumOf and fixes kind Movie, so title mode applies
    // in deduplication.
    Recording stored(const std::string& id, const std::string& title, const std::string& channel,
                     const std::string& status) {
        Recording r;
        r.ID = id;
        r.Title = title;
        r.ChannelID = "7";
        r.ChannelName = channel;
        r.Start = localAt(2030, 3, 1, 20, 15);
        r.End = r.Start.addSeconds(90 * 60);
        r.Kind = RecordingKind::Movie;
        r.Status = enumOf<RecordingStatus>(status);
        return r;
    }
};

// All five bodies get status 400. Unparsable JSON, a missing channel, an end before its start and
// a wrongly typed season share one message. Only the plan whose times are two hours in the past
// gets the "schon vorbei" message, and the final check shows nothing was stored.
TEST_F(PlanningRoutes, InvalidPlansAreRefused) {
    Time past = Time::now().addSeconds(-7200);
    std::string pastTimes = "\"start\":\"" + past.rfc3339() + "\",\"end\":\"" + past.addSeconds(1800).rfc3339() + "\"";
    struct Case {
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {"not json", 400, "Sender und Zeit angeben"},
        {"{\"title\":\"x\"}", 400, "Sender und Zeit angeben"},
        {"{\"channelId\":\"1\",\"start\":\"2030-03-01T20:00:00Z\",\"end\":\"2030-03-01T19:00:00Z\"}", 400,
         "Sender und Zeit angeben"},
        {"{\"channelId\":\"1\",\"season\":\"zwei\",\"start\":\"2030-03-01T20:00:00Z\",\"end\":\"2030-03-01T21:00:00Z\"}",
         400, "Sender und Zeit angeben"},
        {"{\"channelId\":\"1\"," + pastTimes + "}", 400, "Die Sendung ist schon vorbei"},
    };
    for (const auto& c : cases) {
        auto a = asAdmin("POST", "/api/recordings", c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.error(), c.error) << c.body;
    }
    EXPECT_TRUE(recordings().empty());
}

// An archive flag survives only when the end is already past. For a programme still running it is
// dropped from both the answer and the stored record.
TEST_F(PlanningRoutes, CatchupFlagFollowsTheEndTime) {
    Time past = Time::now().addSeconds(-7200);
    auto a = asAdmin("POST", "/api/recordings",
                     "{\"title\":\"Alt\",\"channelId\":\"1\",\"catchup\":true,\"start\":\"" + past.rfc3339() +
                         "\",\"end\":\"" + past.addSeconds(1800).rfc3339() + "\"}");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(a.json.at("catchup").as_bool());

    Time running = Time::now().addSeconds(-600);
    auto b = asAdmin("POST", "/api/recordings",
                     "{\"title\":\"Läuft\",\"channelId\":\"1\",\"catchup\":true,\"start\":\"" + running.rfc3339() +
                         "\",\"end\":\"" + running.addSeconds(3600).rfc3339() + "\"}");
    ASSERT_EQ(b.status, 200) << b.body;
    EXPECT_FALSE(b.json.as_object().contains("catchup"));
    EXPECT_FALSE(byID(b.str("id"))->Catchup);
}

// The body sets fields a caller may not choose. The id is replaced by a generated 16-character
// one, status returns to Scheduled, and file, size, error, replaces, replacedBy and resume are
// cleared. seriesRule is kept, which the closing "alle künftigen Folgen" in the log shows. The
// device supplies its id, profile and the requester text.
TEST_F(PlanningRoutes, PlanningFillsInWhatTheCallerLeftOut) {
    std::string token = addDevice("dev1", "Kinder", "fuchs");
    auto a = asDevice(token, "POST", "/api/recordings",
                      body("Krimiabend S02E05", "Kanal Eins HD",
                           ",\"id\":\"mine\",\"status\":\"done\",\"file\":\"/etc/passwd\",\"size\":5,"
                           "\"error\":\"x\",\"replaces\":\"other\",\"replacedBy\":\"y\",\"resume\":true,"
                           "\"seriesRule\":true"));
    ASSERT_EQ(a.status, 200) << a.body;
    std::string id = a.str("id");
    EXPECT_EQ(id.size(), 16u);
    EXPECT_NE(id, "mine");
    auto r = byID(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, RecordingStatus::Scheduled);
    EXPECT_TRUE(r->File.empty());
    EXPECT_EQ(r->Size, 0);
    EXPECT_TRUE(r->Error.empty());
    EXPECT_TRUE(r->Replaces.empty());
    EXPECT_TRUE(r->ReplacedBy.empty());
    EXPECT_FALSE(r->Resume);
    EXPECT_FALSE(r->Created.isZero());
    EXPECT_EQ(r->DeviceID, "dev1");
    EXPECT_EQ(r->Profile, "Kinder");
    EXPECT_EQ(r->Requester, "Gerät dev1");
    EXPECT_EQ(r->Kind, RecordingKind::Series);
    EXPECT_EQ(r->Series, "Krimiabend");
    EXPECT_EQ(r->Season, 2);
    EXPECT_EQ(r->Episode, 5);
    // The answer ends with a newline that encode does not produce, so that last byte is cut before
    // comparing.
    EXPECT_EQ(encode(*r), a.body.substr(0, a.body.size() - 1)) << "the answer is the stored recording";
    EXPECT_EQ(lastLog(), "Geplant: Krimiabend S02E05 (Kanal Eins HD, 01.03. 20:15) · Profil „Kinder“ · von "
                         "„Gerät dev1“ · alle künftigen Folgen");
}

// For a web user, ?dev= picks the device's profile and avatar while keeping the requester from the
// body. An unknown device leaves DeviceID empty, and the requester falls back to the signed-in
// user's name.
TEST_F(PlanningRoutes, AWebUserPlansForAProfileByDev) {
    addDevice("dev2", "Oma", "eule");
    auto a = asUser("POST", "/api/recordings?dev=dev2", body("Wetter", "Kanal Eins", ",\"requester\":\"Opa\""));
    ASSERT_EQ(a.status, 200) << a.body;
    auto r = byID(a.str("id"));
    EXPECT_EQ(r->DeviceID, "dev2");
    EXPECT_EQ(r->Profile, "Oma");
    EXPECT_EQ(r->ProfileAvatar, "eule");
    EXPECT_EQ(r->Requester, "Opa");

    auto b = asUser("POST", "/api/recordings?dev=unknown", body("Nachrichten", "Kanal Eins"));
    ASSERT_EQ(b.status, 200) << b.body;
    auto s = byID(b.str("id"));
    EXPECT_TRUE(s->DeviceID.empty());
    EXPECT_EQ(s->Requester, "erika");
}

// "[DE] Krimiabend" normalises to the stored title and is refused with 409. The message quotes the
// title as sent, the stored plan's profile, its channel and its dayMonthTime. The log shows an
// empty profile for the admin who asked.
TEST_F(PlanningRoutes, DuplicateIsRefusedWithTheExactMessage) {
    std::string token = addDevice("dev1", "Kinder");
    ASSERT_EQ(asDevice(token, "POST", "/api/recordings", body("Krimiabend", "Kanal Eins HD")).status, 200);
    auto again = asAdmin("POST", "/api/recordings", body("[DE] Krimiabend", "Kanal Eins HD"));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.error(), "„[DE] Krimiabend“ schon geplant von Profil „Kinder“ (Kanal Eins HD, 01.03. 20:15).");
    EXPECT_EQ(lastLog(), "Nicht geplant (doppelt): [DE] Krimiabend · " + again.error() + " · angefragt von Profil „“");
    EXPECT_EQ(recordings().size(), 1u);
}

// "Kanal Eins" has no quality token and ranks as HD, while UHD ranks 4K. The worse scheduled plan
// is removed, so exactly one record remains and it carries the new id.
TEST_F(PlanningRoutes, ABetterChannelReplacesAScheduledPlan) {
    std::string token = addDevice("dev1", "Kinder");
    auto first = asDevice(token, "POST", "/api/recordings", body("Krimiabend", "Kanal Eins"));
    ASSERT_EQ(first.status, 200);
    auto better = asAdmin("POST", "/api/recordings", body("Krimiabend", "Kanal Eins UHD"));
    ASSERT_EQ(better.status, 200) << better.body;
    auto list = recordings();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ID, better.str("id"));
    EXPECT_FALSE(byID(first.str("id")));
    EXPECT_TRUE(lastLog().ends_with(" · HD → 4K, ersetzt Planung von Profil „Kinder“ auf Kanal Eins")) << lastLog();
}

// The SD plan is stored first and matches first, so it is replaced by the HD plan. The FHD plan is
// better than HD but is never compared, so both the HD and the FHD plan remain.
TEST_F(PlanningRoutes, TheFirstMatchingRecordDecides) {
    addRecording(stored("old-sd", "Krimiabend", "Kanal SD", "scheduled"));
    addRecording(stored("old-fhd", "Krimiabend", "Kanal FHD", "scheduled"));
    auto a = asAdmin("POST", "/api/recordings", body("Krimiabend", "Kanal HD"));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_FALSE(byID("old-sd"));
    EXPECT_TRUE(byID("old-fhd")) << "later matches are not looked at";
}

// A running recording is not replaced even by a better channel. The refusal uses the "wird gerade
// aufgenommen" wording instead of "schon geplant".
TEST_F(PlanningRoutes, ABetterChannelWhileRecordingIsRefused) {
    Recording r = stored("rec", "Krimiabend", "Kanal Eins", "recording");
    r.Profile = "Kinder";
    addRecording(r);
    auto a = asAdmin("POST", "/api/recordings", body("Krimiabend", "Kanal Eins FHD"));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.error(), "„Krimiabend“ wird gerade aufgenommen von Profil „Kinder“ (Kanal Eins, 01.03. 20:15).");
}

// A finished SD recording stays, and the new HD plan records its id in Replaces. On the second
// request the done SD record is still the first match, and SD is not better than SD, so the
// request is refused as "schon aufgenommen".
TEST_F(PlanningRoutes, ADoneRecordingIsRecordedAgainInBetterQuality) {
    addRecording(stored("done-sd", "Krimiabend", "Kanal SD", "done"));
    auto a = asAdmin("POST", "/api/recordings", body("Krimiabend", "Kanal HD"));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.str("replaces"), "done-sd");
    EXPECT_EQ(byID(a.str("id"))->Replaces, "done-sd");
    EXPECT_TRUE(byID("done-sd"));
    EXPECT_TRUE(lastLog().ends_with(" · Neuaufnahme in HD (vorhanden: SD auf Kanal SD)")) << lastLog();

    auto same = asAdmin("POST", "/api/recordings", body("Krimiabend", "Kanal SD"));
    EXPECT_EQ(same.status, 409);
    EXPECT_EQ(same.error(), "„Krimiabend“ schon aufgenommen (Kanal SD, 01.03. 20:15).");
}

// A done recording with ReplacedBy set and the failed and partial ones all match by title, yet
// none blocks the plan or becomes its Replaces. All four records therefore remain.
TEST_F(PlanningRoutes, ReplacedAndOtherStatusesAreIgnoredByDeduplication) {
    Recording replaced = stored("old", "Krimiabend", "Kanal Eins", "done");
    replaced.ReplacedBy = "newer";
    addRecording(replaced);
    addRecording(stored("failed", "Krimiabend", "Kanal Eins", "failed"));
    addRecording(stored("partial", "Krimiabend", "Kanal Eins", "partial"));
    auto a = asAdmin("POST", "/api/recordings", body("Krimiabend", "Kanal Eins"));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(a.str("replaces").empty());
    EXPECT_EQ(recordings().size(), 4u);
}

// The cancelled record is hidden, and the rest come sorted by start, latest first: 2 March, then 1
// March, then 1 February. "a" takes the current profile and avatar of its device. "b" has no
// DeviceID yet gets the avatar of the device whose profile is named "Oma".
TEST_F(PlanningRoutes, ListHidesCancelledRefreshesProfilesAndSortsLatestFirst) {
    addDevice("dev1", "Kinder neu", "fuchs");
    addDevice("dev2", "Oma", "eule");
    Recording a = stored("a", "DE: Krimiabend – Der Fall S03E07", "K1", "done");
    a.DeviceID = "dev1";
    a.Profile = "Kinder alt";
    a.Start = localAt(2030, 3, 1, 20, 15);
    Recording b = stored("b", "Wetter", "K1", "scheduled");
    b.Profile = "Oma";
    b.Start = localAt(2030, 3, 2, 20, 15);
    Recording c = stored("c", "Weg", "K1", "cancelled");
    c.Start = localAt(2030, 3, 3, 20, 15);
    Recording e = stored("e", "Früher", "K1", "failed");
    e.Start = localAt(2030, 2, 1, 20, 15);
    for (auto r : {a, b, c, e}) addRecording(r);

    auto res = asUser("GET", "/api/recordings");
    ASSERT_EQ(res.status, 200);
    const auto& arr = res.json.as_array();
    ASSERT_EQ(arr.size(), 3u);
    EXPECT_EQ(arr[0].at("id").as_string(), "b");
    EXPECT_EQ(arr[1].at("id").as_string(), "a");
    EXPECT_EQ(arr[2].at("id").as_string(), "e");
    EXPECT_EQ(arr[0].at("profileAvatar").as_string(), "eule");
    EXPECT_EQ(arr[1].at("profile").as_string(), "Kinder neu");
    EXPECT_EQ(arr[1].at("profileAvatar").as_string(), "fuchs");
    // Show and extra are split from "DE: Krimiabend – Der Fall S03E07". The marker, the episode
    // marker and the dash are dropped.
    EXPECT_EQ(arr[1].at("show").as_string(), "Krimiabend");
    EXPECT_EQ(arr[1].at("extra").as_string(), "Der Fall");
    EXPECT_TRUE(byID("a")->Show.empty()) << "Show and Extra are computed for the answer only";
}

// An unknown id gives "Nicht gefunden". Devices and web users may delete a plan but not a done
// recording, and only the admin removes the done one.
TEST_F(PlanningRoutes, DeleteRulesForDevicesUsersAndAdmins) {
    std::string token = addDevice("dev1", "Kinder");
    addRecording(stored("plan", "Plan", "K1", "scheduled"));
    addRecording(stored("done", "Fertig", "K1", "done"));

    EXPECT_EQ(asDevice(token, "DELETE", "/api/recordings/nothing").error(), "Nicht gefunden");
    auto dev = asDevice(token, "DELETE", "/api/recordings/done");
    EXPECT_EQ(dev.status, 403);
    EXPECT_EQ(dev.error(), "Fertige Aufnahmen löschen nur Admins");
    auto user = asUser("DELETE", "/api/recordings/done");
    EXPECT_EQ(user.status, 403);
    EXPECT_EQ(user.error(), "Fertige Aufnahmen löschen nur Admins");
    EXPECT_TRUE(byID("done"));

    auto ok = asDevice(token, "DELETE", "/api/recordings/plan");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{\"ok\":true}\n");
    EXPECT_FALSE(byID("plan"));
    EXPECT_TRUE(logged("Gelöscht: Plan (von Gerät dev1)"));

    EXPECT_EQ(asAdmin("DELETE", "/api/recordings/done").status, 200);
    EXPECT_FALSE(byID("done"));
}

// Deleting "a" removes its file and then the folder it leaves empty. "Filme" stays because c.ts is
// still in it. A file directly in the record folder is removed while that folder stays.
TEST_F(PlanningRoutes, DeleteRemovesTheFileAndTheEmptyShowFolder) {
    test::TempDir tmp;
    std::filesystem::path root = tmp.path() / "rec";
    std::filesystem::create_directories(root / "Serie");
    std::filesystem::create_directories(root / "Filme");
    test::writeFile(root / "Serie" / "a.ts", "aaaa");
    test::writeFile(root / "Filme" / "b.ts", "bbbb");
    test::writeFile(root / "Filme" / "c.ts", "cccc");
    test::writeFile(root / "top.ts", "tttt");
    // The record folder is set in the store so the handler knows which folder it must never
    // remove.
    st.Do([&](Data& d) { d.Settings.RecordDir = root.string(); });
    Recording a = stored("a", "Serie", "K1", "done");
    a.File = (root / "Serie" / "a.ts").string();
    Recording b = stored("b", "Film", "K1", "partial");
    b.File = (root / "Filme" / "b.ts").string();
    Recording top = stored("top", "Oben", "K1", "done");
    top.File = (root / "top.ts").string();
    for (auto r : {a, b, top}) addRecording(r);

    EXPECT_EQ(asAdmin("DELETE", "/api/recordings/a").status, 200);
    EXPECT_FALSE(std::filesystem::exists(root / "Serie"));
    EXPECT_EQ(asAdmin("DELETE", "/api/recordings/b").status, 200);
    EXPECT_FALSE(std::filesystem::exists(root / "Filme" / "b.ts"));
    EXPECT_TRUE(std::filesystem::exists(root / "Filme" / "c.ts"));
    EXPECT_EQ(asAdmin("DELETE", "/api/recordings/top").status, 200);
    EXPECT_FALSE(std::filesystem::exists(root / "top.ts"));
    EXPECT_TRUE(std::filesystem::exists(root)) << "the record folder itself stays";
}

// Two records point at one file. Deleting one keeps the file for the other.
TEST_F(PlanningRoutes, DeleteKeepsAFileAnotherRecordingPointsTo) {
    test::TempDir tmp;
    test::writeFile(tmp / "shared.ts", "x");
    Recording a = stored("a", "Eins", "K1", "done");
    a.File = (tmp / "shared.ts").string();
    Recording b = a;
    b.ID = "b";
    addRecording(a);
    addRecording(b);
    EXPECT_EQ(asAdmin("DELETE", "/api/recordings/a").status, 200);
    EXPECT_TRUE(std::filesystem::exists(tmp / "shared.ts"));
    EXPECT_TRUE(byID("b"));
}

// The stub stands in for Recorder::stopAndWait and stores Partial with a file before returning.
// The handler must therefore read the file name after the wait, not before it, for live.ts to be
// removed.
TEST_F(PlanningRoutes, DeletingARunningRecordingStopsItAndWaitsForItsOutcome) {
    test::TempDir tmp;
    test::writeFile(tmp / "live.ts", "data");
    addRecording(stored("live", "Live", "K1", "recording"));
    std::vector<std::string> stopped;
    control.onStopAndWait = [&](const std::string& id) {
        stopped.push_back(id);
        // What the recorder's finish stores before stopAndWait returns.
        st.Do([&](Data& d) {
            for (auto& r : d.Recordings)
                if (r.ID == id) {
                    r.Status = RecordingStatus::Partial;
                    r.File = (tmp / "live.ts").string();
                }
        });
        return true;
    };
    EXPECT_EQ(asAdmin("DELETE", "/api/recordings/live").status, 200);
    EXPECT_EQ(stopped, std::vector<std::string>{"live"});
    // The file the recorder named in its outcome is the one removed.
    EXPECT_FALSE(std::filesystem::exists(tmp / "live.ts"));
    EXPECT_FALSE(byID("live"));
}

// Before onStop is set the stub reports nothing running. Afterwards only the id "running" is
// stopped, and any other id gets 404 "Läuft nicht".
TEST_F(PlanningRoutes, StopAsksTheRecorder) {
    EXPECT_EQ(asUser("POST", "/api/recordings/x/stop").error(), "Läuft nicht");
    control.onStop = [](const std::string& id) { return id == "running"; };
    auto a = asUser("POST", "/api/recordings/running/stop");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    auto b = asUser("POST", "/api/recordings/idle/stop");
    EXPECT_EQ(b.status, 404);
    EXPECT_EQ(b.error(), "Läuft nicht");
}

// Only a Scheduled plan can be skipped. A done or unknown id gets 404, and a successful skip
// answers with series false for a plan without a series rule.
TEST_F(PlanningRoutes, SkipRemovesOnlyScheduledPlans) {
    addRecording(stored("plan", "Wetter", "K1", "scheduled"));
    addRecording(stored("done", "Fertig", "K1", "done"));
    auto done = asUser("POST", "/api/recordings/done/skip");
    EXPECT_EQ(done.status, 404);
    EXPECT_EQ(done.error(), "Nicht gefunden oder schon gestartet");
    EXPECT_EQ(asUser("POST", "/api/recordings/none/skip").status, 404);
    auto ok = asUser("POST", "/api/recordings/plan/skip");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{\"ok\":true,\"series\":false}\n");
    EXPECT_FALSE(byID("plan"));
    EXPECT_TRUE(logged("Aufnahme „Wetter“ gelöscht von erika (übersprungen beim Schauen)"));
}

// Each signed-in route answers 401 "Bitte anmelden" to a request made through call with empty
// strings.
TEST_F(PlanningRoutes, EverySignedInRouteNeedsACaller) {
    for (auto [m, p] : {std::pair{"GET", "/api/recordings"}, {"POST", "/api/recordings"},
                        {"DELETE", "/api/recordings/x"}, {"POST", "/api/recordings/x/stop"},
                        {"POST", "/api/recordings/x/skip"}}) {
        auto a = call(m, p, "", "", "");
        EXPECT_EQ(a.status, 401) << m << " " << p;
        EXPECT_EQ(a.error(), "Bitte anmelden");
    }
}

}  // namespace
}  // namespace kvl
