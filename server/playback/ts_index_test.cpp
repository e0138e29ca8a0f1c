/*
 * Checks TsIndexCache::build, scanTSIndex and tsDuration on recordings made by the tstest writer,
 * against hand-worked segment tables, against a plainly written copy of the indexing rules, and on
 * files that grow piece by piece. Every test shares the fixture's one TsIndexCache. write() gives
 * each recording a fresh file name, so a build meets a cached entry only when a test reuses a path
 * on purpose. expectSameIndex is the common comparison, and the cache's stats counters show
 * whether an answer came from a hit, a full scan or a resumed one. randomStream feeds both
 * referenceIndex and the growing-file test, so the same odd packets are checked by both routes.
 */
#include "playback/ts_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "playback/ts_test_writer.h"
#include "testsupport.h"

namespace kvl {
namespace {

using tstest::kPtsModulo;
using tstest::makeStream;
using tstest::Stream;
using tstest::StreamOptions;
using tstest::TsWriter;

// Opens in append mode, so the bytes already written stay in place and the file only grows. That
// is the case in which the cache may continue its earlier scan.
void appendFile(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::app);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets access and modification time to the same second and nanosecond. The cache keys on size and
// modification time, so tests use this to make a changed file look unchanged or an unchanged one
// look new.
void setMtime(const std::filesystem::path& p, int64_t sec, long nsec) {
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// The first ASSERT stops here when one side holds an error and the other an index. The ASSERT on
// the segment counts keeps the loop from indexing past the shorter vector, and each mismatch names
// its segment.
void expectSameIndex(const std::expected<tsIndex, std::string>& got,
                     const std::expected<tsIndex, std::string>& want, const std::string& where) {
    ASSERT_EQ(got.has_value(), want.has_value()) << where;
    if (!want) {
        EXPECT_EQ(got.error(), want.error()) << where;
        return;
    }
    EXPECT_EQ(got->size, want->size) << where;
    EXPECT_EQ(got->mod, want->mod) << where;
    EXPECT_EQ(got->header, want->header) << where;
    ASSERT_EQ(got->segs.size(), want->segs.size()) << where;
    for (size_t i = 0; i < want->segs.size(); ++i) {
        EXPECT_EQ(got->segs[i], want->segs[i]) << where << " segment " << i;
    }
}

class TsIndexTest : public ::testing::Test {
protected:
    test::TempDir dir;
    TsIndexCache cache;
    // Counts the files written so far. write() names each new file after it (rec0.ts, rec1.ts,
    // ...), and a test that needs the last path rebuilds the name from files - 1.
    int files = 0;

    std::string write(const std::string& bytes) {
        const auto p = dir / fmt::format("rec{}.ts", files++);
        test::writeFile(p, bytes);
        return p.string();
    }
};

// One hand-worked stream. startFrames index Stream::frames and say where each segment must begin.
// durs are the expected seconds, the last one including the 0.5 s that follows the last frame.
struct CutCase {
    const char* name;
    StreamOptions opt;
    std::vector<int> startFrames;  // frame at which each segment begins
    std::vector<double> durs;
};

// Segments lie back to back over the whole file, begin at the expected frames
// and have the expected durations.
void expectSegments(const tsIndex& idx, const Stream& s, const CutCase& c) {
    // The count is checked first because front(), back() and startFrames[k] are read below. The
    // first segment must start at byte 0 even though the first video frame follows the PAT and PMT
    // packets, so those tables fall into it.
    ASSERT_EQ(idx.segs.size(), c.startFrames.size()) << c.name;
    EXPECT_EQ(idx.segs.front().off, 0) << c.name;
    for (size_t k = 0; k < idx.segs.size(); ++k) {
        if (k > 0) {
            EXPECT_EQ(idx.segs[k].off, static_cast<int64_t>(s.frames[c.startFrames[k]].off)) << c.name << " " << k;
            EXPECT_EQ(idx.segs[k - 1].end, idx.segs[k].off) << c.name << " " << k;
        }
        EXPECT_NEAR(idx.segs[k].dur, c.durs[k], 1e-9) << c.name << " " << k;
    }
    EXPECT_EQ(idx.segs.back().end, static_cast<int64_t>(s.data.size())) << c.name;
}

const std::vector<CutCase>& cutCases() {
    // First entry worked: 30 s at 25 fps is 750 frames with a key frame every 50. A cut comes at
    // the first key frame 6 s or more after the segment start, so at frames 150, 300, 450 and 600.
    // The last segment runs from 24 s to the last frame at 29.96 s: 5.96 + 0.5 = 6.46. A jump cuts
    // only below 600 s. From the 6 s cut, 593.99 s more at 10 s gives 597.99 and cuts, while 596
    // gives exactly 600 and does not.
    static const std::vector<CutCase> cases = {
        {"key frames every 2 s", {.seconds = 30}, {0, 150, 300, 450, 600}, {6, 6, 6, 6, 6.46}},
        {"key frames every 2.4 s",
         {.seconds = 30, .keyEvery = 2.4},
         {0, 180, 360, 540, 720},
         {7.2, 7.2, 7.2, 7.2, 1.66}},
        {"no key frames, 25 fps", {.seconds = 20, .keyEvery = 0}, {0, 150, 300, 450}, {6, 6, 6, 2.46}},
        {"no key frames, a frame every 0.7 s",
         {.seconds = 20, .fps = 1 / 0.7, .keyEvery = 0},
         {0, 9, 18, 27},
         {6.3, 6.3, 6.3, 1.2}},
        {"key frames only from 10 s on", {.seconds = 30, .keysFrom = 10}, {0, 250, 400, 550, 700}, {10, 6, 6, 6, 2.46}},
        {"time stamps wrap after 3 s",
         {.seconds = 20, .startPts = kPtsModulo - 3 * 90000},
         {0, 150, 300, 450},
         {6, 6, 6, 2.46}},
        {"jump of 700 s: no cut after it",
         {.seconds = 20, .jumpAt = 10, .jumpBy = 700},
         {0, 150},
         {6, 700 + 19.96 - 6 + 0.5}},
        {"jump of 300 s: cut at the jump", {.seconds = 20, .jumpAt = 10, .jumpBy = 300}, {0, 150, 250, 400}, {6, 304, 6, 4.46}},
        {"key frame 597.99 s after the segment start is a cut", {.seconds = 12, .jumpAt = 10, .jumpBy = 593.99}, {0, 150, 250}, {6, 597.99, 2.46}},
        {"key frame 600 s after the segment start is passed over", {.seconds = 12, .jumpAt = 10, .jumpBy = 596}, {0, 150}, {6, 596 + 11.96 - 6 + 0.5}},
        {"a few seconds", {.seconds = 3}, {0}, {2.96 + 0.5}},
        {"one frame", {.seconds = 0.04}, {0}, {0.5}},
    };
    return cases;
}

// Each case gets its own new file, so no case is answered from another case's cache entry.
TEST_F(TsIndexTest, CutsAtCandidatesSixSecondsApart) {
    for (const auto& c : cutCases()) {
        const Stream s = makeStream(c.opt);
        auto idx = cache.build(write(s.data));
        ASSERT_TRUE(idx) << c.name << ": " << idx.error();
        expectSegments(*idx, s, c);
    }
}

TEST_F(TsIndexTest, KeyFrameSegmentsStartAtKeyFramesAndLastAtLeastSixSeconds) {
    // A key every 1.48 s at 25 fps is every 37 frames, which never lands on 6 s (148 frames are
    // 5.92 s, 185 frames are 7.4 s). Each segment but the last must reach 6 s, and every later
    // segment must begin at a frame flagged key.
    const Stream s = makeStream({.seconds = 61, .keyEvery = 1.48});
    auto idx = cache.build(write(s.data));
    ASSERT_TRUE(idx) << idx.error();
    ASSERT_GT(idx->segs.size(), 5u);
    for (size_t k = 0; k + 1 < idx->segs.size(); ++k) EXPECT_GE(idx->segs[k].dur, 6.0) << k;
    for (size_t k = 1; k < idx->segs.size(); ++k) {
        auto f = std::find_if(s.frames.begin(), s.frames.end(),
                              [&](const auto& fr) { return static_cast<int64_t>(fr.off) == idx->segs[k].off; });
        ASSERT_NE(f, s.frames.end()) << k;
        EXPECT_TRUE(f->key) << k;
    }
}

// With open GOPs the frames sent after a key frame may show before it. When
// the file ends there, the last segment is short, not 26 hours long.
TEST_F(TsIndexTest, ReorderedFramesAfterTheLastCutKeepTheLastSegmentShort) {
    // Frames 0 to 150 at 0.04 s each, with a key every 50 frames, give a cut at frame 150 (6 s).
    // The two frames written after it carry the PTS of frames 148 and 149, earlier than the cut.
    // The last PTS minus the segment start is then negative, wraps to nearly the 33-bit modulo and
    // counts as 0, leaving only the 0.5 s.
    TsWriter w;
    w.pat();
    w.pmt();
    for (int f = 0; f <= 150; ++f) w.video(90000 + f * 3600, f % 50 == 0);
    w.video(90000 + 148 * 3600, false);
    w.video(90000 + 149 * 3600, false);
    auto idx = cache.build(write(w.data));
    ASSERT_TRUE(idx);
    ASSERT_EQ(idx->segs.size(), 2u);
    EXPECT_DOUBLE_EQ(idx->segs[0].dur, 6.0);
    EXPECT_DOUBLE_EQ(idx->segs[1].dur, 0.5);

    // A later frame 3 × 0.04 s past the cut brings the span back. write() puts the bytes in a new
    // file, so this build is not answered from the earlier entry.
    w.video(90000 + 153 * 3600, false);
    idx = cache.build(write(w.data));
    ASSERT_TRUE(idx);
    EXPECT_DOUBLE_EQ(idx->segs[1].dur, 3 * 0.04 + 0.5);
}

TEST_F(TsIndexTest, HeaderIsFirstPatAndPmtPacket) {
    const Stream s = makeStream({.seconds = 4});
    auto idx = cache.build(write(s.data));
    ASSERT_TRUE(idx);
    // The header is the first PAT packet followed by the first PMT packet, 188 bytes each, at the
    // offsets the writer recorded.
    EXPECT_EQ(idx->header, s.data.substr(s.patOff, 188) + s.data.substr(s.pmtOff, 188));

    const Stream bare = makeStream({.seconds = 4, .tables = false});
    idx = cache.build(write(bare.data));
    ASSERT_TRUE(idx);
    EXPECT_TRUE(idx->header.empty());

    TsWriter w;
    w.pat();
    w.video(90000, true);
    idx = cache.build(write(w.data));
    ASSERT_TRUE(idx);
    EXPECT_TRUE(idx->header.empty()) << "a PAT without its PMT gives no header";
}

TEST_F(TsIndexTest, ResynchronisesOverGarbage) {
    const Stream s = makeStream({.seconds = 20});
    auto clean = cache.build(write(s.data));
    ASSERT_TRUE(clean);

    // Garbage before everything, between packets at several places, inside
    // one packet (which is then lost), and after the last packet.
    std::mt19937_64 rng(7);
    // Garbage from this writer has no sync byte because allowSync is left false, so it holds no
    // false packet start.
    TsWriter g;
    g.garbage(37, rng);
    std::string data = g.data;
    std::vector<std::pair<size_t, int64_t>> shift;  // clean offset from which data is shifted by
    int64_t added = 37;
    // at1 and at3 are frame starts. at2 is the second packet of frame 200, which carries no PES
    // header, so losing it changes no candidate and the durations stay those of the clean file.
    const size_t at1 = s.frames[40].off, at2 = s.frames[200].off + 188, at3 = s.frames[320].off;
    data += s.data.substr(0, at1);
    g.data.clear();
    g.garbage(1001, rng);
    data += g.data;
    added += 1001;
    const int64_t shiftAfterAt1 = added;
    data += s.data.substr(at1, at2 - at1);
    data += s.data.substr(at2, 100);  // a cut-off packet
    g.data.clear();
    g.garbage(5, rng);
    data += g.data;
    data += s.data.substr(at2 + 188, at3 - at2 - 188);
    // The packet at at2 keeps only 100 of its 188 bytes and is followed by 5 garbage bytes.
    // Everything after it therefore sits 83 bytes earlier than the running shift of 1038, at 955.
    const int64_t shiftAfterAt2 = added + 105 - 188;
    data += s.data.substr(at3);
    g.data.clear();
    g.garbage(400, rng);
    data += g.data;
    // This tail piece starts with a sync byte but holds only 100 bytes, so it is no packet. The
    // last segment still ends where the clean data ends, moved by 955.
    data += s.data.substr(0, 100);  // an incomplete packet at the very end

    auto idx = cache.build(write(data));
    ASSERT_TRUE(idx) << idx.error();
    ASSERT_EQ(idx->segs.size(), clean->segs.size());
    EXPECT_EQ(idx->header, clean->header);
    // Maps a clean offset into the damaged file: +37 for the leading garbage, +1038 from at1 on,
    // +955 from at2 on.
    auto moved = [&](int64_t off) {
        if (off >= static_cast<int64_t>(at2)) return off + shiftAfterAt2;
        if (off >= static_cast<int64_t>(at1)) return off + shiftAfterAt1;
        return off + 37;
    };
    EXPECT_EQ(idx->segs[0].off, 0);
    for (size_t k = 0; k < idx->segs.size(); ++k) {
        if (k > 0) {
            EXPECT_EQ(idx->segs[k].off, moved(clean->segs[k].off)) << k;
        }
        EXPECT_DOUBLE_EQ(idx->segs[k].dur, clean->segs[k].dur) << k;
    }
    EXPECT_EQ(idx->segs.back().end, moved(static_cast<int64_t>(s.data.size())))
        << "the last segment ends after the last complete packet";
}

// Both PIDs carry video PES starts with PTS. kVideoPid is written first in each loop, so it is
// seen first and only its key frames (every 50 frames, 2 s) may cut. The 0x200 frames sit 1800
// ticks later with key flags on other frames. 500 frames are 20 s, giving cuts at 6, 12 and 18 s
// and four segments.
TEST_F(TsIndexTest, OnlyTheFirstVideoPidCounts) {
    TsWriter w;
    w.pat();
    w.pmt();
    for (int f = 0; f < 500; ++f) {
        const int64_t pts = 90000 + f * 3600;
        w.video(pts, f % 50 == 0, 2, tstest::kVideoPid);
        w.video(pts + 1800, f % 25 == 12, 2, 0x200);
    }
    auto idx = cache.build(write(w.data));
    ASSERT_TRUE(idx);
    ASSERT_EQ(idx->segs.size(), 4u);
    for (size_t k = 0; k + 1 < idx->segs.size(); ++k) EXPECT_DOUBLE_EQ(idx->segs[k].dur, 6.0);
}

// Four inputs with no video PTS: audio PES only, video PES starts without the PTS flag, an empty
// file, and 187 bytes, one short of a packet. Each must fail with kNoVideoTrack, and so must a
// second build of the same unchanged path.
TEST_F(TsIndexTest, FailsWithoutVideoTimeStamps) {
    TsWriter audio;
    audio.pat();
    audio.pmt();
    for (int f = 0; f < 200; ++f) audio.audio(90000 + f * 1920);
    TsWriter noPts;
    noPts.pat();
    noPts.pmt();
    for (int f = 0; f < 20; ++f) noPts.pesWithoutPts();
    for (const std::string& data : {audio.data, noPts.data, std::string(), std::string(187, 'G')}) {
        auto idx = cache.build(write(data));
        ASSERT_FALSE(idx);
        EXPECT_EQ(idx.error(), kNoVideoTrack);
        idx = cache.build(dir.path() / fmt::format("rec{}.ts", files - 1));
        ASSERT_FALSE(idx) << "also when answered from the cache";
        EXPECT_EQ(idx.error(), kNoVideoTrack);
    }
    // A missing path must fail with an error other than kNoVideoTrack, and a directory must fail
    // too.
    auto missing = cache.build((dir / "missing.ts").string());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error(), kNoVideoTrack);
    EXPECT_FALSE(cache.build(dir.path().string())) << "a folder is not a recording";
}

TEST_F(TsIndexTest, CacheFollowsSizeAndModificationTime) {
    // a and b differ only in key-frame spacing, so they have the same packets count and size. The
    // builds below walk the cache through a full scan, a hit, two more full scans, a resumed scan
    // and a last full scan, each counter checked against the values taken before.
    const Stream a = makeStream({.seconds = 20, .keyEvery = 2});
    const Stream b = makeStream({.seconds = 20, .keyEvery = 7});
    ASSERT_EQ(a.data.size(), b.data.size());
    const std::string path = write(a.data);
    setMtime(path, 1700000000, 123456789);

    const TsIndexStats before = cache.stats();
    auto first = cache.build(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->mod, (Time{.sec = 1700000000, .nsec = 123456789}));
    EXPECT_EQ(first->size, static_cast<int64_t>(a.data.size()));
    EXPECT_EQ(cache.stats().fullScans, before.fullScans + 1);

    // Same size and time: the cached index, even though the bytes changed.
    test::writeFile(path, b.data);
    // Writing b changes the bytes but not the size. Setting the time back makes size and
    // modification time match the cached entry, so a's old index comes back.
    setMtime(path, 1700000000, 123456789);
    auto again = cache.build(path);
    EXPECT_EQ(cache.stats().hits, before.hits + 1);
    expectSameIndex(again, first, "cached");

    // Another modification time: scanned again.
    setMtime(path, 1700000000, 123456790);
    // One nanosecond later is enough to miss the cache. b's keys every 7 s cut at 7 and 14 s
    // (three segments), against a's four, so the counts differ.
    auto changed = cache.build(path);
    EXPECT_EQ(cache.stats().fullScans, before.fullScans + 2);
    expectSameIndex(changed, scanTSIndex(path), "new mtime");
    EXPECT_NE(changed->segs.size(), first->segs.size());

    // Shorter: scanned again from the start.
    std::filesystem::resize_file(path, b.data.size() / 2);
    // Halving the file makes it shorter than the cached size, which cannot be continued.
    expectSameIndex(cache.build(path), scanTSIndex(path), "shrunk");
    EXPECT_EQ(cache.stats().fullScans, before.fullScans + 3);

    // Longer with the old prefix: continued.
    appendFile(path, b.data.substr(b.data.size() / 2));
    // Appending the rest of b restores the prefix the cache already indexed, so the scan continues
    // and must still equal a whole scan.
    expectSameIndex(cache.build(path), scanTSIndex(path), "grown");
    EXPECT_EQ(cache.stats().resumedScans, before.resumedScans + 1);

    // Longer with the old bytes replaced: scanned again from the start.
    test::writeFile(path, makeStream({.seconds = 25, .startPts = 500000}).data);
    // The new stream is longer than the cached size but its first bytes differ. The counters
    // require a full scan here, not a continued one.
    expectSameIndex(cache.build(path), scanTSIndex(path), "rewritten");
    EXPECT_EQ(cache.stats().fullScans, before.fullScans + 4);
    EXPECT_EQ(cache.stats().resumedScans, before.resumedScans + 1);
}

// The indexing rules written out the plain way: every 188-byte step read on
// its own, a one-byte step where the sync byte is missing, all candidates
// collected first and cut afterwards.
std::expected<tsIndex, std::string> referenceIndex(const std::string& bytes) {
    // One video PES start on the chosen PID: its packet offset, its 33-bit PTS and whether its
    // adaptation field set the random-access flag.
    struct Cand {
        int64_t off, pts;
        bool key;
    };
    auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    std::string pat, pmt;
    int pmtPid = -1, videoPid = -1;
    std::vector<Cand> cands;
    bool anyKey = false;
    int64_t lastEnd = 0;
    // A position is a packet when a sync byte sits there and 188 bytes remain; otherwise the scan
    // steps one byte. A trailing piece shorter than 188 bytes is never read, so lastEnd is the end
    // of the last whole packet, not the file size.
    for (size_t off = 0; off + 188 <= bytes.size();) {
        if (at(off) != 0x47) {
            ++off;
            continue;
        }
        // The PID is 13 bits from bytes 1 and 2, and bit 0x40 of byte 1 is the unit start. In byte
        // 3, 0x20 means an adaptation field and 0x10 a payload. The payload begins at 5 plus the
        // adaptation length and may lie past the packet.
        const int pid = ((at(off + 1) & 0x1f) << 8) | at(off + 2);
        const bool unitStart = at(off + 1) & 0x40;
        const bool adaptation = at(off + 3) & 0x20;
        const bool payload = at(off + 3) & 0x10;
        const int start = adaptation ? 5 + at(off + 4) : 4;
        // Bit 0x40 of the first adaptation byte, counted only when the field's length is nonzero.
        const bool randomAccess = adaptation && at(off + 4) != 0 && (at(off + 5) & 0x40);
        // Only the first PAT is taken. The PMT PID is read 11 and 12 bytes past its pointer field,
        // where TsWriter::pat puts its one program's PID. When those bytes lie beyond the packet
        // no PMT PID is known, yet the PAT is kept, so the header stays empty.
        if (pat.empty() && pid == 0 && unitStart && start < 188) {
            pat = bytes.substr(off, 188);
            const int ptr = at(off + start);
            if (start + ptr + 13 <= 188) pmtPid = ((at(off + start + ptr + 11) & 0x1f) << 8) | at(off + start + ptr + 12);
        } else if (pmtPid >= 0 && pmt.empty() && pid == pmtPid && unitStart) {
            pmt = bytes.substr(off, 188);
        }
        const size_t e = off + start;
        // A video PES start needs the start code 00 00 01, a stream id from 0xE0 to 0xEF and the
        // PTS flag. The 14 bytes through the end of the PTS must also fit in the packet.
        if (unitStart && payload && start + 14 <= 188 && at(e) == 0 && at(e + 1) == 0 && at(e + 2) == 1 &&
            at(e + 3) >= 0xe0 && at(e + 3) <= 0xef && (at(e + 7) & 0x80)) {
            // The first PID with such a start becomes the video PID; starts on any other PID are
            // ignored from then on.
            if (videoPid < 0) videoPid = pid;
            if (pid == videoPid) {
                // Reassembles the 33 bits from the five bytes TsWriter::putPts writes, dropping
                // the marker bits.
                const int64_t pts = (int64_t{(at(e + 9) >> 1) & 7} << 30) | (int64_t{at(e + 10)} << 22) |
                                    (int64_t{at(e + 11) >> 1} << 15) | (int64_t{at(e + 12)} << 7) | (at(e + 13) >> 1);
                cands.push_back({static_cast<int64_t>(off), pts, randomAccess});
                anyKey = anyKey || randomAccess;
            }
        }
        lastEnd = static_cast<int64_t>(off + 188);
        off += 188;
    }
    if (cands.empty()) return std::unexpected(std::string(kNoVideoTrack));
    // A negative PTS difference is taken to have wrapped at 2^33.
    auto wrapped = [](int64_t d) { return d < 0 ? d + kPtsModulo : d; };
    tsIndex idx;
    if (!pat.empty() && !pmt.empty()) idx.header = pat + pmt;
    Cand segStart = cands.front();
    for (size_t i = 1; i < cands.size(); ++i) {
        // When any candidate is a key frame, only key frames may cut. With none, every video PES
        // start may.
        if (anyKey && !cands[i].key) continue;
        const double elapsed = static_cast<double>(wrapped(cands[i].pts - segStart.pts)) / 90000.0;
        // At least 6 s and under 600 s since the segment start. A farther jump is passed over and
        // the segment grows instead.
        if (elapsed >= 6 && elapsed < 600) {
            idx.segs.push_back({segStart.off, cands[i].off, elapsed});
            segStart = cands[i];
        }
    }
    // The last segment spans from its start to the last video PTS, and 0.5 s is added after the
    // last frame.
    int64_t span = wrapped(cands.back().pts - segStart.pts);
    if (span >= kPtsModulo / 2) span = 0;  // the last frame shows before the cut, it is not 26 hours later
    idx.segs.push_back({segStart.off, lastEnd, static_cast<double>(span) / 90000.0 + 0.5});
    // The first segment begins at byte 0, so tables and garbage before the first video frame
    // belong to it.
    idx.segs.front().off = 0;
    return idx;
}

// A stream of odd but possible packets: tables with and without adaptation
// fields, a table whose entry lies beyond the packet, two video PIDs, PES
// headers that do not fit, starts without PTS, reordered, jumping and
// wrapping time stamps, random-access flags in several patterns, garbage with
// and without sync bytes, and cut-off packets.
std::string randomStream(std::mt19937_64& rng) {
    // Each packet draws a kind from 0 to 99: 4 % PATs, 4 % PMTs, 2 % PATs with long adaptation
    // fields, 45 % video, 7 % audio, 2 % PES without PTS, 2 % video starts whose header does not
    // fit, 4 % garbage, 2 % cut-off packets and 28 % random packets.
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    TsWriter w;
    const int keyMode = static_cast<int>(rng() % 4);  // none, random, from the middle, first only
    const int packets = 200 + static_cast<int>(rng() % 1800);
    // 30 % of streams start within the last 30 s before the PTS wrap, the rest within the first
    // second.
    int64_t pts = chance(30) ? kPtsModulo - static_cast<int64_t>(rng() % (30 * 90000)) : static_cast<int64_t>(rng() % 90000);
    bool first = true;
    for (int i = 0; i < packets; ++i) {
        const int kind = static_cast<int>(rng() % 100);
        if (kind < 4) {
            // A fifth of the tables use PID 0x20 instead of kPmtPid. A PAT may then point at a PID
            // whose PMT never comes, or a PMT may sit on a PID no PAT names.
            w.pat(chance(80) ? tstest::kPmtPid : 0x20);
        } else if (kind < 8) {
            w.pmt(chance(80) ? tstest::kPmtPid : 0x20);
        } else if (kind < 10) {
            // A PAT whose adaptation field pushes the payload, sometimes out of the packet.
            std::string p(188, char(0xff));
            // Length 120 puts the payload at byte 125, where a pointer of 51 or more pushes the
            // entry past the end (125 + 51 + 13 = 189 > 188). Lengths 183 to 186 put the payload
            // itself at or beyond byte 188.
            const int afl = chance(50) ? 120 : 183 + static_cast<int>(rng() % 4);
            p[0] = 0x47, p[1] = 0x40, p[2] = 0x00, p[3] = 0x30, p[4] = static_cast<char>(afl), p[5] = 0;
            if (5 + afl < 188) {
                p[5 + afl] = static_cast<char>(rng() % 60);  // pointer field
                if (5 + afl + 13 < 188) p[5 + afl + 12] = 0x33;
            }
            w.data += p;
        } else if (kind < 55) {
            // Mostly forward, some frames shown before the one sent earlier,
            // rarely a jump around the 600 s limit.
            const int r = static_cast<int>(rng() % 1000);
            // About 6 % of steps go back by up to 0.1 s, 0.3 % jump 600 s or more, 0.3 % land
            // between 599 and 601 s, and the rest advance by up to 120000 ticks. The sum is kept
            // within 0 to 2^33 - 1.
            const int64_t step = r < 60   ? -static_cast<int64_t>(rng() % 9000)
                                 : r < 63 ? 600 * 90000 + static_cast<int64_t>(rng() % 900000)
                                 : r < 66 ? 599 * 90000 + static_cast<int64_t>(rng() % 180000)
                                          : static_cast<int64_t>(rng() % 120000);
            pts = (pts + step + kPtsModulo) % kPtsModulo;
            // Mode 0 never flags keys, mode 1 flags about 15 %, mode 2 about 20 % in the second
            // half only, and mode 3 only the first video PES.
            bool key = keyMode == 1 ? chance(15) : keyMode == 2 ? i > packets / 2 && chance(20) : keyMode == 3 && first;
            // One frame in ten goes to PID 0x200, which becomes the video PID whenever its start
            // comes first.
            w.video(pts, key, 1 + static_cast<int>(rng() % 4), chance(90) ? tstest::kVideoPid : 0x200);
            first = false;
        } else if (kind < 62) {
            w.audio(pts);
        } else if (kind < 64) {
            w.pesWithoutPts();
        } else if (kind < 66) {
            // A PES start behind an adaptation field that leaves no room for its header.
            std::string p(188, char(0xab));
            // Length 170 to 179 puts the PES header at byte 175 to 184, leaving fewer than the 14
            // bytes it needs while the random-access flag is set. Such a start must not count.
            p[0] = 0x47, p[1] = 0x41, p[2] = 0x00, p[3] = 0x30, p[4] = static_cast<char>(170 + rng() % 10), p[5] = 0x40;
            const size_t e = 5 + static_cast<uint8_t>(p[4]);
            const char h[] = {0x00, 0x00, 0x01, char(0xe0), 0x00, 0x00, char(0x80), char(0x80), 0x05};
            for (size_t k = 0; k < sizeof h && e + k < 188; ++k) p[e + k] = h[k];
            w.data += p;
        } else if (kind < 70) {
            // Half of these runs may hold sync bytes, so a false packet grid can appear.
            w.garbage(1 + rng() % 300, rng, chance(50));
        } else if (kind < 72) {
            const Stream piece = makeStream({.seconds = 0.2});
            // The first 1 to 187 bytes of a real stream: a packet cut short.
            w.data += piece.data.substr(0, 1 + rng() % 187);
        } else {
            // Random bytes behind a sync byte. Masking byte 1 with 0x1f clears the unit-start
            // flag, so this packet never starts a table or PES.
            const size_t off = w.data.size();
            w.data += std::string(188, char(rng() & 0xff));
            w.data[off] = 0x47;
            w.data[off + 1] = static_cast<char>(w.data[off + 1] & 0x1f);
        }
    }
    return w.data;
}

// A recording written in pieces of random size, cut anywhere, indexed after
// every piece: continuing the scan must give exactly what a whole scan gives.
TEST_F(TsIndexTest, GrowingFileIndexEqualsFullScanAtEveryStep) {
    // Each recording is written in random pieces and built after each piece. The counters then
    // require one full scan, for the first piece, and a resumed scan for every later piece.
    struct GrowCase {
        const char* name;
        StreamOptions opt;
        bool garbage;
    };
    const std::vector<GrowCase> cases = {
        {"key frames", {.seconds = 30}, false},
        {"no key frames", {.seconds = 25, .keyEvery = 0}, false},
        {"key frames from 15 s on", {.seconds = 30, .keysFrom = 15}, false},
        {"wrap and jump", {.seconds = 30, .startPts = kPtsModulo - 10 * 90000, .jumpAt = 20, .jumpBy = 650}, false},
        {"garbage", {.seconds = 25, .keyEvery = 1.2}, true},
        {"no tables at first", {.seconds = 20, .tables = false}, true},
    };
    std::mt19937_64 rng(20240611);
    std::vector<std::pair<std::string, std::string>> recordings;
    for (const auto& c : cases) {
        std::string data = makeStream(c.opt).data;
        if (c.garbage) {
            // Damage at random places, sometimes with sync bytes in it.
            for (int i = 0; i < 30; ++i) {
                TsWriter g;
                g.garbage(1 + rng() % 400, rng, rng() % 2 == 0);
                // Inserts at any byte, so later packets leave the 188-byte grid until the scan
                // finds it again.
                data.insert(rng() % data.size(), g.data);
            }
        }
        if (std::string_view(c.name) == "no tables at first") {
            TsWriter t;
            t.pat();
            t.pmt();
            // The tables come only in the middle, so the header appears only after a scan has
            // continued past them.
            data.insert(data.size() / 2 / 188 * 188, t.data);
        }
        recordings.emplace_back(c.name, std::move(data));
    }
    for (int i = 0; i < 6; ++i) recordings.emplace_back(fmt::format("random stream {}", i), randomStream(rng));
    for (const auto& [name, data] : recordings) {
        const std::string path = (dir / fmt::format("grow{}.ts", files++)).string();
        test::writeFile(path, "");
        const TsIndexStats before = cache.stats();
        size_t written = 0;
        int steps = 0;
        while (written < data.size()) {
            size_t n;
            // Pieces are under one packet, 188·k - 1, 188·k or 188·k + 1 bytes, or up to 100000
            // bytes, so they end inside packets and just around their boundaries.
            switch (rng() % 4) {
                case 0: n = 1 + rng() % 187; break;
                case 1: n = 188 * (1 + rng() % 20) + (rng() % 3) - 1; break;
                default: n = 1 + rng() % 100000; break;
            }
            n = std::min(n, data.size() - written);
            appendFile(path, std::string_view(data).substr(written, n));
            written += n;
            ++steps;
            expectSameIndex(cache.build(path), scanTSIndex(path), fmt::format("{} at {}", name, written));
            // Stops at the first mismatch, which later steps would only repeat.
            if (HasFatalFailure()) return;
        }
        const TsIndexStats after = cache.stats();
        EXPECT_EQ(after.resumedScans - before.resumedScans, static_cast<uint64_t>(steps - 1)) << name;
        EXPECT_EQ(after.fullScans - before.fullScans, 1u) << name;
        // Each byte must be read at least once over all the steps.
        EXPECT_GE(after.bytesScanned - before.bytesScanned, data.size()) << name;
        EXPECT_LE(after.bytesScanned - before.bytesScanned, data.size() + 187 * static_cast<uint64_t>(steps))
            << name << ": a continued scan reads at most an incomplete packet again";
    }
}

TEST_F(TsIndexTest, MatchesThePlainRulesOnRandomStreams) {
    std::mt19937_64 rng(61);
    int withVideo = 0, withHeader = 0, multi = 0;
    for (int round = 0; round < 100; ++round) {
        const std::string data = randomStream(rng);
        const std::string path = write(data);
        auto got = cache.build(path);
        auto want = referenceIndex(data);
        if (want) {
            // referenceIndex sees only the bytes, so the size comes from the data and the
            // modification time is copied from the cache's answer.
            want->size = static_cast<int64_t>(data.size());
            want->mod = got ? got->mod : Time{};
            ++withVideo;
            withHeader += want->header.empty() ? 0 : 1;
            multi += want->segs.size() > 2 ? 1 : 0;
        }
        expectSameIndex(got, want, fmt::format("round {}", round));
        if (HasFatalFailure()) return;
    }
    // The generator must reach the interesting paths, or the comparison says little.
    EXPECT_GT(withVideo, 80);
    EXPECT_GT(withHeader, 40);
    EXPECT_GT(multi, 40);
}

// tsDuration reads only the two 4 MiB ends. The long case uses 20 packets per frame to pass 9 MiB
// and keep the two windows apart; 120 s at 25 fps ends at 119.96 s. The wrap case checks that last
// minus first is taken across 2^33.
TEST_F(TsIndexTest, DurationFromTheEndsOfTheFile) {
    struct DurCase {
        const char* name;
        StreamOptions opt;
        double want;
    };
    const std::vector<DurCase> cases = {
        {"short", {.seconds = 20}, 19.96},
        {"both ends apart", {.seconds = 120, .framePackets = 20}, 119.96},
        {"wrap", {.seconds = 20, .startPts = kPtsModulo - 90000}, 19.96},
        {"no key frames", {.seconds = 5, .keyEvery = 0}, 4.96},
    };
    for (const auto& c : cases) {
        const Stream s = makeStream(c.opt);
        if (std::string_view(c.name) == "both ends apart") {
            ASSERT_GT(s.data.size(), size_t{9} << 20);
        }
        const std::string path = write(s.data);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_NEAR(tsDuration(fd, static_cast<int64_t>(s.data.size())), c.want, 1e-9) << c.name;
        ::close(fd);
    }

    // Unaligned start: the packet grid is found in the first 188 bytes.
    std::mt19937_64 rng(3);
    // 100 garbage bytes without a sync byte shift the packet grid, yet the 10 s stream still gives
    // 9.96 s. Audio only, 100 bytes of text and an empty file give 0.
    TsWriter g;
    g.garbage(100, rng);
    const Stream s = makeStream({.seconds = 10});
    std::string data = g.data + s.data;
    TsWriter audio;
    audio.pat();
    for (int f = 0; f < 100; ++f) audio.audio(f * 1800);
    for (const auto& [bytes, want] : std::vector<std::pair<std::string, double>>{
             {data, 9.96}, {audio.data, 0}, {std::string(100, 'x'), 0}, {std::string(), 0}}) {
        const std::string path = write(bytes);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_NEAR(tsDuration(fd, static_cast<int64_t>(bytes.size())), want, 1e-9);
        ::close(fd);
    }
}

TEST_F(TsIndexTest, RealEncoderClipCutsAtKeyFrames) {
    // Skipped when ffmpeg is not on the PATH.
    if (std::system("which ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    const auto clip = dir / "clip.ts";
    // -g 50 at 25 fps asks for a key frame every 2 s in a 20 s clip. Cuts are then expected at 6,
    // 12 and 18 s, giving four segments, each but the last a multiple of 2 s. The last runs from
    // 18 s to the last frame plus 0.5 s, about 2.46.
    const std::string cmd = fmt::format(
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=25 -t 20 "
        "-c:v libx264 -g 50 -f mpegts '{}'",
        clip.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto idx = cache.build(clip.string());
    ASSERT_TRUE(idx) << idx.error();
    // 376 bytes are one PAT and one PMT packet.
    EXPECT_EQ(idx->header.size(), 376u);
    ASSERT_EQ(idx->segs.size(), 4u);
    for (size_t k = 0; k + 1 < idx->segs.size(); ++k) {
        EXPECT_GE(idx->segs[k].dur, 6.0) << k;
        // Adding 1e-6 keeps a duration a hair under a multiple of 2 s from landing near 2 instead
        // of near 0.
        EXPECT_NEAR(std::fmod(idx->segs[k].dur + 1e-6, 2.0), 0, 1e-3) << k;
    }
    EXPECT_NEAR(idx->segs.back().dur, 2.46, 0.1);
    EXPECT_EQ(idx->segs.back().end, static_cast<int64_t>(std::filesystem::file_size(clip)));
    const int fd = ::open(clip.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_NEAR(tsDuration(fd, static_cast<int64_t>(std::filesystem::file_size(clip))), 19.96, 0.1);
    ::close(fd);
}

}  // namespace
}  // namespace kvl
