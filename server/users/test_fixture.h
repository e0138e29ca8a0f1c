/*
 * Gives each test a fresh store file in its own temporary folder, one admin user with a live
 * session, and a request frame over the users area's routes and hooks. Tests seed users, sessions
 * and devices straight into the store, send requests through `call`, `asAdmin` or `login`, and
 * read back a copy of the stored data with `state`. Members are built in declaration order, so the
 * folder exists before the store and the area exists before the constructor wraps its routes in
 * the frame.
 */
#pragma once
// A server whose store lives in a temporary data folder, the users area's
// routes inside the real request frame with the area's own hooks, and quick
// password hashing.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "http/frame.h"
#include "core/log.h"
#include "core/store.h"
#include "area_test.h"
#include "testsupport.h"
#include "users/passwords.h"
#include "users/remote.h"
#include "users/sessions.h"
#include "users/users.h"

namespace kvl::test {

inline constexpr const char* kOutsidePeer = "203.0.113.9:40000";
inline constexpr const char* kAdminPassword = "admin-pass1";
// Password hashing fast enough for tests.
// Port-test results as a test sets them.
struct TestPortTests : PortTests {
    PortTestState state;
    PortTestState lastPortTest() override { return state; }
};

class UsersTest : public ::testing::Test {
protected:
    // The admin user and its cookie are written before the routes are registered and the frame is
    // built, so every request a test sends already finds them in the store.
    UsersTest() : st(tmp.path() / "data.json") {
        resetLogForTest();
        adminID = addUser("admin", kAdminPassword, true);
        adminCookie = sessionFor(adminID);
        area.registerRoutes(router);
        frame = makeFrame(router, &area);
    }

    std::string addUser(const std::string& name, const std::string& password, bool admin = false, bool remote = false) {
        // Hashed with the same low iteration count the area is given below, which keeps account
        // setup fast.
        auto h = hashPassword(password, kTestIterations);
        EXPECT_TRUE(h.has_value());
        std::string id = randHex(8);
        st.Do([&](Data& d) {
            d.Users.push_back(User{.ID = id, .Name = name, .Hash = h->hash, .Salt = h->salt, .Admin = admin,
                                   .Remote = remote});
        });
        return id;
    }
    // A valid session for the user, as a Cookie header value.
    std::string sessionFor(const std::string& userID, double seconds = 3600) {
        std::string token = randHex(32);
        // The expiry is the current time plus `seconds`; only the token goes into the cookie.
        st.Do([&](Data& d) { d.Sessions.push_back(Session{token, userID, Time::now().addSeconds(seconds)}); });
        return std::string("kvl_session=") + token;
    }
    // A linked device; answers its token.
    std::string addDevice(const std::string& id, const std::string& name = "Wohnzimmer") {
        std::string token = randHex(32);
        st.Do([&](Data& d) {
            Device dev;
            dev.ID = id;
            dev.Name = name;
            dev.Profile = "Profil " + id;
            dev.Token = token;
            d.Devices.push_back(dev);
        });
        return token;
    }

    Request request(std::string method, std::string target, std::string body = {}, const HeaderList& headers = {},
                    std::string peer = kLanPeer) {
        Request req = makeRequest(std::move(method), std::move(target), std::move(body), std::move(peer));
        // Extra headers are added after the request is built, so a test can supply a Cookie or any
        // other header.
        for (const auto& [k, v] : headers) req.headers.add(k, v);
        return req;
    }
    Answer run(Request& req) {
        MemoryResponse res;
        // The request passes the whole frame, not only the matched handler, and the answer is read
        // back from the in-memory response.
        frame(req, res);
        return answerOf(res);
    }
    Answer call(std::string method, std::string target, std::string body = {}, const HeaderList& headers = {},
                std::string peer = kLanPeer) {
        Request req = request(std::move(method), std::move(target), std::move(body), headers, std::move(peer));
        return run(req);
    }
    Answer asAdmin(std::string method, std::string target, std::string body = {}) {
        return call(std::move(method), std::move(target), std::move(body), {{"Cookie", adminCookie}});
    }
    Answer login(const std::string& name, const std::string& password, std::string peer = kLanPeer, bool remember = false) {
        // Name and password pass through `encode` to land in the JSON as strings; the remember
        // flag is a bare JSON literal. No headers are sent, so the request carries no cookie.
        std::string body = "{\"username\":" + encode(name) + ",\"password\":" + encode(password) +
                           ",\"remember\":" + (remember ? "true" : "false") + "}";
        return call("POST", "/api/login", body, {}, std::move(peer));
    }

    Data state() {
        // Copies the whole data set under a read, so the result stays valid after later writes.
        return st.Read([](const Data& d) { return d; });
    }
    std::optional<User> userByName(const std::string& name) {
        for (const auto& u : state().Users)
            if (u.Name == name) return u;
        return std::nullopt;
    }

    TempDir tmp;
    Store st;
    TestPortTests portTests;
    // A zero failure delay keeps failed logins from pausing the test.
    users::Area area{st, &portTests, {.passwordIterations = kTestIterations, .failureDelay = std::chrono::milliseconds(0)}};
    Router router;
    Handler frame;
    std::string adminID;
    std::string adminCookie;
};

}  // namespace kvl::test
