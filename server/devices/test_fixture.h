#pragma once
// A server with an in-memory store, the area's routes inside the real request
// frame, and a small caller lookup by session cookie or device token.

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
#include "devices/devices.h"
#include "devices/pairing.h"

namespace kvl::test {

struct Answer {
    int status = 0;
    std::string body;
    boost::json::value json;

    std::string str(std::string_view key) const {
        const auto* o = json.if_object();
        if (!o) return {};
        auto it = o->find(key);
        if (it == o->end() || !it->value().is_string()) return {};
        return std::string(it->value().get_string());
    }
    std::string error() const { return str("error"); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kPeer = "192.168.1.20:51234";
inline constexpr const char* kAdminCookie = "kvl_session=admin-session";
inline constexpr const char* kUserCookie = "kvl_session=user-session";

class AreaTest : public ::testing::Test {
protected:
    AreaTest() : srv(st) {
        resetLogForTest();
        st.Do([](Data& d) {
            d.Settings.SetupDone = true;
            d.Users.push_back(User{.ID = "u-admin", .Name = "admin", .Admin = true});
            d.Users.push_back(User{.ID = "u-plain", .Name = "erika"});
            Time later = Time::now().addSeconds(3600);
            d.Sessions.push_back(Session{"admin-session", "u-admin", later});
            d.Sessions.push_back(Session{"user-session", "u-plain", later});
        });
        devices::registerRoutes(router, srv);
        FrameHooks hooks;
        hooks.whoami = [this](Request& req) { return whoami(req); };
        frame = makeFrame(srv, router, hooks);
    }

    // Session cookie first, then the device token as bearer or query value;
    // a device found runs the area's bookkeeping inside the same access.
    Caller whoami(Request& req) {
        std::string cookie = req.cookie("kvl_session");
        std::string bearer = req.header("Authorization");
        if (bearer.starts_with("Bearer ")) bearer = bearer.substr(7);
        if (bearer.empty()) bearer = req.query("token");
        return st.Read([&](Data& d) {
            Caller c;
            Time now = Time::now();
            for (const auto& s : d.Sessions) {
                if (cookie.empty() || s.Token != cookie || s.Expires <= now) continue;
                for (const auto& u : d.Users)
                    if (u.ID == s.UserID) c.user = u;
            }
            if (c.user || bearer.empty()) return c;
            for (auto& dev : d.Devices) {
                if (dev.Token != bearer) continue;
                deviceSeen(d, dev, req, now);
                c.device = dev;
                break;
            }
            return c;
        });
    }

    Answer call(std::string method, std::string target, std::string body = {}, const HeaderList& headers = {},
                std::string peer = kPeer) {
        Request req = makeRequest(std::move(method), std::move(target), std::move(body), std::move(peer));
        for (const auto& [k, v] : headers) req.headers.add(k, v);
        MemoryResponse res;
        frame(req, res);
        Answer a{res.status(), res.body, nullptr};
        boost::system::error_code ec;
        auto v = boost::json::parse(res.body, ec);
        if (!ec) a.json = std::move(v);
        return a;
    }
    Answer asAdmin(std::string method, std::string target, std::string body = {}) {
        return call(std::move(method), std::move(target), std::move(body), {{"Cookie", kAdminCookie}});
    }
    Answer asUser(std::string method, std::string target, std::string body = {}) {
        return call(std::move(method), std::move(target), std::move(body), {{"Cookie", kUserCookie}});
    }
    Answer asDevice(const std::string& token, std::string method, std::string target, std::string body = {},
                    HeaderList headers = {}) {
        headers.emplace_back("Authorization", "Bearer " + token);
        return call(std::move(method), std::move(target), std::move(body), headers);
    }

    Data state() {
        return st.Read([](Data& d) { return d; });
    }
    const Device* deviceByID(const Data& d, const std::string& id) {
        for (const auto& dev : d.Devices)
            if (dev.ID == id) return &dev;
        return nullptr;
    }
    // A linked profile stored directly; answers its token.
    std::string addLinked(const std::string& id, const std::string& profileID, const std::string& profile) {
        std::string token = "tok-" + id;
        st.Do([&](Data& d) {
            Device dev;
            dev.ID = id;
            dev.ProfileID = profileID;
            dev.Profile = profile;
            dev.Name = "Gerät " + id;
            dev.Token = token;
            dev.Paired = Time::now();
            d.Devices.push_back(dev);
        });
        return token;
    }
    bool logged(std::string_view msg) {
        for (const auto& e : logEntries())
            if (e.Msg == msg) return true;
        return false;
    }

    Store st{""};
    Server srv;
    Router router;
    Handler frame;
};

}  // namespace kvl::test
