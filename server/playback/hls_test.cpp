/*
 * Unit tests of the HLS helpers: target duration, playlist text with and without a token,
 * segment-number parsing and segment plans. They run first on hand-built indexes and then on
 * transport-stream files written to a temporary directory and indexed through a TsIndexCache. The
 * hand-built cases pin exact numbers, and the file cases check that the same rules hold for what
 * the index finds in generated packets.
 */
#include "playback/hls.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "playback/ts_test_writer.h"
#include "testsupport.h"

namespace kvl {
namespace {

// Builds an index whose segments lie back to back, 1880 bytes (ten 188-byte packets) each, with
// the given durations and a 376-byte header; segment i spans [i*1880, (i+1)*1880).
tsIndex indexWith(std::vector<double> durs) {
    tsIndex idx;
    idx.header = std::string(376, 'H');
    int64_t off = 0;
    for (double d : durs) {
        idx.segs.push_back({off, off + 1880, d});
        off += 1880;
    }
    return idx;
}

TEST(HlsTest, TargetDurationRoundsUpAtTheThirdDecimal) {
    // The largest segment decides, so {3.46, 6.0, 2.0} gives 6; 6.001 gives 7 while 6.0005 stays
    // at 6, and 0.5 or an empty list give the floor of 1.
    const std::vector<std::pair<std::vector<double>, int>> cases = {
        {{6.0}, 6}, {{6.001}, 7}, {{6.0, 6.0005}, 6}, {{0.5}, 1}, {{}, 1}, {{3.46, 6.0, 2.0}, 6}, {{714.46}, 715},
    };
    for (const auto& [durs, want] : cases) {
        EXPECT_EQ(hlsTargetDuration(indexWith(durs).segs), want) << fmt::format("{}", durs.empty() ? -1 : durs[0]);
    }
}

TEST(HlsTest, PlaylistListsEverySegmentAndEnds) {
    const tsIndex idx = indexWith({6.0, 7.2, 2.4567});
    // The 7.2 s segment sets the target to 8, 2.4567 is printed as 2.457 in its EXTINF line, the
    // media sequence is 0 and ENDLIST closes the list.
    EXPECT_EQ(hlsPlaylist(idx, ""),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:8\n"
              "#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXTINF:6.000,\nseg/0.ts\n"
              "#EXTINF:7.200,\nseg/1.ts\n"
              "#EXTINF:2.457,\nseg/2.ts\n"
              "#EXT-X-ENDLIST\n");
}

TEST(HlsTest, PlaylistCarriesTheTokenOnEverySegment) {
    const tsIndex idx = indexWith({6.0, 6.0});
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string pl = hlsPlaylist(idx, token);
    EXPECT_NE(pl.find("\nseg/0.ts?token=" + token + "\n"), std::string::npos) << pl;
    EXPECT_NE(pl.find("\nseg/1.ts?token=" + token + "\n"), std::string::npos) << pl;

    // Anything but a plain token stays inside the URL line.
    const std::string odd = hlsPlaylist(idx, "a b\n#EXT-X-ENDLIST\nhttp://x/&y");
    EXPECT_NE(odd.find("\nseg/0.ts?token=a+b%0A%23EXT-X-ENDLIST%0Ahttp%3A%2F%2Fx%2F%26y\n"), std::string::npos) << odd;
    // Equal newline counts show that the encoded token added no line to the playlist.
    EXPECT_EQ(std::count(odd.begin(), odd.end(), '\n'), std::count(pl.begin(), pl.end(), '\n'));
}

TEST(HlsTest, SegmentNumbers) {
    // One lowercase ".ts" may follow the digits. A sign is read, so "-1" parses and is left for
    // planSegment to refuse. Spaces, exponents, a lone sign and twenty nines, which do not fit
    // int64, give nullopt.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
        {"3", 3},     {"3.ts", 3},          {"03", 3},           {"003.ts", 3},      {"0", 0},
        {"-1", -1},   {"+2", 2},            {"", std::nullopt},  {".ts", std::nullopt}, {"3.TS", std::nullopt},
        {"3.ts.ts", std::nullopt},          {"x", std::nullopt}, {" 3", std::nullopt},  {"3 ", std::nullopt},
        {"1e3", std::nullopt},              {"-", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parseSegmentNumber(text), want) << text;
}

TEST(HlsTest, SegmentPlanAddsTheHeaderFromTheSecondSegmentOn) {
    tsIndex idx = indexWith({6.0, 6.0, 3.0, 1.0});
    // The first segment starts at byte 0, where the file's own tables lie, so its plan carries no
    // prefix.
    idx.segs[0].off = 0;
    auto first = planSegment(idx, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->offset, 0u);
    EXPECT_EQ(first->length, 1880u);
    EXPECT_TRUE(first->prefix.empty());
    EXPECT_EQ(first->contentLength(), 1880u);

    // Index 3 is the last of four segments: offset 3*1880 = 5640, and the 376-byte header in front
    // makes 1880 + 376 = 2256 bytes in all.
    auto third = planSegment(idx, 3);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->offset, 3u * 1880);
    EXPECT_EQ(third->length, 1880u);
    EXPECT_EQ(third->prefix, idx.header);
    EXPECT_EQ(third->contentLength(), 1880u + 376);

    // Only indexes 0 to size-1 are segments, so -1 and 4 both give nullopt.
    EXPECT_FALSE(planSegment(idx, -1));
    EXPECT_FALSE(planSegment(idx, 4));
}

// Each test writes a 30-second generated stream to a fresh file and gives it a cache of its own.
class RecordingHlsTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string file = (dir / "Aufnahme.ts").string();
    tstest::Stream stream = tstest::makeStream({.seconds = 30});
    TsIndexCache cache;

    void SetUp() override { test::writeFile(file, stream.data); }
};

TEST_F(RecordingHlsTest, PlaylistOfARecordingFile) {
    auto pl = recordingPlaylist(cache, file, "tok");
    ASSERT_TRUE(pl) << pl.error();
    // Five segments: four of exactly 6.000 s and a last one of 6.460 s, which raises the target to
    // 7.
    EXPECT_EQ(*pl,
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:7\n"
              "#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXTINF:6.000,\nseg/0.ts?token=tok\n#EXTINF:6.000,\nseg/1.ts?token=tok\n"
              "#EXTINF:6.000,\nseg/2.ts?token=tok\n#EXTINF:6.000,\nseg/3.ts?token=tok\n"
              "#EXTINF:6.460,\nseg/4.ts?token=tok\n#EXT-X-ENDLIST\n");
}

TEST_F(RecordingHlsTest, SegmentsAddressedByNumber) {
    // The expected prefix is the stream's PAT packet followed by its PMT packet, 188 bytes each.
    const std::string header = stream.data.substr(stream.patOff, 188) + stream.data.substr(stream.pmtOff, 188);
    for (const char* n : {"3", "3.ts", "03"}) {
        auto plan = recordingSegmentPlan(cache, file, n);
        ASSERT_TRUE(plan) << n;
        // Segment 3 runs from the packet of frame 450 up to that of frame 600, and segment 0 ends
        // at frame 150, so segments here break every 150 frames.
        EXPECT_EQ(plan->offset, stream.frames[450].off) << n;
        EXPECT_EQ(plan->length, stream.frames[600].off - stream.frames[450].off) << n;
        EXPECT_EQ(plan->prefix, header) << n;
    }
    auto zero = recordingSegmentPlan(cache, file, "0.ts");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->offset, 0u);
    EXPECT_EQ(zero->length, stream.frames[150].off);
    EXPECT_TRUE(zero->prefix.empty());
    auto last = recordingSegmentPlan(cache, file, "4");
    ASSERT_TRUE(last);
    // The last segment reaches the very end of the file.
    EXPECT_EQ(last->offset + last->length, stream.data.size());

    // Only five segments exist, so 5 is already past the end; negative, non-numeric and empty
    // numbers fail with the same message.
    for (const char* n : {"-1", "5", "5.ts", "x", ""}) {
        auto plan = recordingSegmentPlan(cache, file, n);
        ASSERT_FALSE(plan) << n;
        EXPECT_EQ(plan.error(), kSegmentNotFound) << n;
    }
}

TEST_F(RecordingHlsTest, TargetDurationOfCraftedFiles) {
    struct Case {
        const char* name;
        std::string data;
        std::string body;  // the playlist after the media sequence line
        int target;
    };
    // Writes tables and then key frames only, at the given PTS values in 90 kHz ticks: 540000
    // ticks is 6 s and 540090 ticks is 6.001 s.
    auto keyFrames = [](std::vector<int64_t> pts) {
        tstest::TsWriter w;
        w.pat();
        w.pmt();
        for (int64_t p : pts) w.video(p, true);
        return w.data;
    };
    // In these expectations a segment holding a single frame is listed as 0.500. The 6.001 s case
    // raises the target to 7, while the exact 6 s case keeps 6.
    const std::vector<Case> cases = {
        {"a few seconds", tstest::makeStream({.seconds = 3}).data, "#EXTINF:3.460,\nseg/0.ts\n", 4},
        {"one frame", tstest::makeStream({.seconds = 0.04}).data, "#EXTINF:0.500,\nseg/0.ts\n", 1},
        {"6.0 s", keyFrames({90000, 90000 + 540000, 90000 + 2 * 540000}),
         "#EXTINF:6.000,\nseg/0.ts\n#EXTINF:6.000,\nseg/1.ts\n#EXTINF:0.500,\nseg/2.ts\n", 6},
        {"6.001 s", keyFrames({90000, 90000 + 540090, 90000 + 540090 + 540000}),
         "#EXTINF:6.001,\nseg/0.ts\n#EXTINF:6.000,\nseg/1.ts\n#EXTINF:0.500,\nseg/2.ts\n", 7},
    };
    for (const auto& c : cases) {
        const std::string path = (dir / (std::string(c.name) + ".ts")).string();
        test::writeFile(path, c.data);
        auto pl = recordingPlaylist(cache, path, "");
        ASSERT_TRUE(pl) << c.name << ": " << pl.error();
        EXPECT_EQ(*pl, fmt::format("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:{}\n"
                                   "#EXT-X-MEDIA-SEQUENCE:0\n{}#EXT-X-ENDLIST\n",
                                   c.target, c.body))
            << c.name;
    }
}

TEST_F(RecordingHlsTest, UnreadableOrVideolessFiles) {
    tstest::TsWriter audio;
    audio.pat();
    audio.pmt();
    for (int f = 0; f < 100; ++f) audio.audio(f * 1920);
    const std::string audioFile = (dir / "Radio.ts").string();
    test::writeFile(audioFile, audio.data);
    // An empty path, a missing file and an audio-only file all fail, the playlist with
    // kFileUnreadable and the segment with kSegmentNotFound.
    for (const std::string& f : {std::string(), (dir / "fehlt.ts").string(), audioFile}) {
        auto pl = recordingPlaylist(cache, f, "");
        ASSERT_FALSE(pl) << f;
        EXPECT_EQ(pl.error(), kFileUnreadable) << f;
        auto seg = recordingSegmentPlan(cache, f, "0");
        ASSERT_FALSE(seg) << f;
        EXPECT_EQ(seg.error(), kSegmentNotFound) << f;
    }
}

}  // namespace
}  // namespace kvl
