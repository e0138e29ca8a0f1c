/*
 * Tests the playback area's routes through the full request frame: saving and reading progress per
 * viewer, the speed test download, and the test video that needs no login. Progress tests check
 * both the HTTP answer and what landed in the store. Speed test tests swap in a response that
 * counts streamed bytes instead of keeping them, and that can refuse further writes to act like a
 * client that has gone.
 */
#include <gtest/gtest.h>

#include <optional>

#include "http/static_files.h"
#include "http/webfiles.h"
#include "playback/playback.h"
#include "playback/test_fixture.h"

namespace kvl::test {
namespace {

class ProgressRoutes : public PlaybackTest {
protected:
    // Reads the store directly, bypassing the routes. Returns nullopt when the viewer has no
    // progress map or the map has no entry for the id. Viewer keys are "p:" plus a device ID or
    // "u:" plus a user ID.
    std::optional<WatchState> stored(const std::string& viewer, const std::string& id) {
        return st.Read([&](const Data& d) -> std::optional<WatchState> {
            auto v = d.Progress.find(viewer);
            if (v == d.Progress.end()) return std::nullopt;
            auto it = v->second.find(id);
            if (it == v->second.end()) return std::nullopt;
            return it->second;
        });
    }
};

TEST_F(ProgressRoutes, TheLastThirtySecondsCountAsWatched) {
    struct Case {
        std::string body;
        double pos;
        bool done;
    };
    // Each case gives the expected stored position and done flag. With a 3600 s duration, pos 3575
    // leaves 25 s, so it is done and stored as 0. Pos 3570 leaves exactly 30 s and stays open
    // unless "done" is sent. A zero duration never finishes on its own, and keys match regardless
    // of case.
    const std::vector<Case> cases = {
        {R"({"pos":3575,"dur":3600})", 0, true},
        {R"({"pos":3570,"dur":3600})", 3570, false},
        {R"({"pos":3570,"dur":3600,"done":true})", 3570, true},
        {R"({"pos":3600.5,"dur":3600})", 0, true},
        {R"({"pos":99999,"dur":0})", 99999, false},
        {R"({"pos":20,"dur":25})", 0, true},
        {R"({"pos":0,"dur":0,"done":true})", 0, true},
        {R"({"POS":12.5,"Dur":100,"at":"2001-01-01T00:00:00Z"})", 12.5, false},
    };
    for (const auto& c : cases) {
        const Time before = Time::now();
        Answer a = call("PUT", "/api/progress/r1", kAsKids, c.body);
        ASSERT_EQ(a.status, 200) << c.body << a.body;
        EXPECT_EQ(a.body, "{\"ok\":true}\n");
        auto ws = stored("p:d-kids", "r1");
        ASSERT_TRUE(ws) << c.body;
        EXPECT_EQ(ws->Pos, c.pos) << c.body;
        EXPECT_EQ(ws->Done, c.done) << c.body;
        // The stored time comes from the server clock, so the "at" sent in the last case must not
        // be kept.
        EXPECT_GE(ws->At.sec, before.sec) << "the sent time is ignored";
    }
}

TEST_F(ProgressRoutes, InvalidBodiesStoreNothing) {
    // Each of these gets 400 with the same message: a negative position with or without a
    // duration, empty or non-JSON text, a string position, and a JSON array.
    for (std::string body : {R"({"pos":-1,"dur":3600})", R"({"pos":-0.001})", "", "not json", R"({"pos":"zehn"})",
                             "[1,2]"}) {
        Answer a = call("PUT", "/api/progress/r1", kAsUser, body);
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_EQ(a.error(), "Ungültige Angaben") << body;
    }
    EXPECT_EQ(stored("u:u-erika", "r1"), std::nullopt);
    // The route takes 16 KiB; a longer body is refused before it is read.
    EXPECT_EQ(call("PUT", "/api/progress/r1", kAsUser, std::string(kSmallBody, ' ') + "{}").status, 413);
    EXPECT_EQ(stored("u:u-erika", "r1"), std::nullopt);
}

TEST_F(ProgressRoutes, EveryProfileAndEveryWebUserHasItsOwnPositions) {
    // kAsTV and kAsPhone share the token tok-tv, so both resolve to device d-tv and store under
    // "p:d-tv". Only the device name header differs between them.
    ASSERT_EQ(call("PUT", "/api/progress/r1", kAsTV, R"({"pos":100,"dur":3600})").status, 200);
    // The same profile on another physical device continues there.
    Answer phone = call("GET", "/api/progress", kAsPhone);
    ASSERT_EQ(phone.status, 200);
    EXPECT_EQ(phone.json.at("r1").at("pos").to_number<double>(), 100);
    ASSERT_EQ(call("PUT", "/api/progress/r1", kAsPhone, R"({"pos":200,"dur":3600})").status, 200);
    EXPECT_EQ(call("GET", "/api/progress", kAsTV).json.at("r1").at("pos").to_number<double>(), 200);

    // Another profile and the web users see nothing of it.
    EXPECT_EQ(call("GET", "/api/progress", kAsKids).body, "{}\n");
    EXPECT_EQ(call("GET", "/api/progress", kAsUser).body, "{}\n");

    ASSERT_EQ(call("PUT", "/api/progress/r1", kAsUser, R"({"pos":5,"dur":3600})").status, 200);
    ASSERT_EQ(call("PUT", "/api/progress/other", kAsUser, R"({"pos":7})").status, 200);
    Answer mine = call("GET", "/api/progress", kAsUser);
    EXPECT_EQ(mine.json.at("r1").at("pos").to_number<double>(), 5);
    EXPECT_EQ(mine.json.at("other").at("pos").to_number<double>(), 7);
    // A false done flag is left out of the answer rather than written as false.
    EXPECT_EQ(mine.json.at("other").as_object().count("done"), 0u);
    // The administrator is a different web user, so it gets none of Erika's positions.
    EXPECT_EQ(call("GET", "/api/progress", kAsAdmin).body, "{}\n");
    EXPECT_EQ(stored("p:d-tv", "r1")->Pos, 200);
    EXPECT_EQ(stored("u:u-erika", "r1")->Pos, 5);
}

// Counts what a handler streams instead of keeping it.
class CountingResponse : public MemoryResponse {
public:
    bool beginStream(int status, std::optional<uint64_t> length) override {
        // Keeps the announced length so tests can compare it with the bytes actually written.
        announced = length;
        return MemoryResponse::beginStream(status, length);
    }
    bool write(std::string_view data) override {
        // A write without a prior beginStream still counts as a 200 answer.
        if (!started()) status_ = 200;
        ++writes;
        bytes += data.size();
        // identical stays true only while every chunk equals the first one.
        if (first.empty()) first = std::string(data);
        else if (data != first) identical = false;
        // Returning false tells the handler to stop. With stopAfter 3, the third write is refused,
        // so exactly three writes happen.
        return writes < stopAfter;
    }

    std::optional<uint64_t> announced;
    int writes = 0;
    uint64_t bytes = 0;
    std::string first;
    bool identical = true;
    int stopAfter = 1 << 30;
};

class SpeedtestRoute : public PlaybackTest {
protected:
    CountingResponse run(const std::string& target, int stopAfter = 1 << 30) {
        // Sent with the TV device's bearer token from a LAN address.
        Request req = makeRequest("GET", target, {}, "192.168.1.20:51234");
        req.headers.add("Authorization", "Bearer tok-tv");
        CountingResponse res;
        res.stopAfter = stopAfter;
        frame(req, res);
        return res;
    }
};

TEST_F(SpeedtestRoute, SendsTheAskedMegabytesWithinLimits) {
    // Maps each query to the MiB expected. Missing, zero, negative, fractional, empty or
    // non-numeric values fall back to 16, and anything above 64 is capped at 64. "%2B3" decodes to
    // a sign and gives 3, but a bare "+3" falls back to 16.
    const std::vector<std::pair<std::string, int>> cases = {
        {"", 16}, {"?mb=2", 2}, {"?mb=64", 64}, {"?mb=100", 64}, {"?mb=abc", 16},
        {"?mb=0", 16}, {"?mb=-3", 16}, {"?mb=1.5", 16}, {"?mb=", 16}, {"?mb=%2B3", 3}, {"?mb=+3", 16},
    };
    for (const auto& [query, mib] : cases) {
        CountingResponse res = run("/api/speedtest" + query);
        EXPECT_EQ(res.status(), 200) << query;
        EXPECT_EQ(res.headers().get("Content-Type"), "application/octet-stream");
        EXPECT_EQ(res.headers().get("Cache-Control"), "no-store");
        // For mb=2 that is 2 << 20 = 2097152 bytes, announced up front and then written in full.
        EXPECT_EQ(res.announced, uint64_t(mib) << 20) << query;
        EXPECT_EQ(res.bytes, uint64_t(mib) << 20) << query;
        EXPECT_TRUE(res.identical);
    }
}

TEST_F(SpeedtestRoute, PayloadIsOneRandomHexMegabyteMadeOnce) {
    CountingResponse a = run("/api/speedtest?mb=1");
    CountingResponse b = run("/api/speedtest?mb=1");
    ASSERT_EQ(a.first.size(), 1u << 20);
    // Two separate requests see the same first chunk, so the buffer is built once and reused.
    EXPECT_EQ(a.first, b.first);
    EXPECT_EQ(a.first.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Random, so nothing repeats at small scale.
    EXPECT_NE(a.first.substr(0, 64), a.first.substr(64, 64));
}

TEST_F(SpeedtestRoute, StopsWhenTheClientLeaves) {
    CountingResponse res = run("/api/speedtest?mb=64", 3);
    EXPECT_EQ(res.writes, 3);
}

TEST_F(PlaybackTest, TestVideoNeedsNoLogin) {
    const WebFile* clip = findWebFile("testvideo.mp4");
    ASSERT_NE(clip, nullptr);
    // Bytes 4 to 8 of an MP4 file hold the "ftyp" box type, which shows the embedded clip is an
    // MP4.
    EXPECT_EQ(clip->data.substr(4, 4), "ftyp");

    // Sends no headers: the route answers without any cookie or token.
    Answer a = call("GET", "/api/test-video");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "video/mp4");
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    // Last-Modified is the area's start time; sending it back as If-Modified-Since yields 304.
    EXPECT_EQ(a.header("Last-Modified"), httpDate(area.started.sec));
    EXPECT_TRUE(a.body == clip->data);

    Answer part = call("GET", "/api/test-video", {{"Range", "bytes=0-7"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == clip->data.substr(0, 8));
    EXPECT_EQ(call("GET", "/api/test-video", {{"If-Modified-Since", a.header("Last-Modified")}}).status, 304);
}

}  // namespace
}  // namespace kvl::test
