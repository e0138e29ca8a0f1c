#pragma once
// Shared by the playback route tests: an in-memory store with a web user, an
// administrator and two paired profiles, the area's routes inside the real
// request frame, a caller lookup by session cookie or device token (header or
// query), and recording files written into a temporary folder.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <utility>
#include <vector>

#include "http/frame.h"
#include "core/log.h"
#include "core/store.h"
#include "playback/playback.h"
#include "area_test.h"
#include "testsupport.h"

namespace kvl::test {

inline const HeaderList kAsUser = {{"Cookie", kUserCookie}};
inline const HeaderList kAsAdmin = {{"Cookie", kAdminCookie}};
inline const HeaderList kAsTV = {{"Authorization", "Bearer tok-tv"}, {"X-KVL-Device", "Wohnzimmer"}};
inline const HeaderList kAsPhone = {{"Authorization", "Bearer tok-tv"}, {"X-KVL-Device", "Handy"}};
inline const HeaderList kAsKids = {{"Authorization", "Bearer tok-kids"}};

class PlaybackTest : public ::testing::Test {
protected:
    PlaybackTest() {
        resetLogForTest();
        st.Do([](Data& d) {
            seedSignedInUsers(d, "u-erika");
            // One profile ("tv", used on two physical devices) and another one.
            d.Devices.push_back(Device{.ID = "d-tv", .Name = "Wohnzimmer", .Profile = "Familie", .Token = "tok-tv"});
            d.Devices.push_back(Device{.ID = "d-kids", .Name = "Tablet", .Profile = "Kinder", .Token = "tok-kids"});
        });
        area.registerRoutes(router);
        frame = frameWithLookup(router, st);
    }

    template <class Res = MemoryResponse>
    Answer call(std::string method, std::string target, const HeaderList& headers = {}, std::string body = {}) {
        return callFrame<Res>(frame, std::move(method), std::move(target), std::move(body), headers);
    }

    // A recording whose file holds `bytes` (no file at all when `bytes` is
    // empty and `write` is false).
    std::string addRecording(const std::string& id, const std::string& status, const std::string& bytes,
                             bool write = true) {
        const std::string path = (tmp.path() / (id + ".ts")).string();
        if (write) writeFile(path, bytes);
        st.Do([&](Data& d) {
            Recording r;
            r.ID = id;
            r.Title = "Aufnahme " + id;
            r.Status = enumOf<RecordingStatus>(status);
            r.File = path;
            d.Recordings.push_back(r);
        });
        return path;
    }

    TempDir tmp;
    Store st{""};
    playback::Area area{st, Time::now()};
    Router router;
    Handler frame;
};

}  // namespace kvl::test
