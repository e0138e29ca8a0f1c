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

#include "core/frame.h"
#include "core/log.h"
#include "core/server.h"
#include "core/store.h"
#include "playback/playback.h"
#include "testsupport.h"

namespace kvl::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    int status = 0;
    std::string body;
    Headers headers;
    boost::json::value json;

    std::string error() const {
        const auto* o = json.if_object();
        if (!o) return {};
        auto it = o->find("error");
        return it != o->end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
    }
    std::string header(std::string_view name) const { return headers.get(name); }
};

inline const HeaderList kAsUser = {{"Cookie", "kvl_session=user-session"}};
inline const HeaderList kAsAdmin = {{"Cookie", "kvl_session=admin-session"}};
inline const HeaderList kAsTV = {{"Authorization", "Bearer tok-tv"}, {"X-KVL-Device", "Wohnzimmer"}};
inline const HeaderList kAsPhone = {{"Authorization", "Bearer tok-tv"}, {"X-KVL-Device", "Handy"}};
inline const HeaderList kAsKids = {{"Authorization", "Bearer tok-kids"}};

class PlaybackTest : public ::testing::Test {
protected:
    PlaybackTest() : srv(st) {
        resetLogForTest();
        st.Do([](Data& d) {
            d.Settings.SetupDone = true;
            d.Users.push_back(User{.ID = "u-admin", .Name = "admin", .Admin = true});
            d.Users.push_back(User{.ID = "u-erika", .Name = "erika"});
            Time later = Time::now().addSeconds(3600);
            d.Sessions.push_back(Session{"admin-session", "u-admin", later});
            d.Sessions.push_back(Session{"user-session", "u-erika", later});
            // One profile ("tv", used on two physical devices) and another one.
            d.Devices.push_back(Device{.ID = "d-tv", .Name = "Wohnzimmer", .Profile = "Familie", .Token = "tok-tv"});
            d.Devices.push_back(Device{.ID = "d-kids", .Name = "Tablet", .Profile = "Kinder", .Token = "tok-kids"});
        });
        playback::registerRoutes(router, srv);
        FrameHooks hooks;
        hooks.whoami = [this](Request& req) { return whoami(req); };
        frame = makeFrame(srv, router, hooks);
    }

    // Session cookie first, then the bearer token from the header or the
    // query, as the real lookup does.
    Caller whoami(Request& req) {
        std::string cookie = req.cookie("kvl_session");
        std::string bearer = req.header("Authorization");
        if (bearer.starts_with("Bearer ")) bearer = bearer.substr(7);
        if (bearer.empty()) bearer = req.query("token");
        return st.Read([&](Data& d) {
            Caller c;
            for (const auto& s : d.Sessions)
                if (!cookie.empty() && s.Token == cookie)
                    for (const auto& u : d.Users)
                        if (u.ID == s.UserID) c.user = u;
            if (c.user || bearer.empty()) return c;
            for (const auto& dev : d.Devices)
                if (dev.Token == bearer) c.device = dev;
            return c;
        });
    }

    template <class Res = MemoryResponse>
    Answer call(std::string method, std::string target, const HeaderList& headers = {}, std::string body = {}) {
        Request req = makeRequest(std::move(method), std::move(target), std::move(body), "192.168.1.20:51234");
        for (const auto& [k, v] : headers) req.headers.add(k, v);
        Res res;
        frame(req, res);
        Answer a{res.status(), res.body, res.headers(), nullptr};
        boost::system::error_code ec;
        auto v = boost::json::parse(res.body, ec);
        if (!ec) a.json = std::move(v);
        return a;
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
            r.Status = status;
            r.File = path;
            d.Recordings.push_back(r);
        });
        return path;
    }

    TempDir tmp;
    Store st{""};
    Server srv;
    Router router;
    Handler frame;
};

}  // namespace kvl::test
