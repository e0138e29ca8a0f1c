/*
 * Tests of the playback routes as a client sees them, run through the PlaybackTest fixture with
 * caller header sets such as kAsTV and kAsUser. HLS answers are compared with an index built
 * separately from the same file. /file answers are checked for who may fetch, ranges and
 * conditional requests. For a running recording, Viewer threads hold following answers open while
 * the test appends bytes and ends the recording, and WatchedResponse lets the test see the body
 * grow. The last test checks the size and duration that /info reports.
 */
#include "playback/playback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "playback/hls.h"
#include "playback/test_fixture.h"
#include "playback/ts_index.h"
#include "playback/ts_test_writer.h"

namespace kvl::test {
namespace {

// Twenty seconds of generated video, which the info test counts as 500 frames.
std::string twentySeconds() {
    tstest::StreamOptions opt;
    opt.seconds = 20;
    opt.keyEvery = 2;
    return tstest::makeStream(opt).data;
}

// Tables and 200 audio packets, 3600 ticks (0.04 s) apart from 1 s on, with no video, so the HLS
// routes refuse the file.
std::string audioOnly() {
    tstest::TsWriter w;
    w.pat();
    w.pmt();
    for (int i = 0; i < 200; ++i) w.audio(90000 + i * 3600);
    return w.data;
}

class HlsRoutes : public PlaybackTest {
protected:
    void SetUp() override {
        path = addRecording("r1", "done", twentySeconds());
        // A cache of its own, so the expected index does not come from the area's cache that the
        // routes use.
        TsIndexCache cache;
        auto idx = cache.build(path);
        ASSERT_TRUE(idx.has_value());
        index = *idx;
        ASSERT_GE(index.segs.size(), 3u);
        // 376 bytes: one PAT and one PMT packet of 188 bytes each.
        ASSERT_EQ(index.header.size(), 376u);
    }
    // The bytes [off, end) of the recording file as it is on disk at the time of the call.
    std::string fileBytes(int64_t off, int64_t end) { return readFile(path).substr(size_t(off), size_t(end - off)); }

    std::string path;
    tsIndex index;
};

TEST_F(HlsRoutes, PlaylistCarriesTheQueryTokenOnEverySegment) {
    // The body must equal hlsPlaylist of the separately built index with the same token, so the
    // route adds only headers.
    Answer a = call("GET", "/api/recordings/r1/hls.m3u8?token=tok-tv");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(a.header("Cache-Control"), "no-cache");
    EXPECT_EQ(a.body, hlsPlaylist(index, "tok-tv"));
    for (size_t i = 0; i < index.segs.size(); ++i)
        EXPECT_NE(a.body.find("\nseg/" + std::to_string(i) + ".ts?token=tok-tv\n"), std::string::npos) << a.body;
    EXPECT_TRUE(a.body.ends_with("#EXT-X-ENDLIST\n"));

    // Without a token in the query, the segment lines carry none.
    Answer plain = call("GET", "/api/recordings/r1/hls.m3u8", kAsTV);
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body.find("?token="), std::string::npos);
    EXPECT_NE(plain.body.find("\nseg/0.ts\n"), std::string::npos) << plain.body;

    // A web user's playlist carries no token: the session cookie goes along.
    EXPECT_EQ(call("GET", "/api/recordings/r1/hls.m3u8", kAsUser).body, plain.body);
}

TEST_F(HlsRoutes, SegmentsAreAddressedByNumber) {
    // Segment 3 is the header followed by its own bytes, and every spelling of the number, leading
    // zeros included, must return it.
    const std::string three = index.header + fileBytes(index.segs[3].off, index.segs[3].end);
    for (std::string n : {"3", "3.ts", "03", "003.ts"}) {
        Answer a = call("GET", "/api/recordings/r1/seg/" + n + "?token=tok-tv");
        EXPECT_EQ(a.status, 200) << n;
        EXPECT_EQ(a.header("Content-Type"), "video/mp2t") << n;
        EXPECT_TRUE(a.body == three) << n;
    }
    const std::string count = std::to_string(index.segs.size());
    // count is one past the last index, "3.mp4" has the wrong suffix and twenty nines overflow
    // int64; all give 404 with the segment message.
    for (const std::string& n : std::vector<std::string>{"-1", count, count + ".ts", "x", "3.mp4", "99999999999999999999"}) {
        Answer a = call("GET", "/api/recordings/r1/seg/" + n, kAsTV);
        EXPECT_EQ(a.status, 404) << n;
        EXPECT_EQ(a.error(), "Abschnitt nicht gefunden") << n;
    }
}

TEST_F(HlsRoutes, TablesPrecedeEverySegmentButTheFirst) {
    Answer zero = call("GET", "/api/recordings/r1/seg/0.ts", kAsTV);
    ASSERT_EQ(zero.status, 200);
    EXPECT_EQ(index.segs[0].off, 0);
    // Segment 0 is the start of the file, tables included, so it is sent without a prefix.
    EXPECT_TRUE(zero.body == fileBytes(0, index.segs[0].end));

    Answer one = call("GET", "/api/recordings/r1/seg/1.ts", kAsTV);
    ASSERT_EQ(one.status, 200);
    // Every later segment is 376 bytes longer than its span in the file.
    ASSERT_EQ(one.body.size(), size_t(index.segs[1].end - index.segs[1].off) + 376);
    EXPECT_TRUE(one.body.starts_with(index.header));
    EXPECT_TRUE(one.body.substr(376) == fileBytes(index.segs[1].off, index.segs[1].end));

    // The segments cover the whole file without gaps.
    std::string joined;
    // Dropping the 376-byte prefix from every segment after the first and joining them must
    // rebuild the file byte for byte, which shows there are neither gaps nor overlaps.
    for (size_t i = 0; i < index.segs.size(); ++i) {
        Answer s = call("GET", "/api/recordings/r1/seg/" + std::to_string(i), kAsTV);
        joined += i == 0 ? s.body : s.body.substr(376);
    }
    EXPECT_TRUE(joined == readFile(path));
}

TEST_F(HlsRoutes, MissingOrUnusableFilesAnswer404) {
    // An audio-only file, a recording whose file was never written, a scheduled recording with no
    // file and an unknown id all answer 404 with the same two messages.
    addRecording("audio", "done", audioOnly());
    addRecording("gone", "done", "", /*write=*/false);
    st.Do([](Data& d) { d.Recordings.push_back(Recording{.ID = "planned", .Status = RecordingStatus::Scheduled}); });
    for (std::string id : {"audio", "gone", "planned", "nosuch"}) {
        Answer pl = call("GET", "/api/recordings/" + id + "/hls.m3u8", kAsTV);
        EXPECT_EQ(pl.status, 404) << id;
        EXPECT_EQ(pl.error(), "Datei nicht lesbar") << id;
        Answer seg = call("GET", "/api/recordings/" + id + "/seg/0.ts", kAsTV);
        EXPECT_EQ(seg.status, 404) << id;
        EXPECT_EQ(seg.error(), "Abschnitt nicht gefunden") << id;
    }
}

TEST_F(HlsRoutes, NeedASignedInCaller) {
    // Without caller headers every one of these routes answers 401, and a wrong query token does
    // not help.
    for (std::string target : {"/api/recordings/r1/hls.m3u8", "/api/recordings/r1/seg/0.ts",
                               "/api/recordings/r1/hls.m3u8?token=wrong", "/api/recordings/r1/file",
                               "/api/recordings/r1/info", "/api/progress", "/api/speedtest?mb=1"}) {
        Answer a = call("GET", target);
        EXPECT_EQ(a.status, 401) << target;
        EXPECT_EQ(a.error(), "Bitte anmelden") << target;
    }
    EXPECT_EQ(call("PUT", "/api/progress/r1", {}, R"({"pos":1})").status, 401);
}

TEST_F(HlsRoutes, PlaylistFollowsAGrowingRecording) {
    Answer before = call("GET", "/api/recordings/r1/hls.m3u8", kAsTV);
    tstest::StreamOptions opt;
    opt.seconds = 14;
    // The appended 14 s start at PTS 90000 + 20*90000 = 1890000 ticks (21 s), right after the
    // first stream, and bring no tables of their own.
    opt.startPts = 90000 + 20 * 90000;
    opt.tables = false;
    std::ofstream(path, std::ios::app | std::ios::binary) << tstest::makeStream(opt).data;
    // Asked again, the same route sees the longer file, so the playlist reflects the file as it is
    // at each request.
    Answer after = call("GET", "/api/recordings/r1/hls.m3u8", kAsTV);
    ASSERT_EQ(after.status, 200);
    // Besides the EXTINF lines a playlist has six lines with '#' (EXTM3U, VERSION, PLAYLIST-TYPE,
    // TARGETDURATION, MEDIA-SEQUENCE, ENDLIST), so with no token in the URLs the count minus 6 is
    // the number of segments.
    auto segments = [](const std::string& pl) { return std::count(pl.begin(), pl.end(), '#') - 6; };
    EXPECT_GT(segments(after.body), segments(before.body)) << after.body;
    EXPECT_TRUE(after.body.ends_with("#EXT-X-ENDLIST\n"));
}

class FileRoutes : public PlaybackTest {
protected:
    // done1 is finished and run1 still recording, both with the same 20 s content; gone has a
    // record but no file, and planned is only scheduled.
    void SetUp() override {
        content = twentySeconds();
        donePath = addRecording("done1", "done", content);
        runningPath = addRecording("run1", "recording", content);
        addRecording("gone", "done", "", /*write=*/false);
        st.Do([](Data& d) { d.Recordings.push_back(Recording{.ID = "planned", .Status = RecordingStatus::Scheduled}); });
    }
    std::string content, donePath, runningPath;
};

TEST_F(FileRoutes, DevicesAlwaysWebUsersOnlyWhileRecording) {
    struct Case {
        const HeaderList* who;
        std::string id;
        int status;
        std::string error;
    };
    // Device callers get a finished recording, web users and admins get 403 for it, and any caller
    // gets 404 when there is no file.
    const std::vector<Case> cases = {
        {&kAsTV, "done1", 200, ""},
        {&kAsKids, "run1", 200, ""},
        {&kAsUser, "done1", 403, "Aufnahmen können nicht heruntergeladen werden"},
        {&kAsAdmin, "done1", 403, "Aufnahmen können nicht heruntergeladen werden"},
        {&kAsTV, "gone", 404, "Datei nicht gefunden"},
        {&kAsUser, "gone", 404, "Datei nicht gefunden"},
        {&kAsTV, "planned", 404, "Datei nicht gefunden"},
        {&kAsTV, "nosuch", 404, "Datei nicht gefunden"},
    };
    for (const auto& c : cases) {
        Answer a = call("GET", "/api/recordings/" + c.id + "/file", *c.who);
        EXPECT_EQ(a.status, c.status) << c.id << " " << c.who->front().second;
        EXPECT_EQ(a.error(), c.error) << c.id;
        // A whole answer comes with its length, byte ranges and a Last-Modified date, but no ETag.
        if (c.status == 200) {
            EXPECT_TRUE(a.body == content);
            EXPECT_EQ(a.header("Content-Type"), "video/mp2t");
            EXPECT_EQ(a.header("Content-Disposition"), "inline");
            EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
            EXPECT_EQ(a.header("Content-Length"), std::to_string(content.size()));
            EXPECT_FALSE(a.header("Last-Modified").empty());
            EXPECT_TRUE(a.header("ETag").empty());
        }
    }
    // The query token works for the file too (players that cannot set headers).
    EXPECT_EQ(call("GET", "/api/recordings/done1/file?token=tok-tv").status, 200);
}

TEST_F(FileRoutes, RangesAndConditions) {
    // 1000-1999 is inclusive, so it returns 1000 bytes starting at offset 1000.
    Answer part = call("GET", "/api/recordings/done1/file", {kAsTV[0], {"Range", "bytes=1000-1999"}});
    ASSERT_EQ(part.status, 206);
    EXPECT_EQ(part.header("Content-Range"), "bytes 1000-1999/" + std::to_string(content.size()));
    EXPECT_TRUE(part.body == content.substr(1000, 1000));

    // A suffix range takes the last 188 bytes.
    Answer tail = call("GET", "/api/recordings/done1/file", {kAsTV[0], {"Range", "bytes=-188"}});
    ASSERT_EQ(tail.status, 206);
    EXPECT_TRUE(tail.body == content.substr(content.size() - 188));

    // A range that starts at the file size cannot be met: 416, with the total size in
    // Content-Range.
    Answer beyond = call("GET", "/api/recordings/done1/file",
                         {kAsTV[0], {"Range", "bytes=" + std::to_string(content.size()) + "-"}});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */" + std::to_string(content.size()));

    Answer full = call("GET", "/api/recordings/done1/file", kAsTV);
    const std::string lastMod = full.header("Last-Modified");
    // The date just returned means the file is unchanged, so the answer is 304 with no body.
    Answer same = call("GET", "/api/recordings/done1/file", {kAsTV[0], {"If-Modified-Since", lastMod}});
    EXPECT_EQ(same.status, 304);
    EXPECT_TRUE(same.body.empty());
    // A date long before the file was written fails If-Unmodified-Since with 412.
    Answer stale = call("GET", "/api/recordings/done1/file",
                        {kAsTV[0], {"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}});
    EXPECT_EQ(stale.status, 412);

    // A web user refused the download gets no range either.
    EXPECT_EQ(call("GET", "/api/recordings/done1/file", {kAsUser[0], {"Range", "bytes=0-9"}}).status, 403);
}

// A response the test can watch while the handler still writes to it.
class WatchedResponse : public MemoryResponse {
public:
    // Locked so that the handler thread starting the stream does not race with waitFor reading the
    // body.
    bool beginStream(int status, std::optional<uint64_t> length) override {
        std::lock_guard lk(mu_);
        return MemoryResponse::beginStream(status, length);
    }
    // The body is appended under the lock, and waiters are woken after it is released; a failed
    // write wakes no one.
    bool write(std::string_view data) override {
        {
            std::lock_guard lk(mu_);
            if (!MemoryResponse::write(data)) return false;
        }
        cv_.notify_all();
        return true;
    }
    // A whole answer wakes waiters too, and they then recheck the body size.
    void send(int status, std::string b) override {
        {
            std::lock_guard lk(mu_);
            MemoryResponse::send(status, std::move(b));
        }
        cv_.notify_all();
    }
    // Waits until the body holds `n` bytes (or a whole answer was sent).
    bool waitFor(size_t n) {
        std::unique_lock lk(mu_);
        // Gives up after 10 s and then returns false, so an answer that stops growing fails the
        // test instead of hanging it.
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return body.size() >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
};

// One web viewer's request for a running recording's file, on a thread of its own.
struct Viewer {
    Viewer(const Handler& frame, const std::string& target, HeaderList headers = kAsUser) {
        // target and headers are copied because the constructor's arguments are gone when the
        // thread runs, while frame is taken by reference and must outlive the thread. The thread
        // starts in the constructor body, after res exists.
        thread = std::thread([&frame, target, headers, this] {
            Request req = makeRequest("GET", target, {}, kLanPeer);
            for (const auto& [k, v] : headers) req.headers.add(k, v);
            frame(req, res);
        });
    }
    Answer finish() {
        // Joins before reading res, so the handler has finished writing to it.
        thread.join();
        return answerOf(res);
    }
    WatchedResponse res;
    std::thread thread;
};

class GrowingFile : public FileRoutes {
protected:
    // Appends to the running recording's file; a following answer sees the new size at its next
    // poll.
    void append(const std::string& bytes) { std::ofstream(runningPath, std::ios::app | std::ios::binary) << bytes; }
    // Marks run1 Done; a following answer then sends any remaining bytes and ends.
    void endRecording() {
        st.Do([](Data& d) {
            for (auto& r : d.Recordings)
                if (r.ID == "run1") r.Status = RecordingStatus::Done;
        });
    }
};

TEST_F(GrowingFile, AWebViewerGetsWhatTheRecorderWritesUntilItEnds) {
    const std::string more1(188 * 10, 'x'), more2(188 * 3, 'y');
    Viewer v(frame, "/api/recordings/run1/file");
    // The whole present file arrives first and then each append in turn, which shows that the
    // answer stays open.
    ASSERT_TRUE(v.res.waitFor(content.size()));
    append(more1);
    ASSERT_TRUE(v.res.waitFor(content.size() + more1.size())) << "the open answer did not carry the new bytes";
    append(more2);
    // The second append lands just before the status change, and its bytes must still arrive.
    endRecording();
    Answer a = v.finish();
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == content + more1 + more2);
    EXPECT_EQ(a.header("Content-Type"), "video/mp2t");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    // A following answer has no length, because its end is not known when it starts.
    EXPECT_EQ(a.header("Content-Length"), "");
}

TEST_F(GrowingFile, LaterBytesAreAskedForWithFrom) {
    // A start one byte past the written size is refused, and so is anything but plain decimal
    // digits: letters, a sign, an exponent or an encoded space.
    for (const std::string& from : std::vector<std::string>{std::to_string(content.size() + 1), "abc", "-1", "1e3", "%20"}) {
        Answer bad = call("GET", "/api/recordings/run1/file?from=" + from, kAsUser);
        EXPECT_EQ(bad.status, 400) << from;
        EXPECT_EQ(bad.error(), "Ungültige Angaben") << from;
    }
    Viewer v(frame, "/api/recordings/run1/file?from=1000");
    // from=1000 skips the first 1000 bytes, so the body is the rest of the file plus what is
    // appended.
    ASSERT_TRUE(v.res.waitFor(content.size() - 1000));
    append("tail");
    endRecording();
    Answer a = v.finish();
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == content.substr(1000) + "tail");
}

// The apps and ranged requests keep answers of a fixed length, at the size of the moment.
TEST_F(GrowingFile, DevicesAndRangesGetThePresentSize) {
    // Ten packets are appended while run1 records. The device answer's length is the size at that
    // moment, content plus 1880, and a web user's 1880-byte suffix range returns only the appended
    // bytes.
    append(std::string(188 * 10, 'x'));
    Answer app = call("GET", "/api/recordings/run1/file", kAsKids);
    EXPECT_EQ(app.header("Content-Length"), std::to_string(content.size() + 1880));
    Answer end = call("GET", "/api/recordings/run1/file", {kAsUser[0], {"Range", "bytes=-1880"}});
    EXPECT_EQ(end.status, 206);
    EXPECT_EQ(end.body, std::string(1880, 'x'));
}

// Each following answer holds a handler thread, so only so many follow at once.
TEST_F(GrowingFile, FollowersAreLimited) {
    std::vector<std::unique_ptr<Viewer>> viewers;
    // 32 viewers take every follower place.
    for (int i = 0; i < 32; ++i) viewers.push_back(std::make_unique<Viewer>(frame, "/api/recordings/run1/file"));
    for (auto& v : viewers) ASSERT_TRUE(v->res.waitFor(content.size()));
    // A 33rd web request without from falls back to the whole file at its present size, with a
    // length.
    Answer whole = call("GET", "/api/recordings/run1/file", kAsUser);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Length"), std::to_string(content.size()));
    // With from set and no place left, the answer is 503.
    Answer later = call("GET", "/api/recordings/run1/file?from=10", kAsUser);
    EXPECT_EQ(later.status, 503);
    EXPECT_EQ(later.error(), "Gerade nicht möglich");
    // Ending the recording lets every viewer finish with the unchanged content, and releasing each
    // place brings the counter back to 0.
    endRecording();
    for (auto& v : viewers) EXPECT_TRUE(v->finish().body == content);
    EXPECT_EQ(area.followers.load(), 0);
}

TEST_F(FileRoutes, InfoGivesSizeAndDuration) {
    Answer a = call("GET", "/api/recordings/done1/info", kAsUser);
    ASSERT_EQ(a.status, 200) << a.body;
    const auto& o = a.json.as_object();
    EXPECT_EQ(o.at("size").to_number<int64_t>(), int64_t(content.size()));
    // 500 frames at 25 per second: first to last time stamp.
    EXPECT_NEAR(o.at("duration").to_number<double>(), 19.96, 1e-9);
    // The exact body pins the JSON shape: 19.96 printed as it is, duration before size, and a
    // closing newline.
    EXPECT_EQ(a.body, "{\"duration\":19.96,\"size\":" + std::to_string(content.size()) + "}\n");

    addRecording("audio", "done", audioOnly());
    Answer audio = call("GET", "/api/recordings/audio/info", kAsTV);
    ASSERT_EQ(audio.status, 200);
    // An audio-only file still answers 200, with a duration of 0.
    EXPECT_EQ(audio.json.at("duration").to_number<double>(), 0);

    // No file, no file yet and no such recording all give 404.
    for (std::string id : {"gone", "planned", "nosuch"}) {
        Answer g = call("GET", "/api/recordings/" + id + "/info", kAsTV);
        EXPECT_EQ(g.status, 404) << id;
        EXPECT_EQ(g.error(), "Datei nicht gefunden") << id;
    }
}

}  // namespace
}  // namespace kvl::test
