// The fake provider as a child process: player API answers, stream knobs, the
// request log and a stream that a real demuxer reads without complaint.

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Path of the clip the provider loops; the ffprobe test stats it to ask for exactly three loops of
// it.
const std::string kClip = kvl::test::builtProgram("tools/fake-provider/clip.ts").string();

// Result of one fetch: the HTTP status, the body up to the cap, and curl's result code, which is a
// write error when the cap cut the transfer short.
struct Fetched {
    long status = 0;
    std::string body;
    CURLcode code = CURLE_OK;
};

// GET (or POST with a body) of up to `cap` body bytes.
Fetched fetch(const std::string& url, size_t cap = 1 << 20, long timeoutMs = 10000, const std::string* post = nullptr,
              const char* userAgent = nullptr) {
    // Reaches the write callback through CURLOPT_WRITEDATA; as a local of fetch it lives until
    // curl_easy_perform returns.
    struct Sink {
        std::string* body;
        size_t cap;
    };
    Fetched f;
    Sink sink{&f.body, cap};
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, so an expiring timeout cannot interrupt the
    // test process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // Keeps at most cap bytes: take clips each chunk to the room left, and returning 0 once the
    // cap is reached makes curl abort, which is how an endless live stream ends. Example: cap
    // 300000, 295000 held, chunk of 16384 gives take 5000, the body hits 300000 and the transfer
    // stops. The size argument is skipped because libcurl passes it as 1.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t, size_t n, void* u) -> size_t {
        auto* s = static_cast<Sink*>(u);
        const size_t take = std::min(n, s->cap - s->body->size());
        s->body->append(d, take);
        return s->body->size() >= s->cap ? 0 : n;
    });
    if (userAgent) curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent);
    // Giving POSTFIELDS makes the request a POST; an empty string still posts, which the /_reset
    // calls rely on. The explicit size avoids measuring the body by its terminating zero.
    if (post) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(post->size()));
    }
    f.code = curl_easy_perform(c);
    // Read even after an aborted transfer, so a stream cut by the cap or the timeout still reports
    // the 200 of the headers already received.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_cleanup(c);
    return f;
}

class FakeProvider : public kvl::test::FakeProviderProcess {
public:
    using FakeProviderProcess::FakeProviderProcess;

    // Posts a JSON patch to the provider's control endpoint, expects 200 and returns the parsed
    // answer.
    json::value control(const std::string& patch) {
        auto f = fetch(base() + "/_control", 1 << 20, 10000, &patch);
        EXPECT_EQ(f.status, 200) << f.body;
        return json::parse(f.body);
    }

    // Replaces the stream knobs.
    void setStreams(const std::string& streams) {
        // Clearing with null first keeps keys of the previous knob set from surviving alongside
        // the new one.
        control(R"({"streams": null})");
        control(R"({"streams": )" + streams + "}");
    }

    // Asks the player API; the query must carry the credentials.
    json::value api(const std::string& query) {
        return json::parse(fetch(base() + "/player_api.php?" + query).body);
    }
};

// The password holds a space and a slash, so URLs must encode it: form-style in kCreds,
// percent-encoded in the kLive path. LOGFILE is a placeholder swapped for a real path before
// start.
constexpr const char* kConfig = R"({
  "username": "kunde", "password": "ge heim/1",
  "log_file": "LOGFILE",
  "channels": [
    {"stream_id": 101, "name": "Nachrichten24", "category_id": "1", "tv_archive": 1, "tv_archive_duration": "7"},
    {"stream_id": 102, "name": "Kino", "category_id": "2"}
  ],
  "guide": {"101": [{"title": "Tagesschau", "description": "Nachrichten", "start_in_minutes": 30, "duration_minutes": 15}]}
})";

const std::string kCreds = "username=kunde&password=ge+heim%2F1";
const std::string kLive = "/live/kunde/ge%20heim%2F1/";

class FakeProviderTest : public ::testing::Test {
protected:
    // One provider process serves the whole suite; curl is initialised before any handle exists,
    // and the log name carries the pid so two runs at once do not share a file.
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        std::string cfg = kConfig;
        const auto log = (fs::temp_directory_path() / ("fake-provider-log-" + std::to_string(::getpid()))).string();
        // 7 is the length of "LOGFILE".
        cfg.replace(cfg.find("LOGFILE"), 7, log);
        logPath_ = log;
        provider_ = new FakeProvider(cfg);
    }
    static void TearDownTestSuite() {
        delete provider_;
        std::remove(logPath_.c_str());
    }
    // Every test starts clean: the request log is reset and all stream knobs cleared; an empty
    // base means the process never came up.
    void SetUp() override {
        ASSERT_FALSE(provider_->base().empty()) << "fake-provider did not start";
        std::string none;
        // The reset is sent as a POST, hence the empty body.
        fetch(provider_->base() + "/_reset", 1024, 10000, &none);
        provider_->control(R"({"streams": null})");
    }

    static FakeProvider* provider_;
    static std::string logPath_;
};

FakeProvider* FakeProviderTest::provider_ = nullptr;
std::string FakeProviderTest::logPath_;

TEST_F(FakeProviderTest, AccountStatusKeepsTheConfiguredJsonTypes) {
    // A number, a string, null, a padded string and zero: each must come back with its JSON type
    // unchanged, checked by serialising it again. auth stays 1 although status says Expired; a
    // wrong password gets only auth 0.
    const std::vector<std::string> values = {"2", "\"2\"", "null", "\" 3 \"", "0"};
    for (const auto& v : values) {
        provider_->control(R"({"user_info": {"active_cons": )" + v + R"(, "max_connections": )" + v +
                           R"(, "exp_date": )" + v + R"(, "status": "Expired"}})");
        auto info = provider_->api(kCreds).at("user_info").as_object();
        EXPECT_EQ(json::serialize(info.at("active_cons")), v);
        EXPECT_EQ(json::serialize(info.at("max_connections")), v);
        EXPECT_EQ(json::serialize(info.at("exp_date")), v);
        EXPECT_EQ(info.at("status"), "Expired");
        EXPECT_EQ(info.at("auth"), 1);
    }
    auto refused = provider_->api("username=kunde&password=falsch");
    EXPECT_EQ(json::serialize(refused), R"({"user_info":{"auth":0}})");
}

TEST_F(FakeProviderTest, ChannelsAndGuide) {
    auto all = provider_->api(kCreds + "&action=get_live_streams").as_array();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].at("stream_id"), 101);
    EXPECT_EQ(all[0].at("tv_archive_duration"), "7");
    EXPECT_EQ(all[1].at("stream_type"), "live");
    // Filtering by category "2" leaves only Kino.
    auto news = provider_->api(kCreds + "&action=get_live_streams&category_id=2").as_array();
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].at("name"), "Kino");

    auto guide = provider_->api(kCreds + "&action=get_simple_data_table&stream_id=101").at("epg_listings").as_array();
    ASSERT_EQ(guide.size(), 1u);
    const auto& l = guide[0].as_object();
    EXPECT_EQ(l.at("title"), "VGFnZXNzY2hhdQ==");  // Base64 of "Tagesschau"
    // Timestamps arrive as strings; 15 minutes is 900 s, and the start falls on a whole minute.
    const long long start = std::stoll(std::string(l.at("start_timestamp").as_string()));
    const long long stop = std::stoll(std::string(l.at("stop_timestamp").as_string()));
    EXPECT_EQ(stop - start, 15 * 60);
    EXPECT_EQ(start % 60, 0);
    EXPECT_EQ(l.at("start").as_string().size(), 19u);  // YYYY-MM-DD HH:MM:SS

    // Channel 102 has no guide entries in kConfig, yet three are asked for and expected; each must
    // end after now, with 5 s slack for the clock.
    auto next = provider_->api(kCreds + "&action=get_short_epg&limit=3&stream_id=102").at("epg_listings").as_array();
    ASSERT_EQ(next.size(), 3u);
    const long long now = std::time(nullptr);
    for (const auto& e : next) EXPECT_GT(std::stoll(std::string(e.at("stop_timestamp").as_string())), now - 5);
}

// One knob setting and the answers to expect, requested in order against live/101.
struct KnobCase {
    const char* name;
    const char* streams;                          // the "streams" configuration
    std::vector<std::pair<long, size_t>> expect;  // per request: status, body bytes (capped at 300000)
};

TEST_F(FakeProviderTest, StreamKnobs) {
    const KnobCase cases[] = {
        {"404 always", R"({"live/101": {"error_status": 404}})", {{404, 0}, {404, 0}}},
        {"404 twice then fine", R"({"101": {"error_status": 404, "error_first": 2}})",
         {{404, 0}, {404, 0}, {200, 300000}}},
        {"drop twice then fine", R"({"live/*": {"drop_after": 5000, "drop_first": 2}})",
         {{200, 5000}, {200, 5000}, {200, 300000}}},
        {"total bytes", R"({"*": {"total_bytes": 12345}})", {{200, 12345}, {200, 12345}}},
        {"other channel unaffected", R"({"live/102": {"error_status": 503}})", {{200, 300000}}},
        {"stall after head", R"({"live/101": {"stall": true, "stall_after": 1000}})", {{200, 1000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string none;
        fetch(provider_->base() + "/_reset", 1024, 10000, &none);
        provider_->setStreams(c.streams);
        for (const auto& [status, bytes] : c.expect) {
            // The 1500 ms timeout ends the stalled stream once its 1000 head bytes are in.
            auto f = fetch(provider_->base() + kLive + "101.ts", 300000, 1500);
            EXPECT_EQ(f.status, status);
            EXPECT_EQ(f.body.size(), bytes);
            if (bytes > 0) {
                EXPECT_EQ(f.body[0], 0x47);  // TS sync byte
            }
        }
    }
}

// The password must show as *** in a query string and in a path alike; curl sends no User-Agent
// unless given one, so the first entry has null.
TEST_F(FakeProviderTest, RequestsAreLoggedWithoutPassword) {
    fetch(provider_->base() + "/player_api.php?" + kCreds + "&action=get_live_streams");
    fetch(provider_->base() + "/timeshift/kunde/ge%20heim%2F1/97/2025-03-01:20-13/101.ts", 1000, 10000, nullptr,
          "Kavolin-MediaServer/0.5");
    auto log = json::parse(fetch(provider_->base() + "/_requests").body).as_array();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].at("path"), "/player_api.php?username=kunde&password=***&action=get_live_streams");
    EXPECT_EQ(log[1].at("path"), "/timeshift/kunde/***/97/2025-03-01:20-13/101.ts");
    EXPECT_EQ(log[1].at("method"), "GET");
    EXPECT_TRUE(log[0].at("user_agent").is_null());
    EXPECT_EQ(log[1].at("user_agent"), "Kavolin-MediaServer/0.5");

    // The log file on disk must be masked too; no "heim" proves no form of the password got
    // through.
    std::ifstream in(logPath_);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(file.find("/timeshift/kunde/***/97/2025-03-01:20-13/101.ts"), std::string::npos);
    EXPECT_EQ(file.find("heim"), std::string::npos);

    std::string none;
    // A reset empties the request log.
    fetch(provider_->base() + "/_reset", 1024, 10000, &none);
    EXPECT_EQ(fetch(provider_->base() + "/_requests").body, "[]");
}

TEST_F(FakeProviderTest, BadControlPatchIsRefusedAndChangesNothing) {
    // A misspelt knob is refused with 400 naming it, and the stream stays untouched: a full 50000
    // bytes arrive, so no drop was applied.
    const std::string patch = R"({"streams": {"live/101": {"drop_aftr": 5}}})";
    auto f = fetch(provider_->base() + "/_control", 1 << 20, 10000, &patch);
    EXPECT_EQ(f.status, 400);
    EXPECT_NE(f.body.find("drop_aftr"), std::string::npos);
    EXPECT_EQ(fetch(provider_->base() + kLive + "101.ts", 50000).body.size(), 50000u);
}

// Three whole loops of the clip, two seams included, must demux and decode
// without a single error.
TEST_F(FakeProviderTest, LiveStreamIsReadableByFfprobe) {
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe not installed";
    struct stat st{};
    ASSERT_EQ(::stat(kClip.c_str(), &st), 0) << kClip;
    // Cap one byte above total, so a body of exactly total proves the provider ended the stream
    // itself.
    const size_t total = size_t(st.st_size) * 3;
    provider_->control(R"({"streams": {"live/101": {"total_bytes": )" + std::to_string(total) + "}}}");
    auto f = fetch(provider_->base() + kLive + "101.ts", total + 1, 30000);
    ASSERT_EQ(f.status, 200);
    ASSERT_EQ(f.body.size(), total);
    const auto file = provider_->dir() / "capture.ts";
    std::ofstream(file, std::ios::binary) << f.body;

    // -v error prints only errors, -count_frames decodes every frame, and csv=p=0 prints bare
    // values; stderr is merged so any error text lands in out.
    const std::string cmd = "ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 '" +
                            file.string() + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        EXPECT_EQ(::pclose(p), 0) << out;
    }
    // Only the stream lines: codec and frame count, no error text.
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    EXPECT_NE(out.find("h264,750"), std::string::npos) << out;  // 3 × 10 s at 25 fps
    // The audio line must be there too, whatever its frame count.
    EXPECT_NE(out.find("aac,"), std::string::npos) << out;
}

}  // namespace
