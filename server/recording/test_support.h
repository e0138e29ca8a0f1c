/*
 * Gives each recording test a fresh fixture: a store, task runner, cover lookup, series follow-up
 * and recording area wired to a scriptable recorder, with the area's routes wrapped in the request
 * frame. Tests send requests through the cookie or bearer helpers, seed devices and recordings
 * straight into the store, then read the store and the log back. Members are built in declaration
 * order because each later one takes earlier ones by reference, and the destructor stops the tasks
 * before any member is destroyed.
 */
#pragma once
// Shared by the recording tests: a server with an in-memory store and the
// area's routes in the real request frame, and local times.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/frame.h"
#include "core/log.h"
#include "core/tasks.h"
#include "core/store.h"
#include "core/time.h"
#include "recording/recording.h"
#include "area_test.h"
#include "testsupport.h"

namespace kvl::test {

// The Unix time of a local wall-clock time.
inline Time localAt(int y, unsigned mo, unsigned d, int h, int mi) {
    // Treats the local wall time as if it were UTC seconds; in a zone one hour ahead, 12:00 local
    // gives the seconds of 12:00 UTC.
    int64_t wall = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60;
    // First guess: subtract the offset in force at that instant, here 3600, which gives 11:00 UTC.
    int64_t guess = wall - localOffsetAt(wall);
    // The second pass takes the offset at the guessed instant itself, which differs from the first
    // only near a change of offset such as a daylight-saving switch.
    guess = wall - localOffsetAt(guess);
    return Time::fromUnix(guess);
}


// The recorder as planning sees it, answering as a test sets it.
struct TestControl : RecordingControl {
    std::function<bool(const std::string&)> onStop;         // unset: nothing runs
    std::function<bool(const std::string&)> onStopAndWait;  // unset: nothing runs
    // Without a handler both calls answer false, as if the recorder refused.
    bool stop(const std::string& id) override { return onStop && onStop(id); }
    bool stopAndWait(const std::string& id) override { return onStopAndWait && onStopAndWait(id); }
};

class RecordingTest : public ::testing::Test {
protected:
    RecordingTest() {
        resetLogForTest();
        // No cover lookup may leave the machine: a refused local port.
        ::setenv("KVL_TMDB_API", "http://127.0.0.1:9", 1);
        st.Do([](Data& d) { seedSignedInUsers(d); });
        area.registerRoutes(router);
        frame = frameWithLookup(router, st);
    }
    // Runs before any member is destroyed, so covers and follow-ups still have their store while
    // the tasks stop.
    ~RecordingTest() override { tasks.stopAll(); }


    Answer call(std::string method, std::string target, std::string body, const std::string& header,
                const std::string& value) {
        HeaderList h;
        // An empty header name sends the request with no extra header.
        if (!header.empty()) h.emplace_back(header, value);
        return callFrame(frame, std::move(method), std::move(target), std::move(body), h);
    }
    Answer asAdmin(std::string method, std::string target, std::string body = {}) {
        return call(std::move(method), std::move(target), std::move(body), "Cookie", kAdminCookie);
    }
    Answer asUser(std::string method, std::string target, std::string body = {}) {
        return call(std::move(method), std::move(target), std::move(body), "Cookie", kUserCookie);
    }
    Answer asDevice(const std::string& token, std::string method, std::string target, std::string body = {}) {
        return call(std::move(method), std::move(target), std::move(body), "Authorization", "Bearer " + token);
    }

    // A linked profile; answers its token.
    std::string addDevice(const std::string& id, const std::string& profile, const std::string& avatar = "") {
        st.Do([&](Data& d) {
            Device dev;
            dev.ID = id;
            dev.Name = "Gerät " + id;
            dev.Profile = profile;
            dev.Avatar = avatar;
            // The token is derived from the id, so a test can rebuild it; adding the same id twice
            // pushes a second device with the same token.
            dev.Token = "tok-" + id;
            dev.Paired = Time::now();
            d.Devices.push_back(dev);
        });
        return "tok-" + id;
    }
    void addRecording(Recording r) {
        st.Do([&](Data& d) { d.Recordings.push_back(std::move(r)); });
    }
    std::vector<Recording> recordings() {
        return st.Read([](const Data& d) { return std::vector<Recording>(d.Recordings.begin(), d.Recordings.end()); });
    }
    std::optional<Recording> byID(const std::string& id) {
        // Linear search over a fresh copy; the first recording with that id wins.
        for (auto& r : recordings())
            if (r.ID == id) return r;
        return std::nullopt;
    }
    std::string lastLog() {
        auto all = logEntries();
        // The front entry is the newest, the same order GET /api/logs answers in.
        return all.empty() ? "" : all.front().Msg;
    }
    // Waits until `pred` holds or two seconds pass.
    template <class P>
    bool eventually(P pred) {
        // 200 polls 10 ms apart make the two seconds; the last check after the loop catches a
        // condition met during the final sleep.
        for (int i = 0; i < 200; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }

    // Declaration order is construction order: covers needs st and tasks, followUps needs covers,
    // and area needs those and control.
    Store st{""};
    Tasks tasks;
    recording::Covers covers{st, tasks};
    recording::SeriesFollowUp followUps{st, tasks, covers};
    TestControl control;
    recording::Area area{st, control, covers, followUps};
    Router router;
    Handler frame;
};

}  // namespace kvl::test
