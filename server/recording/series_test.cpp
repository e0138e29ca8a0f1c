/*
 * Tests the series follow-up against a local responder that serves a canned guide body. The
 * fixture points the provider settings at the responder and prepares a finished series episode
 * ending at 21:00 on day 1. Each test sets the reply, then runs next directly or through the skip
 * route, and inspects the scheduled recordings and the event log.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "recording/planning.h"
#include "recording/series.h"
#include "recording/test_support.h"

namespace kvl {
namespace {

using test::logged;
using test::localAt;

// One guide row; the length defaults to 45 minutes.
struct Entry {
    std::string title;
    Time start;
    int minutes = 45;
    std::string description;
};

// Builds the guide JSON with timestamps as decimal strings and stop = start + minutes·60, e.g.
// 22:00 + 45 gives 22:45. The capitalized "Title" key is found only through the case-insensitive
// fallback of memberFold.
std::string guide(const std::vector<Entry>& entries) {
    std::string out = "{\"epg_listings\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (i) out += ",";
        out += fmt::format(R"({{"id":"{}","Title":"{}","description":"{}","start_timestamp":"{}","stop_timestamp":"{}"}})",
                           i, e.title, e.description, e.start.unix(), e.start.unix() + e.minutes * 60);
    }
    return out + "]}";
}

class SeriesFollowUp : public test::RecordingTest {
protected:
    // The responder answers every request with the current reply, so tests can change it between
    // calls. The username holds a space and the password an ampersand to exercise query escaping.
    SeriesFollowUp() : provider([this](const std::string&) { return reply; }) {
        st.Do([&](Data& d) {
            d.Settings.Provider.Server = provider.base();
            d.Settings.Provider.Username = "u s";
            d.Settings.Provider.Password = "p&w";
        });
        prev.ID = "prev";
        prev.Title = "Krimiserie S01E01";
        prev.Series = "Krimiserie";
        prev.ChannelID = "42";
        prev.ChannelName = "Kanal Eins";
        prev.Start = at(1, 20, 15);
        prev.End = at(1, 21, 0);
        prev.Kind = RecordingKind::Series;
        prev.Season = 1;
        prev.Episode = 1;
        prev.SeriesRule = true;
        prev.Profile = "Kinder";
        prev.Requester = "Oma";
        prev.DeviceID = "dev9";
        prev.Cover = "https://img.example/c.jpg";
        prev.ChannelLogo = "https://img.example/l.png";
        prev.Status = RecordingStatus::Done;
    }
    static Time at(int day, int h, int m) { return localAt(2030, 3, unsigned(day), h, m); }

    // A broadcast the same day before the end (20:15), one at 22:00 and one next week.
    void exampleGuide(const std::string& at22 = "Krimiserie S01E02") {
        // The 20:15 entry starts before prev ends at 21:00 and is passed over. "Nachrichten" lacks
        // the needle, so the 22:00 entry is chosen. The day-8 entry is reached only when that one
        // is refused. at22 replaces the 22:00 title, and that entry's description is base64 text.
        reply = guide({{"Krimiserie S01E05", at(1, 20, 15)},
                       {"Nachrichten", at(1, 21, 30), 15},
                       {at22, at(1, 22, 0), 45, "S29tbWlzc2FyaW4gZXJtaXR0ZWx0Lg=="},
                       {"KRIMISERIE S01E03", at(8, 20, 15)}});
    }
    // Scheduled recordings other than prev, i.e. what the follow-up planned.
    std::vector<Recording> plansAfter() {
        std::vector<Recording> out;
        for (auto& r : recordings())
            if (r.ID != "prev" && r.Status == RecordingStatus::Scheduled) out.push_back(r);
        return out;
    }

    std::string reply;
    test::Responder provider;
    Recording prev;
};

TEST_F(SeriesFollowUp, PlansTheNextBroadcastAfterTheEnd) {
    addRecording(prev);
    exampleGuide();
    followUps.next(prev);

    // Exactly one guide request; "u s" is escaped as u+s and "p&w" as p%26w.
    ASSERT_EQ(provider.targets().size(), 1u);
    EXPECT_TRUE(provider.targets()[0].ends_with(
        "/player_api.php?username=u+s&password=p%26w&action=get_short_epg&limit=40&stream_id=42"))
        << provider.targets()[0];
    auto plans = plansAfter();
    ASSERT_EQ(plans.size(), 1u);
    const Recording& n = plans[0];
    // randHex(8) is expected to yield 16 characters.
    EXPECT_EQ(n.ID.size(), 16u);
    EXPECT_EQ(n.Title, "Krimiserie S01E02");
    // The base64 description is expected to arrive decoded.
    EXPECT_EQ(n.Description, "Kommissarin ermittelt.");
    EXPECT_EQ(n.Start, at(1, 22, 0));
    EXPECT_EQ(n.End, at(1, 22, 45));
    EXPECT_EQ(n.ChannelID, "42");
    EXPECT_EQ(n.ChannelName, "Kanal Eins");
    EXPECT_EQ(n.Series, "Krimiserie");
    EXPECT_EQ(n.Profile, "Kinder");
    EXPECT_EQ(n.Requester, "Oma");
    EXPECT_EQ(n.DeviceID, "dev9");
    EXPECT_EQ(n.Cover, prev.Cover);
    EXPECT_EQ(n.ChannelLogo, prev.ChannelLogo);
    EXPECT_EQ(n.Kind, RecordingKind::Series);
    EXPECT_TRUE(n.SeriesRule);
    EXPECT_EQ(n.Season, 1);
    // Season 1 and episode 2 come from the S01E02 marker in the title.
    EXPECT_EQ(n.Episode, 2);
    EXPECT_FALSE(n.Created.isZero());
    // Fields not copied from prev stay at their defaults.
    EXPECT_TRUE(n.ProfileAvatar.empty() && n.File.empty() && !n.Catchup);
    EXPECT_TRUE(logged("Nächste Folge geplant: Krimiserie S01E02 (01.03. 22:00)"));
}

// done2 already holds S01E02, so dedupe refuses the 22:00 candidate. The reference moves to its
// end at 22:45, and the next match is the uppercase day-8 listing.
TEST_F(SeriesFollowUp, ADuplicateEpisodeMovesTheReferenceOn) {
    addRecording(prev);
    Recording done = prev;
    done.ID = "done2";
    done.Title = "Krimiserie S01E02";
    done.Episode = 2;
    done.ChannelName = "Kanal Zwei";
    done.Start = at(1, 10, 0);
    done.End = at(1, 10, 45);
    done.Profile = "";
    addRecording(done);
    exampleGuide();
    followUps.next(prev);

    EXPECT_TRUE(logged("Nächste Folge übersprungen (doppelt): Krimiserie S01E02 · „Krimiserie S01E02“ schon "
                       "aufgenommen (Kanal Zwei, 01.03. 10:00)."));
    auto plans = plansAfter();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].Title, "KRIMISERIE S01E03");
    EXPECT_EQ(plans[0].Start, at(8, 20, 15));
    EXPECT_TRUE(logged("Nächste Folge geplant: KRIMISERIE S01E03 (08.03. 20:15)"));
}

TEST_F(SeriesFollowUp, AKnownBroadcastEndsTheFollowUp) {
    addRecording(prev);
    Recording known;
    known.ID = "known";
    known.Title = "Etwas anderes";
    known.ChannelID = "42";
    // Start is rebuilt in UTC; the test expects the same instant to count as a known broadcast.
    // The failed status does not matter.
    known.Start = Time::fromUnix(at(1, 22, 0).unix()).inUTC();
    known.End = at(1, 23, 0);
    known.Status = RecordingStatus::Failed;
    addRecording(known);
    exampleGuide();
    followUps.next(prev);
    // The known slot stops the loop, so the day-8 listing is not planned either.
    EXPECT_TRUE(plansAfter().empty());
    EXPECT_EQ(recordings().size(), 2u);
}

TEST_F(SeriesFollowUp, Base64TitlesAndLooseMatching) {
    addRecording(prev);
    // A base64 title at 22:00 is expected to be decoded before the case-insensitive match, with
    // the episode read from the decoded text.
    exampleGuide("S3JpbWlzZXJpZSDigJMgRm9sZ2UgWndlaSBTMDFFMDI=");
    followUps.next(prev);
    auto plans = plansAfter();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].Title, "Krimiserie – Folge Zwei S01E02");
    EXPECT_EQ(plans[0].Episode, 2);
}

// Without a series, the needle is "wetter extra". "Wetter" alone does not contain it, but the
// 23:00 title does. Series stays empty because it is copied from the reference.
TEST_F(SeriesFollowUp, WithoutSeriesNameTheWholeTitleMustOccur) {
    prev.Series.clear();
    prev.Title = "Wetter extra";
    prev.Episode = 0;
    prev.Season = 0;
    addRecording(prev);
    reply = guide({{"Wetter", at(1, 21, 30), 15}, {"Das WETTER EXTRA am Abend", at(1, 23, 0), 15}});
    followUps.next(prev);
    auto plans = plansAfter();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].Title, "Das WETTER EXTRA am Abend");
    EXPECT_TRUE(plans[0].Series.empty());
}

TEST_F(SeriesFollowUp, NothingWithoutProviderOrUsableGuide) {
    addRecording(prev);
    // HTML does not parse as JSON, so the request is made but no listings result.
    reply = "<html>kaputt</html>";
    followUps.next(prev);
    EXPECT_EQ(provider.targets().size(), 1u);
    // Non-numeric timestamps become 0, so the listing starts before the reference end and is
    // passed over.
    reply = R"({"epg_listings":[{"title":"Krimiserie","start_timestamp":"morgen","stop_timestamp":"x"}]})";
    followUps.next(prev);
    EXPECT_TRUE(plansAfter().empty());

    // With the provider cleared, next returns before any request, so the count stays at 2.
    st.Do([](Data& d) { d.Settings.Provider = Provider{}; });
    exampleGuide();
    followUps.next(prev);
    EXPECT_EQ(provider.targets().size(), 2u);
    EXPECT_TRUE(plansAfter().empty());
}

// Skips a scheduled series plan through the route. The reply reports series:true, and the
// follow-up runs as a background task, which is why the test polls. The test expects prev to be
// gone afterwards.
TEST_F(SeriesFollowUp, SkippingASeriesPlanLooksForTheNextEpisode) {
    prev.Status = RecordingStatus::Scheduled;
    addRecording(prev);
    exampleGuide();
    auto a = asUser("POST", "/api/recordings/prev/skip");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true,\"series\":true}\n");
    EXPECT_TRUE(logged("„Krimiserie S01E01“ übersprungen von erika – nächste Folge wird gesucht"));
    EXPECT_TRUE(eventually([&] { return plansAfter().size() == 1; }));
    auto plans = plansAfter();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].Start, at(1, 22, 0));
    EXPECT_FALSE(byID("prev"));
}

}  // namespace
}  // namespace kvl
