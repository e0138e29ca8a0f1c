// The recorder against the fake provider as a child process: scheduling with
// connection limits, interruptions, archive attempts, stops, restarts and a
// full disk. Timings are shortened; paddings are 0.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/tasks.h"
#include "provider/provider.h"
#include "core/store.h"
#include "recording/library.h"
#include "recording/rec_text.h"
#include "recording/recorder.h"
#include "recording/series.h"
#include "area_test.h"
#include "testsupport.h"

namespace kvl {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The account password given to the fake provider and stored in the settings; TearDown checks that
// no log message contains it.
constexpr const char* kPassword = "geheim-PW_7731";
// The Error expected whenever a recording ends without any stream bytes: a live stream that keeps
// failing, an unreachable provider, an archive answering 404, or a stop during a stall or a
// reconnect pause.
constexpr const char* kNoSignal = "Kein Signal vom Sender";
// The Error that stopAll stores on each recording it marks to resume, together with Status
// Scheduled and Resume set.
constexpr const char* kResumeText = "Unterbrochen durch Neustart – wird fortgesetzt";
// Used for file sizes: 2 * kMiB is exactly the fake archive's total_bytes of 2097152, and 4 * kMiB
// is the file size limit in the write failure test.
constexpr int64_t kMiB = 1 << 20;

// Shortened rhythms: a tick of 100 ms instead of 5000 ms, so plans lasting about a second see
// several ticks, reconnects and samples. ArchiveOutcome uses archiveRetry as its lower bound on
// time spent: 3 attempts take at least 2 × 200 ms.
const RecorderTiming kFast{.tick = 100ms, .reconnect = 100ms, .archiveRetry = 200ms, .sample = 200ms};

// The fake provider with the account the tests use, and its request log
// filtered by path.
class FakeProvider : public test::FakeProviderProcess {
public:
    // Doubled braces are literal braces to fmt::format; only the password is substituted. The
    // account reports 0 of 5 connections in use, and every live stream sends at rate 200000, which
    // the sampler test reads as 200 kB/s.
    FakeProvider()
        : FakeProviderProcess(fmt::format(R"({{
            "username": "demo", "password": "{}",
            "user_info": {{"active_cons": "0", "max_connections": "5"}},
            "channels": [{{"stream_id": 1, "name": "Eins HD"}}, {{"stream_id": 2, "name": "Zwei"}}],
            "streams": {{"live/*": {{"rate": 200000}}}}
        }})",
                                          kPassword)) {}

    // On a failed patch the fatal assertion returns only from this helper, not from the calling
    // test, so the test goes on and fails later on its own checks.
    void control(const std::string& patch) {
        auto r = FakeProviderProcess::control(patch);
        ASSERT_EQ(r.status, 200) << r.body;
    }

    // Logged requests whose path starts with `prefix`.
    std::vector<json::object> requests(std::string_view prefix) {
        // Parses the fake's whole request log on every call, so each call sees all requests made
        // so far; at() throws if an entry lacks "path".
        std::vector<json::object> out;
        auto all = json::parse(FakeProviderProcess::requests());
        for (auto& v : all.as_array()) {
            const auto& o = v.as_object();
            if (o.at("path").as_string().starts_with(prefix)) out.push_back(o);
        }
        return out;
    }
};

class RecorderTest : public ::testing::Test {
protected:
    // Resets the log before anything runs, so logged() and TearDown read entries of this test
    // only; the store is then opened in the temporary directory with the default limit of 5.
    void SetUp() override {
        resetLogForTest();
        ASSERT_FALSE(fake.base().empty()) << "fake provider did not start";
        open(tmp.path());
    }

    // shutDown comes first so every transfer has ended and written its last log lines before the
    // scan.
    void TearDown() override {
        shutDown();
        for (const auto& e : logEntries()) {
            // No log line may carry the password, the provider's base URL or a live stream path.
            EXPECT_EQ(e.Msg.find(kPassword), std::string::npos) << e.Msg;
            EXPECT_EQ(e.Msg.find(fake.base()), std::string::npos) << e.Msg;
            EXPECT_EQ(e.Msg.find("/live/"), std::string::npos) << e.Msg;
        }
    }

    // A store with data.json in `dataDir`, recordings below dataDir/rec.
    void open(const fs::path& dataDir, int64_t maxConnections = 5) {
        // The old recorder holds references to the store and areas replaced below, and its
        // destructor needs them alive, so it goes first; the areas go in reverse order of
        // construction before the store is swapped.
        shutDown();
        followUps.reset();
        covers.reset();
        connections.reset();
        st = std::make_unique<Store>(dataDir / "data.json");
        connections = std::make_unique<provider::Area>(*st, tasks);
        covers = std::make_unique<recording::Covers>(*st, tasks);
        followUps = std::make_unique<recording::SeriesFollowUp>(*st, tasks, *covers);
        recordDir = dataDir / "rec";
        st->Do([&](Data& d) {
            d.Settings.RecordDir = recordDir.string();
            d.Settings.PadSet = true;
            // Paddings of 0 make the recording window equal to Start..End, so a plan ending 0.8 s
            // from now ends 0.8 s from now.
            d.Settings.PadBefore = 0;
            d.Settings.PadAfter = 0;
            // maxConnections is the account limit the connection tests vary; 0 is one of the
            // values tried.
            d.Settings.Provider = Provider{fake.base(), "demo", kPassword, maxConnections};
        });
    }

    void startLoop(RecorderTiming timing = kFast) {
        // A new Recorder on each start; the lambda holds a raw pointer to it, so rec must outlive
        // the task, which shutDown ensures by stopping the runner before resetting rec.
        rec = std::make_unique<Recorder>(*st, *connections, *followUps, tasks, timing);
        tasks.loop("Aufnahmeplanung", [r = rec.get()](std::stop_token stop) { r->loop(stop); });
    }
    // The loop ends, then the recorder (which stops what still runs).
    void shutDown() {
        // Stopping the runner ends loop and the transfers; only then may the recorder be
        // destroyed, as its destructor requires loop to have returned.
        tasks.stopAll();
        rec.reset();
    }

    // A live plan from `from` to `to` seconds after now, on channel 1.
    Recording plan(const std::string& id, double from, double to) {
        // from and to are seconds relative to now: plan("aaaa", -1, 1.2) began a second ago and
        // ends 1.2 s from now, so it is due on the first tick and ends soon after.
        Time now = Time::now();
        Recording r;
        r.ID = id;
        r.Title = "Sendung " + id;
        r.ChannelID = "1";
        r.ChannelName = "Eins HD";
        r.Start = now.addSeconds(from);
        r.End = now.addSeconds(to);
        r.Kind = RecordingKind::Other;
        r.Profile = "Wohnzimmer";
        r.Requester = "erika";
        r.Status = RecordingStatus::Scheduled;
        r.Created = now;
        return r;
    }
    Recording archivePlan(const std::string& id) {
        // A programme that ran two to one hours ago with Catchup set, so the recorder fetches it
        // from the archive (the fake's timeshift paths) instead of live.
        Recording r = plan(id, -7200, -3600);
        r.Catchup = true;
        return r;
    }
    void add(const Recording& r) {
        st->Do([&](Data& d) { d.Recordings.push_back(r); });
    }
    Recording get(const std::string& id) {
        // An unknown id gives a default Recording, for which ended() stays false until waitFor
        // times out.
        return st->Read([&](const Data& d) {
            for (const auto& r : d.Recordings)
                if (r.ID == id) return r;
            return Recording{};
        });
    }
    bool ended(const std::string& id) {
        // The three final statuses; Cancelled is not among them.
        auto s = get(id).Status;
        return s == RecordingStatus::Done || s == RecordingStatus::Partial || s == RecordingStatus::Failed;
    }
    bool logged(std::string_view msg) {
        // Compares whole messages, so a line must match exactly, middle dots and quotes included.
        for (const auto& e : logEntries())
            if (e.Msg == msg) return true;
        return false;
    }
    std::optional<LiveInfo> liveOf(const std::string& id) {
        for (auto& l : rec->live())
            if (l.ID == id) return l;
        return std::nullopt;
    }
    static int64_t fileSize(const std::string& path) {
        // -1 when stat fails, so a missing file never equals a stored Size.
        struct stat sb;
        return ::stat(path.c_str(), &sb) == 0 ? int64_t(sb.st_size) : -1;
    }
    static int filesBelow(const fs::path& dir) {
        // recursive_directory_iterator throws if dir does not exist, so callers need the directory
        // to have been created.
        int n = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) ++n;
        return n;
    }
    static bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
        // Polls every 20 ms until the deadline; the final check after the loop still counts a
        // predicate that became true right at the timeout.
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (pred()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return pred();
    }

    // Members are destroyed in reverse order: rec first, then the areas, store and task runner it
    // references, and the fake provider process last.
    FakeProvider fake;
    test::TempDir tmp;
    fs::path recordDir;
    Tasks tasks;
    std::unique_ptr<Store> st;
    std::unique_ptr<provider::Area> connections;
    std::unique_ptr<recording::Covers> covers;
    std::unique_ptr<recording::SeriesFollowUp> followUps;
    std::unique_ptr<Recorder> rec;
};

// maxConnections goes into the settings; parallel says whether both overlapping plans record at
// the same time.
struct ConnectionCase {
    int64_t maxConnections;
    bool parallel;
};

class RecorderConnections : public RecorderTest, public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(RecorderConnections, AccountLimitHoldsBackTheLaterPlan) {
    const auto c = GetParam();
    open(tmp.path(), c.maxConnections);
    // Same title and start: the second file must not be the first one's.
    Recording a = plan("aaaa", -1, 1.2), b = plan("bbbb", -1, 2.4);
    b.Title = a.Title;
    b.Start = a.Start;
    add(a);
    add(b);
    startLoop();

    ASSERT_TRUE(waitFor([&] { return get("aaaa").Status == RecordingStatus::Recording; }));
    if (c.parallel) {
        EXPECT_TRUE(waitFor([&] { return get("bbbb").Status == RecordingStatus::Recording; }));
        EXPECT_EQ(get("aaaa").Status, RecordingStatus::Recording);
    } else {
        // With a limit of 1 or 0 the second plan stays Scheduled and carries the waiting text as
        // its Error until a connection is free.
        ASSERT_TRUE(waitFor([&] { return get("bbbb").Error == "Wartet: alle Verbindungen des Abos belegt"; }));
        EXPECT_EQ(get("bbbb").Status, RecordingStatus::Scheduled);
        EXPECT_EQ(get("aaaa").Status, RecordingStatus::Recording);
    }
    ASSERT_TRUE(waitFor([&] { return ended("aaaa") && ended("bbbb"); }));
    Recording ra = get("aaaa"), rb = get("bbbb");
    EXPECT_EQ(ra.Status, RecordingStatus::Done);
    EXPECT_EQ(rb.Status, RecordingStatus::Done);
    // The waiting text is cleared once b ran.
    EXPECT_EQ(rb.Error, "");
    // Equal title and start would give equal names, yet the files must differ while sharing one
    // folder.
    EXPECT_NE(ra.File, rb.File);
    EXPECT_GT(fileSize(ra.File), 0);
    // The stored Size must match the file on disk byte for byte.
    EXPECT_EQ(fileSize(rb.File), rb.Size);
    EXPECT_EQ(fs::path(ra.File).parent_path(), fs::path(rb.File).parent_path());
}

INSTANTIATE_TEST_SUITE_P(Limits, RecorderConnections,
                         ::testing::Values(ConnectionCase{1, false}, ConnectionCase{0, false},
                                           ConnectionCase{2, true}));

TEST_F(RecorderTest, StartAndEndAreLoggedWithTheProgrammeTimes) {
    // A plan of under two seconds; at 200 kB/s the end line reports 0.00 GB.
    Recording a = plan("aaaa", -1, 0.8);
    add(a);
    startLoop();
    ASSERT_TRUE(waitFor([&] { return ended("aaaa"); }));
    shutDown();  // the outcome is stored before its log line is written
    // The start line shows the start date and time, then the end as local hours and minutes, each
    // two digits.
    auto end = a.End.inLocal().parts();
    EXPECT_TRUE(logged(fmt::format("Aufnahme gestartet: Sendung aaaa (Eins HD) · Profil „Wohnzimmer“ · geplant von "
                                   "„erika“ · {}–{:02d}:{:02d}",
                                   recording::dayMonthTime(a.Start), end.hour, end.minute)));
    EXPECT_TRUE(logged("Aufnahme beendet: Sendung aaaa (Eins HD) · Profil „Wohnzimmer“ · fertig · 0.00 GB"));
    struct stat sb;
    ASSERT_EQ(::stat(get("aaaa").File.c_str(), &sb), 0);
    // umask(0) returns the current mask, which is then restored; with a mask of 022 the file must
    // be 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(sb.st_mode & 0777, 0644 & ~mask);
    auto streams = fake.requests("/live/");
    ASSERT_FALSE(streams.empty());
    // The first live request asks for channel 1's stream id as a .ts file under the account name.
    EXPECT_EQ(streams[0].at("path").as_string(), "/live/demo/***/1.ts");
    EXPECT_EQ(streams[0].at("user_agent").as_string(), "Kavolin-MediaServer/0.5");
}

struct BusyCase {
    std::string userInfo;
    bool waits;
};

class RecorderProviderBusy : public RecorderTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(RecorderProviderBusy, WaitsOnlyWhenTheProviderReportsEveryConnectionInUse) {
    // Replaces the account answer the fake gives before a start.
    fake.control(R"({"user_info": )" + GetParam().userInfo + "}");
    // With 120 s lead time the pre-check window is 60 s before start minus lead.
    st->Do([](Data& d) { d.Settings.PadBefore = 120; });
    // With PadBefore 120, soon's window opens 30 s from now, inside the 60 s pre-check window, so
    // it gets its warning; late's opens 80 s from now, outside it, and keeps an empty Error.
    add(plan("dddd", -1, 30));
    add(plan("soon", 150, 180));
    add(plan("late", 200, 230));
    startLoop();
    if (GetParam().waits) {
        ASSERT_TRUE(waitFor([&] {
            return get("dddd").Error ==
                   "Wartet: keine Verbindung frei (jemand schaut gerade) – startet, sobald eine frei wird";
        }));
        ASSERT_TRUE(waitFor([&] {
            return logged("„Sendung soon“: 1 Minute vor Beginn ist keine Verbindung beim Anbieter frei");
        }));
        EXPECT_EQ(get("soon").Error,
                  "Gerade keine Verbindung frei (jemand schaut) – startet, sobald eine frei wird");
        EXPECT_EQ(get("soon").Status, RecordingStatus::Scheduled);
        EXPECT_EQ(get("dddd").Status, RecordingStatus::Scheduled);
        EXPECT_EQ(get("late").Error, "");
        // While the provider reports every connection in use, no live stream is requested.
        EXPECT_TRUE(fake.requests("/live/").empty());
    } else {
        // An answer without usable numbers carries no information.
        EXPECT_TRUE(waitFor([&] { return get("dddd").Status == RecordingStatus::Recording; }));
        EXPECT_EQ(get("soon").Error, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, RecorderProviderBusy,
                         ::testing::Values(BusyCase{R"({"active_cons": "2", "max_connections": "2"})", true},
                                           BusyCase{R"({"active_cons": null, "max_connections": "2"})", false}));

struct DropCase {
    int drops;
    std::string status;
    std::string error;
};

class RecorderDrops : public RecorderTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(RecorderDrops, InterruptionsDecideBetweenDoneAndPartial) {
    const auto c = GetParam();
    // The first `drops` connections to channel 1 break off after 20000 bytes each.
    fake.control(fmt::format(R"({{"streams": {{"live/1": {{"drop_after": 20000, "drop_first": {}}}}}}})", c.drops));
    // An older finished recording of the same title on another channel name; r.Replaces points at
    // it.
    add(Recording{.ID = "old1", .Title = "Sendung rrrr", .ChannelName = "Eins SD", .Status = RecordingStatus::Done});
    Recording r = plan("rrrr", -1, 1.5);
    r.Replaces = "old1";
    add(r);
    startLoop();
    ASSERT_TRUE(waitFor([&] { return ended("rrrr"); }));
    shutDown();  // lets finish mark the replaced recording
    Recording got = get("rrrr");
    EXPECT_EQ(wordOf(got.Status), c.status);
    EXPECT_EQ(got.Error, c.error);
    // One request per interruption plus the final one that runs to the end.
    EXPECT_EQ(fake.requests("/live/").size(), size_t(c.drops + 1));
    // The size covers the pieces before each drop plus what the last connection delivered.
    EXPECT_GT(got.Size, 20000 * c.drops);
    // Only a complete replacement marks the older recording.
    EXPECT_EQ(get("old1").ReplacedBy, c.status == "done" ? "rrrr" : "");
    EXPECT_EQ(logged("„Sendung rrrr“: ältere Aufnahme als „ersetzt“ markiert (bessere Qualität auf Eins HD)"),
              c.status == "done");
}

INSTANTIATE_TEST_SUITE_P(Drops, RecorderDrops,
                         ::testing::Values(DropCase{2, "done", ""}, DropCase{3, "partial", "3 Unterbrechungen"}));

TEST_F(RecorderTest, AStreamThatNeverAnswersFailsAfterRetryingAndFollowsTheSeries) {
    // Every live request for channel 1 is answered with 404.
    fake.control(R"({"streams": {"live/1": {"error_status": 404}}})");
    Recording r = plan("nnnn", -1, 0.8);
    // Series fields, so the follow-up runs after the recording ends.
    r.SeriesRule = true;
    r.Kind = RecordingKind::Series;
    r.Series = "Sendung nnnn";
    add(r);
    startLoop();
    ASSERT_TRUE(waitFor([&] { return ended("nnnn"); }));
    Recording got = get("nnnn");
    EXPECT_EQ(got.Status, RecordingStatus::Failed);
    EXPECT_EQ(got.Error, kNoSignal);
    EXPECT_EQ(got.File, "");
    // About 0.8 s of attempts with 100 ms pauses between them.
    const size_t attempts = fake.requests("/live/").size();
    // With a 100 ms reconnect pause over about 0.8 s there are at least 3 attempts; more than 12
    // would mean attempts without a pause.
    EXPECT_GE(attempts, 3u);
    EXPECT_LE(attempts, 12u) << "reconnects without a pause";
    EXPECT_TRUE(logged("Aufnahme Sendung nnnn: Anbieter antwortet mit 404 – neuer Versuch"));
    EXPECT_EQ(filesBelow(recordDir), 0) << "a file without bytes is not kept";
    // The follow-up looks for the next episode whatever the outcome.
    EXPECT_TRUE(waitFor([&] {
        // The follow-up asks the provider's player_api for the short EPG.
        for (const auto& q : fake.requests("/player_api.php"))
            if (q.at("path").as_string().find("action=get_short_epg") != json::string::npos) return true;
        return false;
    }));
}

TEST_F(RecorderTest, AnUnreachableProviderIsRetriedWithoutItsAddressInTheLog) {
    // A port from test::freePort with nothing started on it, so every connection attempt fails.
    int port = test::freePort();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    st->Do([&](Data& d) { d.Settings.Provider.Server = base; });
    add(plan("uuuu", -1, 0.6));
    startLoop();
    ASSERT_TRUE(waitFor([&] { return ended("uuuu"); }));
    EXPECT_EQ(get("uuuu").Error, kNoSignal);
    bool retried = false;
    for (const auto& e : logEntries()) {
        if (e.Msg.starts_with("Aufnahme Sendung uuuu: Verbindung fehlgeschlagen")) retried = true;
        // The port must appear in no log line, retries included.
        EXPECT_EQ(e.Msg.find(std::to_string(port)), std::string::npos) << e.Msg;
    }
    EXPECT_TRUE(retried);
}

struct ArchiveCase {
    // knobs patches every timeshift stream of the fake; attempts is how many archive requests are
    // expected before the outcome.
    std::string knobs;
    std::string status;
    std::string error;
    size_t attempts;
    int64_t size;
};

class RecorderArchive : public RecorderTest, public ::testing::WithParamInterface<ArchiveCase> {};

TEST_P(RecorderArchive, ArchiveOutcome) {
    const auto c = GetParam();
    fake.control(R"({"streams": {"timeshift/*": )" + c.knobs + "}}");
    add(archivePlan("arch"));
    const auto began = std::chrono::steady_clock::now();
    startLoop();
    ASSERT_TRUE(waitFor([&] { return ended("arch"); }));
    // Each attempt after the first waits archiveRetry: with 3 attempts at least 400 ms pass.
    EXPECT_GE(std::chrono::steady_clock::now() - began, (c.attempts - 1) * kFast.archiveRetry);
    Recording got = get("arch");
    EXPECT_EQ(wordOf(got.Status), c.status);
    EXPECT_EQ(got.Error, c.error);
    EXPECT_EQ(got.Size, c.size);
    auto reqs = fake.requests("/timeshift/");
    // Exactly the expected number of archive requests, no more after the outcome.
    ASSERT_EQ(reqs.size(), c.attempts);
    EXPECT_TRUE(reqs[0].at("path").as_string().starts_with("/timeshift/demo/***/65/"));
    EXPECT_EQ(reqs[0].at("user_agent").as_string(), "Kavolin-MediaServer/0.5");
    EXPECT_TRUE(logged("„Sendung arch“ wird aus dem Archiv geholt (Eins HD)"));
}

INSTANTIATE_TEST_SUITE_P(
    Archive, RecorderArchive,
    ::testing::Values(ArchiveCase{R"({"total_bytes": 512000})", "failed", "Archiv lieferte keine Sendung", 1, 512000},
                      ArchiveCase{R"({"total_bytes": 2097152})", "done", "", 1, 2 * kMiB},
                      ArchiveCase{R"({"error_status": 404})", "failed", kNoSignal, 3, 0}));

struct StopCase {
    std::string knobs;
    // Timing per case, so one case can use a 60 s reconnect pause that the stop must cut short.
    RecorderTiming timing;
    bool waitForBytes;
    std::string status;
    std::string error;
};

class RecorderStop : public RecorderTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RecorderStop, StoppingByHandEndsPromptly) {
    const auto c = GetParam();
    fake.control(R"({"streams": {"live/1": )" + c.knobs + "}}");
    add(plan("ssss", -1, 60));
    startLoop(c.timing);
    ASSERT_TRUE(waitFor([&] { return get("ssss").Status == RecordingStatus::Recording; }));
    ASSERT_TRUE(waitFor([&] { return !fake.requests("/live/").empty(); }));
    // Only the first case delivers bytes before the stop; the other two never get any.
    if (c.waitForBytes) {
        // The sampler reports the rate while the recording runs.
        ASSERT_TRUE(waitFor([&] {
            auto l = liveOf("ssss");
            return l && l->Rate.size() >= 2;
        }));
        auto l = liveOf("ssss");
        EXPECT_GT(l->Bytes, 0);
        EXPECT_GT(l->Rate.back(), 0.5);  // 200 kB/s = 1.6 Mbit/s
        EXPECT_LT(l->Rate.back(), 5.0);
    }
    // An id that is not running gives false and changes nothing.
    EXPECT_FALSE(rec->stop("unknown"));
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(rec->stop("ssss"));
    ASSERT_TRUE(waitFor([&] { return ended("ssss"); }, 10s));
    // Ended within 2 s of the stop, even during a stall or a 60 s reconnect pause, so a stop
    // interrupts both.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    Recording got = get("ssss");
    EXPECT_EQ(wordOf(got.Status), c.status);
    EXPECT_EQ(got.Error, c.error);
    // A file is kept only when bytes arrived.
    EXPECT_EQ(got.File.empty(), !c.waitForBytes);
    // A stopped recording disappears from live().
    EXPECT_FALSE(liveOf("ssss"));
}

INSTANTIATE_TEST_SUITE_P(
    Stops, RecorderStop,
    ::testing::Values(StopCase{"{}", kFast, true, "partial", "Von Hand gestoppt"},
                      // Stopped during a stalled transfer and during a long reconnect pause.
                      StopCase{R"({"stall": true, "stall_after": 0})", kFast, false, "failed", kNoSignal},
                      StopCase{R"({"error_status": 404})",
                               RecorderTiming{.tick = 100ms, .reconnect = 60s, .archiveRetry = 60s, .sample = 200ms},
                               false, "failed", kNoSignal}));

TEST_F(RecorderTest, ServerStopResumesIntoTheSameFileWithoutAskingTheProvider) {
    add(plan("llll", -1, 60));
    startLoop();
    // Waits for more than 50000 bytes, so the file exists with content before the server stop.
    ASSERT_TRUE(waitFor([&] { return liveOf("llll") && liveOf("llll")->Bytes > 50000; }));
    const std::string file = get("llll").File;

    // stopAll returns after storing the outcome, so the checks below read it directly.
    rec->stopAll();
    Recording got = get("llll");
    EXPECT_EQ(got.Status, RecordingStatus::Scheduled);
    EXPECT_TRUE(got.Resume);
    EXPECT_EQ(got.Error, kResumeText);
    EXPECT_EQ(got.File, file);
    EXPECT_TRUE(logged("Aufnahme angehalten (Server wird beendet): Sendung llll – geht nach dem Neustart weiter"));
    // No recording runs after stopAll.
    EXPECT_TRUE(rec->live().empty());
    shutDown();

    // The provider now reports every connection busy: a resumed recording
    // does not ask.
    const int64_t before = fileSize(file);
    ASSERT_GT(before, 50000);
    // After this answer the final check expects no player_api request at all, so a resumed
    // recording skips the count check that a busy answer would otherwise block.
    fake.control(R"({"user_info": {"active_cons": "5", "max_connections": "5"}})");
    fake.reset();
    startLoop();
    ASSERT_TRUE(waitFor([&] { return get("llll").Status == RecordingStatus::Recording; }));
    // The resumed transfer appends to the same file: it grows by more than 50000 bytes beyond its
    // size at the stop.
    ASSERT_TRUE(waitFor([&] { return fileSize(file) > before + 50000; }));
    EXPECT_EQ(get("llll").File, file);
    EXPECT_FALSE(get("llll").Resume);
    EXPECT_TRUE(logged("Aufnahme wird nach Neustart fortgesetzt: Sendung llll (Eins HD)"));
    EXPECT_TRUE(fake.requests("/player_api.php").empty());
    ASSERT_TRUE(rec->stop("llll"));
    ASSERT_TRUE(waitFor([&] { return ended("llll"); }));
    // After the stop the stored Size matches the file again.
    EXPECT_EQ(get("llll").Size, fileSize(file));
}

TEST_F(RecorderTest, StartUpSettlesWhatThePreviousProcessLeftBehind) {
    fake.control(R"({"streams": {"timeshift/*": {"total_bytes": 2097152}}})");
    fs::create_directories(recordDir / "alt");
    const std::string oldLive = (recordDir / "alt" / "live.ts").string();
    const std::string strayArchive = (recordDir / "alt" / "archiv.ts").string();
    Recording archive = archivePlan("arch");
    // The path the recorder would choose for this archive plan itself, so the old file is reused
    // and overwritten from the start.
    const std::string oldArchive = (recordDir / folderFor(archive, {}) / fileName(archive)).string();
    fs::create_directories(fs::path(oldArchive).parent_path());
    test::writeFile(oldLive, std::string(1000, 'x'));
    test::writeFile(oldArchive, std::string(1000, 'x'));
    // The stray archive file lies in "alt", a folder the recorder would not choose, so it is
    // removed and a new file written.
    test::writeFile(strayArchive, std::string(1000, 'x'));

    // Ended an hour ago while still Scheduled: failed as missed.
    Recording missed = plan("miss", -7200, -3600);
    // Marked to resume but already over: failed as missed, its File left as it was.
    Recording resumedLate = plan("late", -7200, -3600);
    resumedLate.Resume = true;
    resumedLate.File = "/irgendwo/late.ts";
    // Still marked Recording though over: partial, with Resume cleared.
    Recording cut = plan("cut1", -7200, -3600);
    cut.Status = RecordingStatus::Recording;
    // Cancelled stays Cancelled even with Resume set.
    Recording cancelled = plan("canc", -1, 60);
    cancelled.Status = RecordingStatus::Cancelled;
    cancelled.Resume = true;
    // Still marked Recording and due for another second: continues into its 1000-byte file.
    Recording running = plan("runn", -1, 1.0);
    running.Status = RecordingStatus::Recording;
    running.File = oldLive;
    archive.Status = RecordingStatus::Recording;
    archive.File = oldArchive;
    // An archive recording whose folder has changed since: its old file goes.
    Recording moved = archivePlan("arc2");
    moved.Status = RecordingStatus::Recording;
    moved.File = strayArchive;
    for (const auto& r : {missed, resumedLate, cut, cancelled, running, archive, moved}) add(r);

    startLoop();
    ASSERT_TRUE(waitFor([&] { return ended("runn") && ended("arch") && ended("arc2"); }));
    EXPECT_EQ(get("miss").Status, RecordingStatus::Failed);
    EXPECT_EQ(get("miss").Error, "Zeit verpasst (Server war aus)");
    EXPECT_EQ(get("late").Status, RecordingStatus::Failed);
    EXPECT_EQ(get("late").Error, "Zeit verpasst (Server war aus)");
    EXPECT_EQ(get("late").File, "/irgendwo/late.ts");
    EXPECT_EQ(get("cut1").Status, RecordingStatus::Partial);
    EXPECT_EQ(get("cut1").Error, "Server wurde während der Aufnahme beendet");
    EXPECT_FALSE(get("cut1").Resume);
    EXPECT_EQ(get("canc").Status, RecordingStatus::Cancelled);

    // The live recording continues its own file, the archive starts afresh.
    EXPECT_EQ(get("runn").Status, RecordingStatus::Done);
    EXPECT_EQ(get("runn").File, oldLive);
    // The first 1000 bytes survive, so the live file is appended to, not truncated.
    EXPECT_EQ(readFile(oldLive)->substr(0, 1000), std::string(1000, 'x'));
    EXPECT_GT(fileSize(oldLive), 1000);
    EXPECT_EQ(get("arch").Status, RecordingStatus::Done);
    EXPECT_EQ(get("arch").File, oldArchive);
    // Exactly 2 MiB, not 2 MiB plus the old 1000 bytes: the archive is written from the start.
    EXPECT_EQ(fileSize(oldArchive), 2 * kMiB);
    EXPECT_EQ(get("arc2").Status, RecordingStatus::Done);
    EXPECT_NE(get("arc2").File, strayArchive);
    EXPECT_EQ(fileSize(get("arc2").File), 2 * kMiB);
    EXPECT_FALSE(fs::exists(strayArchive));
}

struct StartFailure {
    // setup changes the data and the plan inside one Do before the plan is added.
    std::function<void(Data&, Recording&, const fs::path&)> setup;
    std::string error;
};

class RecorderStartFailure : public RecorderTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(RecorderStartFailure, FailsTheRecording) {
    // A regular file, so every path below it fails with "Not a directory".
    test::writeFile(tmp / "datei", "x");
    Recording r = plan("ffff", -1, 30);
    // r is captured by reference, so setup can change the plan before add().
    st->Do([&](Data& d) { GetParam().setup(d, r, tmp.path()); });
    add(r);
    startLoop();
    ASSERT_TRUE(waitFor([&] { return ended("ffff"); }));
    EXPECT_EQ(get("ffff").Status, RecordingStatus::Failed);
    EXPECT_EQ(get("ffff").Error, GetParam().error);
    EXPECT_EQ(get("ffff").File, "");
    // A start failure happens before any live request.
    EXPECT_TRUE(fake.requests("/live/").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RecorderStartFailure,
    ::testing::Values(StartFailure{[](Data& d, Recording&, const fs::path&) { d.Settings.Provider = Provider{}; },
                                   "Kein Anbieter-Zugang – das Gerät neu koppeln"},
                      StartFailure{[](Data& d, Recording&, const fs::path& t) {
                                       // A record folder below a regular file cannot be created.
                                       d.Settings.RecordDir = (t / "datei" / "rec").string();
                                   },
                                   "Aufnahme-Ordner: Not a directory"},
                      // A resumed recording whose file cannot be opened any more.
                      StartFailure{[](Data&, Recording& r, const fs::path& t) {
                                       r.Resume = true;
                                       // A resumed file below the regular file cannot be opened.
                                       r.File = (t / "datei" / "alt.ts").string();
                                   },
                                   "Datei: Not a directory"}));

TEST_F(RecorderTest, TheRateSamplerKeepsTheNewestSixtySamples) {
    // About 2 s of stream, then silence: samples of 0 arrive long after the
    // list is full.
    fake.control(R"({"streams": {"live/1": {"rate": 400000, "stall": true, "stall_after": 800000}}})");
    add(plan("rate", -1, 60));
    // A 10 ms sample period fills 60 samples in about 0.6 s, long before the stream goes silent.
    startLoop(RecorderTiming{.tick = 100ms, .reconnect = 100ms, .archiveRetry = 200ms, .sample = 10ms});
    size_t most = 0;
    ASSERT_TRUE(waitFor([&] {
        auto l = liveOf("rate");
        if (!l) return false;
        most = std::max(most, l->Rate.size());
        // 800000 bytes at 400000 per second is about 2 s of stream; a final 0.0 with a full list
        // shows new samples push out the oldest.
        return l->Bytes >= 800000 && l->Rate.size() == 60 && l->Rate.back() == 0.0;
    }));
    // The list never held more than 60 samples at any poll.
    EXPECT_EQ(most, 60u);
}

TEST_F(RecorderTest, StopAndWaitStoresTheOutcomeAndServerStopResumesTheRest) {
    add(plan("hand", -1, 60));
    add(plan("kept", -1, 60));
    startLoop();
    ASSERT_TRUE(waitFor([&] {
        auto l = rec->live();
        // Both recordings are live and have received bytes.
        return l.size() == 2 && l[0].Bytes > 0 && l[1].Bytes > 0;
    }));

    EXPECT_FALSE(rec->stopAndWait("nope"));
    // Returns only after the outcome is stored.
    ASSERT_TRUE(rec->stopAndWait("hand"));
    // No waiting here: the outcome is stored when stopAndWait returns.
    EXPECT_EQ(get("hand").Status, RecordingStatus::Partial);
    EXPECT_EQ(get("hand").Error, "Von Hand gestoppt");
    // After its end the recording is no longer running, so a second stop gives false.
    EXPECT_FALSE(rec->stop("hand"));

    // What SIGTERM and a restart call.
    rec->stopAll();
    Recording kept = get("kept");
    EXPECT_EQ(kept.Status, RecordingStatus::Scheduled);
    EXPECT_TRUE(kept.Resume);
    EXPECT_EQ(kept.Error, kResumeText);
    EXPECT_GT(fileSize(kept.File), 0);
    EXPECT_TRUE(rec->live().empty());
}

// Lowers the process's file size limit for the scope. A write beyond it
// fails with EFBIG (SIGXFSZ is ignored meanwhile), through the same write
// path a full disk takes.
class FileSizeLimit {
public:
    // Ignores SIGXFSZ so that a write past the limit fails with EFBIG instead of ending the
    // process; only the soft limit is lowered, and active_ records whether that worked.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &oldAction_);
        rlimit lower = old_;
        lower.rlim_cur = bytes;
        active_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
    }
    // Restores the old limit, then the old SIGXFSZ action.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::sigaction(SIGXFSZ, &oldAction_, nullptr);
    }
    bool active() const { return active_; }

private:
    rlimit old_{};
    struct sigaction oldAction_ {};
    bool active_ = false;
};

enum class WriteLimit { SmallTmpfs, FileSize };

class RecorderWriteFailure : public RecorderTest, public ::testing::WithParamInterface<WriteLimit> {};

TEST_P(RecorderWriteFailure, FailsTheRecordingKeepsWhatWasWrittenAndTheStateFile) {
    // 4 MiB for the file size variant; the tmpfs is mounted with 2 MiB.
    constexpr rlim_t kLimit = 4 * kMiB;
    test::TempDir mountPoint;
    // Detaches the mount when the test leaves, also on a skip or a failed assertion; an empty path
    // means nothing was mounted.
    struct Unmount {
        fs::path at;
        ~Unmount() {
            if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount;
    // Optional, so the limit can be lifted before data.json is read.
    std::optional<FileSizeLimit> limit;
    std::string expected;
    fs::path dataDir = tmp.path();
    if (GetParam() == WriteLimit::SmallTmpfs) {
        // Needs the right to mount; the file size variant runs everywhere.
        if (::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=2m") != 0) {
            GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
        }
        unmount.at = mountPoint.path();
        dataDir = mountPoint.path();
        // Reopens the store on the tmpfs, so data.json and the recordings share the small
        // filesystem.
        open(dataDir);
        expected = std::string("Speicher: ") + std::strerror(ENOSPC);
    } else {
        limit.emplace(kLimit);
        if (!limit->active()) GTEST_SKIP() << "cannot lower the file size limit";
        expected = std::string("Speicher: ") + std::strerror(EFBIG);
    }
    fake.control(R"({"streams": {"live/1": {"rate": 0}}})");
    add(plan("full", -1, 30));
    startLoop();
    ASSERT_TRUE(waitFor([&] { return ended("full"); }));
    Recording got = get("full");
    EXPECT_EQ(got.Status, RecordingStatus::Failed);
    EXPECT_EQ(got.Error, expected);
    // The bytes written before the failure are kept, not deleted.
    EXPECT_GT(got.Size, 0);
    EXPECT_EQ(fileSize(got.File), got.Size);
    // Every byte up to the limit is kept, the piece cut by it included.
    if (GetParam() == WriteLimit::FileSize) {
        // Exactly the limit: the last write is cut at 4 MiB and what fit is counted.
        EXPECT_EQ(got.Size, int64_t(kLimit));
    }
    EXPECT_FALSE(liveOf("full"));

    // On the full disk the outcome could not be saved, but data.json is whole.
    shutDown();
    // Lifts the file size limit and restores the SIGXFSZ action before data.json is read.
    limit.reset();
    auto text = readFile(dataDir / "data.json");
    ASSERT_TRUE(text.has_value());
    boost::system::error_code ec;
    json::parse(*text, ec);
    EXPECT_FALSE(ec) << "data.json damaged";
    // The recording is still in data.json even where its outcome could not be saved.
    EXPECT_NE(text->find("\"full\""), std::string::npos);
    if (GetParam() == WriteLimit::FileSize) {
        // Under the file size limit the small data.json can still be written, so the failure text
        // is saved; on the full tmpfs it may not be.
        EXPECT_NE(text->find(expected), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, RecorderWriteFailure, ::testing::Values(WriteLimit::SmallTmpfs, WriteLimit::FileSize),
                         [](const auto& info) {
                             return std::string(info.param == WriteLimit::SmallTmpfs ? "SmallTmpfs" : "FileSize");
                         });

}  // namespace
}  // namespace kvl
