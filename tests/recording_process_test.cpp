// A live recording on the real binary across SIGTERM: the state file keeps it
// to resume, and the next start appends to the same file without asking the
// provider for a free connection.

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>

#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "testsupport.h"

namespace kvl::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

// The same password goes to the fake provider and the stored provider settings; the end of the
// test checks it never reached the log.
constexpr const char* kPassword = "geheim-PW_4410";

// Formats a moment as UTC to the second, e.g. 0 gives "1970-01-01T00:00:00Z".
std::string utc(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Re-reads data.json on each call to see what the server last saved. With no recording of that id
// it returns an empty object, on which at() throws.
json::object recordingIn(const fs::path& dataDir, const std::string& id) {
    auto v = json::parse(readFile(dataDir / "data.json"));
    for (auto& r : v.at("recordings").as_array())
        if (r.at("id").as_string() == id) return r.as_object();
    return {};
}

// Polls every 50 ms until the deadline, then checks once more so a condition met right at the edge
// still counts.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 20s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

// A file not yet there counts as 0 bytes instead of throwing, so a wait can begin before the
// recording creates it.
std::uintmax_t sizeOf(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

TEST(RecordingProcess, SigtermKeepsALiveRecordingAndTheNextStartAppendsToItsFile) {
    // Doubled braces are literal braces for fmt. The provider reports 0 of 1 connections busy, so
    // the first start may record.
    FakeProviderProcess fake(fmt::format(R"({{
        "username": "demo", "password": "{}",
        "user_info": {{"active_cons": "0", "max_connections": "1"}},
        "channels": [{{"stream_id": 1, "name": "Eins HD"}}],
        "streams": {{"live/*": {{"rate": 300000}}}}
    }})",
                                         kPassword));
    ASSERT_FALSE(fake.base().empty()) << "fake provider did not start";

    TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path recDir = tmp / "rec";
    fs::create_directories(data);
    const std::time_t now = std::time(nullptr);
    // The recording runs from one second ago to 300 s ahead with no padding, so it is due the
    // moment the server starts; it was created a minute earlier.
    writeFile(data / "data.json", fmt::format(R"({{
        "settings": {{"setupDone": true, "language": "de", "recordDir": "{}", "maxParallel": 1,
                      "padSet": true, "padBefore": 0, "padAfter": 0,
                      "provider": {{"server": "{}", "username": "demo", "password": "{}", "maxConnections": 1}}}},
        "recordings": [{{"id": "abend1", "title": "Abendschau", "channelId": "1", "channelName": "Eins HD",
                         "start": "{}", "end": "{}", "kind": "other", "requester": "erika",
                         "status": "scheduled", "created": "{}"}}]
    }})",
                                              recDir.string(), fake.base(), kPassword, utc(now - 1), utc(now + 300),
                                              utc(now - 60)));

    std::string file;
    std::uintmax_t before = 0;
    {
        ServerProcess srv({.dataDir = data});
        ASSERT_TRUE(srv.waitReady());
        // The file name is taken only once the status is recording, and the wait ends when more
        // than 100000 bytes exist, so there is something to append to.
        ASSERT_TRUE(waitFor([&] {
            auto r = recordingIn(data, "abend1");
            if (!r.contains("file") || r.at("status").as_string() != "recording") return false;
            file = std::string(r.at("file").as_string());
            return sizeOf(file) > 100000;
        })) << readFile(data / "data.json");

        srv.child().signal(SIGTERM);
        ASSERT_EQ(srv.child().wait(10s), 0);
        // The size is taken after the exit, so it is the baseline for the growth the second start
        // must add.
        before = sizeOf(file);
    }

    auto kept = recordingIn(data, "abend1");
    // After an orderly stop the recording is scheduled again, marked resume, and keeps its file.
    EXPECT_EQ(kept.at("status").as_string(), "scheduled");
    ASSERT_TRUE(kept.contains("resume"));
    EXPECT_TRUE(kept.at("resume").as_bool());
    EXPECT_EQ(kept.at("file").as_string(), file);
    const std::string log = readFile(data / "protokoll.jsonl");
    EXPECT_NE(log.find("Aufnahme angehalten (Server wird beendet): Abendschau – geht nach dem Neustart weiter"),
              std::string::npos)
        << log;

    // Every connection of the account now counts as busy: only a recording
    // that asks first would wait.
    ASSERT_EQ(fake.control(R"({"user_info": {"active_cons": "1", "max_connections": "1"}})").status, 200);
    {
        ServerProcess srv({.dataDir = data});
        ASSERT_TRUE(srv.waitReady());
        // A further 100000 bytes beyond the baseline, in the same file, shows the second start
        // appended to it despite the busy account.
        EXPECT_TRUE(waitFor([&] {
            auto r = recordingIn(data, "abend1");
            return r.at("status").as_string() == "recording" && sizeOf(file) > before + 100000;
        })) << readFile(data / "data.json");
        EXPECT_EQ(recordingIn(data, "abend1").at("file").as_string(), file);
        srv.child().signal(SIGTERM);
        EXPECT_EQ(srv.child().wait(10s), 0);
    }

    // One file, grown in place; the password never reached the log.
    int files = 0;
    // One regular file under the recording folder means the second start made no new file.
    for (const auto& e : fs::recursive_directory_iterator(recDir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
    const std::string fullLog = readFile(data / "protokoll.jsonl");
    EXPECT_EQ(fullLog.find(kPassword), std::string::npos);
    // The provider address must stay out of the log as well.
    EXPECT_EQ(fullLog.find(fake.base()), std::string::npos);
}

}  // namespace
}  // namespace kvl::test
