// Playback on the real binary with real clients: ffmpeg plays a recording
// through the HLS playlist, ffprobe reads every segment on its own, and curl
// fetches byte ranges of the whole file.

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "testsupport.h"

namespace kvl::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The paired device in the state carries this token, and every test sends it either as a token
// query parameter or as a Bearer header.
const std::string kToken = "5e1f0c2a9b8d7e6f5e1f0c2a9b8d7e6f5e1f0c2a9b8d7e6f5e1f0c2a9b8d7e6f";

double probeDuration(const std::string& ffprobe, const std::string& file) {
    // Asks ffprobe for the container duration alone, printed as a bare number. A failed run gives
    // -1, so the comparisons that follow fail instead of passing by chance.
    ToolRun r = runTool({ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file});
    return r.status == 0 ? std::atof(r.out.c_str()) : -1;
}

// The EXTINF durations of a playlist.
std::vector<double> segmentDurations(const std::string& playlist) {
    std::vector<double> out;
    std::istringstream lines(playlist);
    // Each #EXTINF line adds one entry. atof starts just past the 8-character tag and stops at the
    // comma before the title, so "#EXTINF:2.000," gives 2.0. Segment URIs and other tags are
    // skipped.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("#EXTINF:")) out.push_back(std::atof(line.c_str() + 8));
    return out;
}

// One 30-second clip is built per suite and shared by all tests. Each test gets its own temporary
// folder and a fresh server whose state lists that clip as finished recording rec1.
class PlaybackProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ffmpeg = findProgram("ffmpeg");
        ffprobe = findProgram("ffprobe");
        curl = findProgram("curl");
        // Without ffmpeg or ffprobe, clip stays empty and clips stays null, and SetUp then skips
        // every test. curl is needed by only one test, so its absence does not stop the clip being
        // made.
        if (ffmpeg.empty() || ffprobe.empty()) return;
        clips = new TempDir();
        clip = (clips->path() / "clip.ts").string();
        // A GOP of 50 frames at 25 fps puts a keyframe every 2 seconds, and 30 seconds of it
        // leaves ample room for the at-least-four-segments checks.
        ToolRun made = runTool({ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i",
                        "sine", "-t", "30", "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-c:a", "aac", "-f",
                        "mpegts", clip});
        if (made.status != 0) {
            ADD_FAILURE() << "ffmpeg could not make the clip: " << made.err;
            // An empty clip makes SetUp's ASSERT_FALSE fail each test rather than skip it, so a
            // broken encoder is reported.
            clip.clear();
        }
    }
    static void TearDownTestSuite() {
        // clips is null when the tools were missing, and deleting null does nothing.
        delete clips;
        clips = nullptr;
    }

    void SetUp() override {
        if (ffmpeg.empty() || ffprobe.empty()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        ASSERT_FALSE(clip.empty());
        // The clip lives outside the recordings folder, so the start-up sorting leaves it where it is.
        const std::string extra =
            R"("devices":[{"id":"d1","name":"Fernseher","profile":"Familie","profileId":"pf1","token":")" + kToken +
            R"(","paired":"2025-01-01T00:00:00Z"}],)"
            R"("recordings":[{"id":"rec1","title":"Testbild","status":"done","file":")" + clip +
            R"(","size":)" + std::to_string(fs::file_size(clip)) + "}]";
        std::string state = stateWithAdmin("admin", "geheim123", extra);
        const std::string recordDir = (t.path() / "aufnahmen").string();
        // 14 is the length of the matched text "recordDir":"", so exactly that empty setting is
        // swapped for one naming the per-test recordings folder.
        state.replace(state.find(R"("recordDir":"")"), 14, R"("recordDir":")" + recordDir + "\"");
        writeFile(t / "data" / "data.json", state);
        srv = std::make_unique<ServerProcess>(
            ServerProcess::Options{t / "data", {}, {{"HOME", t.path().string()}}});
        ASSERT_TRUE(srv->waitReady()) << srv->child().err();
    }

    std::string url(const std::string& path) const { return srv->base() + "/api/recordings/rec1/" + path; }

    static inline std::string ffmpeg, ffprobe, curl, clip;
    static inline TempDir* clips = nullptr;
    // srv is declared after t, so it is destroyed first, while its data folder still exists.
    TempDir t;
    std::unique_ptr<ServerProcess> srv;
};

TEST_F(PlaybackProcess, FfmpegCopiesTheWholeRecordingThroughThePlaylist) {
    HttpReply pl = httpGet(url("hls.m3u8?token=" + kToken));
    ASSERT_EQ(pl.status, 200) << pl.body;
    const auto durs = segmentDurations(pl.body);
    ASSERT_GE(durs.size(), 4u) << pl.body;
    // Segment lengths vary with keyframe placement, so the longest one serves as the tolerance for
    // the duration comparisons.
    const double longest = *std::max_element(durs.begin(), durs.end());

    const std::string out = (t.path() / "copy.ts").string();
    ToolRun copy = runTool({ffmpeg, "-v", "error", "-i", url("hls.m3u8?token=" + kToken), "-c", "copy", "-y", out});
    EXPECT_EQ(copy.status, 0) << copy.err;
    // With -v error, any warning ffmpeg prints while reading the playlist or segments fails the
    // test, not just a non-zero exit.
    EXPECT_EQ(copy.err, "");

    const double source = probeDuration(ffprobe, clip);
    // Guards against a truncated clip, which would make the later comparisons meaningless.
    ASSERT_GT(source, 29);
    EXPECT_NEAR(probeDuration(ffprobe, out), source, longest);
    double listed = 0;
    for (double d : durs) listed += d;
    EXPECT_NEAR(listed, source, longest);
}

TEST_F(PlaybackProcess, EverySegmentPlaysOnItsOwn) {
    // The Bearer header is accepted in place of the token query parameter.
    const auto durs = segmentDurations(httpGet(url("hls.m3u8"), {"Authorization: Bearer " + kToken}).body);
    ASSERT_GE(durs.size(), 4u);
    const std::string source = readFile(clip);
    for (size_t i = 0; i < durs.size(); ++i) {
        HttpReply seg = httpGet(url("seg/" + std::to_string(i) + ".ts?token=" + kToken));
        ASSERT_EQ(seg.status, 200) << i;
        EXPECT_EQ(seg.header("content-type"), "video/mp2t");
        EXPECT_EQ(seg.header("content-length"), std::to_string(seg.body.size())) << i;
        if (i == 0) {
            // Segment 0 must be exactly a prefix of the file, so it carries the file's own tables.
            EXPECT_TRUE(source.starts_with(seg.body));
        } else {
            // The program tables first, then a piece of the file.
            EXPECT_NE(source.find(seg.body.substr(376)), std::string::npos) << i;
            // Later segments start with 376 bytes, two 188-byte TS packets of tables, followed by
            // a byte-exact slice of the file. Both packet starts must carry the sync byte 0x47.
            EXPECT_EQ(uint8_t(seg.body[0]), 0x47);
            EXPECT_EQ(uint8_t(seg.body[188]), 0x47);
        }
        const std::string file = (t.path() / ("seg" + std::to_string(i) + ".ts")).string();
        writeFile(file, seg.body);
        ToolRun probe = runTool({ffprobe, "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file});
        EXPECT_EQ(probe.status, 0) << i << probe.err;
        EXPECT_EQ(probe.err, "") << i;
        EXPECT_NE(probe.out.find("video"), std::string::npos) << i << probe.out;
        // ffprobe must agree with the playlist's EXTINF for each segment within one second.
        EXPECT_NEAR(probeDuration(ffprobe, file), durs[i], 1.0) << i;
    }
    // An index one past the last listed segment gives 404.
    EXPECT_EQ(httpGet(url("seg/" + std::to_string(durs.size()) + ".ts?token=" + kToken)).status, 404);
}

TEST_F(PlaybackProcess, CurlFetchesExactByteRanges) {
    if (curl.empty()) GTEST_SKIP() << "curl is needed";
    const std::string source = readFile(clip);
    const std::string part = (t.path() / "part.bin").string();
    // -f makes curl exit non-zero on an HTTP error, and -w prints only the status. The inclusive
    // range 1000-1999 is 1000 bytes, hence substr(1000, 1000).
    ToolRun r = runTool({curl, "-s", "-S", "-f", "-r", "1000-1999", "-H", "Authorization: Bearer " + kToken, "-o", part,
                 "-w", "%{http_code}", url("file")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "206");
    EXPECT_TRUE(readFile(part) == source.substr(1000, 1000));

    ToolRun head = runTool({curl, "-s", "-S", "-I", url("file?token=" + kToken)});
    ASSERT_EQ(head.status, 0) << head.err;
    EXPECT_NE(head.out.find("Content-Length: " + std::to_string(source.size())), std::string::npos) << head.out;
    EXPECT_NE(head.out.find("Content-Disposition: inline"), std::string::npos) << head.out;
    EXPECT_NE(head.out.find("Last-Modified: "), std::string::npos) << head.out;
    EXPECT_NE(head.out.find("Accept-Ranges: bytes"), std::string::npos) << head.out;

    // The validators work: unchanged since then is 304, a range past the end 416.
    const size_t at = head.out.find("Last-Modified: ") + 15;
    // The value starts after the 15-character "Last-Modified: " and runs to the CR. Sending it
    // back as If-Modified-Since must give 304.
    const std::string lastModified = head.out.substr(at, head.out.find('\r', at) - at);
    ToolRun unchanged = runTool({curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "If-Modified-Since: " + lastModified,
                             url("file?token=" + kToken)});
    EXPECT_EQ(unchanged.out, "304");
    // A range beginning at the file size, one past the last byte, must be refused with 416.
    ToolRun beyond = runTool({curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "-r",
                          std::to_string(source.size()) + "-", url("file?token=" + kToken)});
    EXPECT_EQ(beyond.out, "416");

    // HEAD on a segment announces the tables plus the byte range.
    HttpReply seg1 = httpGet(url("seg/1.ts?token=" + kToken));
    ASSERT_EQ(seg1.status, 200);
    ToolRun segHead = runTool({curl, "-s", "-S", "-I", url("seg/1.ts?token=" + kToken)});
    ASSERT_EQ(segHead.status, 0) << segHead.err;
    // The trailing CRLF keeps the match exact, so a longer length that merely starts with these
    // digits does not pass.
    EXPECT_NE(segHead.out.find("Content-Length: " + std::to_string(seg1.body.size()) + "\r\n"), std::string::npos)
        << segHead.out;
    EXPECT_NE(segHead.out.find("Content-Type: video/mp2t"), std::string::npos) << segHead.out;

    // A web user may not download a finished recording.
    const std::string cookie = login(srv->base(), "admin", "geheim123");
    ASSERT_FALSE(cookie.empty());
    // A cookie session gets 403 on the file itself, while the info endpoint below still answers
    // for it.
    HttpReply refused = httpGet(url("file"), {"Cookie: kvl_session=" + cookie});
    EXPECT_EQ(refused.status, 403);
    auto info = boost::json::parse(httpGet(url("info"), {"Cookie: kvl_session=" + cookie}).body).as_object();
    EXPECT_EQ(info.at("size").to_number<int64_t>(), int64_t(source.size()));
    // The server's duration must agree with ffprobe's reading of the same file within half a
    // second.
    EXPECT_NEAR(info.at("duration").to_number<double>(), probeDuration(ffprobe, clip), 0.5);
}

TEST_F(PlaybackProcess, TestClipAndSpeedTest) {
    // No token or cookie is sent, yet the test expects 200.
    HttpReply clipReply = httpGet(srv->base() + "/api/test-video");
    ASSERT_EQ(clipReply.status, 200);
    EXPECT_EQ(clipReply.header("content-type"), "video/mp4");
    const std::string file = (t.path() / "testvideo.mp4").string();
    writeFile(file, clipReply.body);
    ToolRun probe = runTool({ffprobe, "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", file});
    EXPECT_EQ(probe.status, 0) << probe.err;
    // The exact output allows one stream line only: an H.264 video at 640x360 and no audio stream.
    EXPECT_EQ(probe.out, "h264,640,360\n") << "one video stream, no sound";
    EXPECT_NEAR(probeDuration(ffprobe, file), 3.0, 0.05);

    HttpReply speed = httpGet(srv->base() + "/api/speedtest?mb=3", {"Authorization: Bearer " + kToken});
    EXPECT_EQ(speed.status, 200);
    // 3u << 20 is 3 × 1,048,576 = 3,145,728 bytes, matching mb=3.
    EXPECT_EQ(speed.body.size(), 3u << 20);
    EXPECT_EQ(speed.header("cache-control"), "no-store");
}

}  // namespace
}  // namespace kvl::test
