/*
 * Sets up a devices-area test fixture: an in-memory store seeded with signed-in users, the area's
 * routes registered on a router, and that router wrapped in the request frame. Tests send requests
 * through the frame as an admin, a user, a device token or with raw headers. They then inspect a
 * copied snapshot of the store. A pairing gate lets a test force the admin answer or fall back to
 * the stored setup flag.
 */
#pragma once
// A server with an in-memory store, the area's routes inside the real request
// frame, and a small caller lookup by session cookie or device token.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/frame.h"
#include "core/log.h"
#include "core/store.h"
#include "devices/devices.h"
#include "devices/pairing.h"
#include "area_test.h"

namespace kvl::test {


// The admin area's answer, as a test sets it; unset = the setup is done.
struct TestPairingGate : devices::PairingGate {
    explicit TestPairingGate(Store& s) : st(s) {}
    // A value set by the test wins. While `allowed` is unset, pairing follows Settings.SetupDone
    // as read from the store at call time.
    bool pairingAllowed() override {
        if (allowed) return *allowed;
        return st.Read([](const Data& d) { return d.Settings.SetupDone; });
    }
    Store& st;
    std::optional<bool> allowed;
};

class AreaTest : public ::testing::Test {
protected:
    // Users are seeded before the routes are registered. The frame is built last because it wraps
    // the finished router.
    AreaTest() {
        resetLogForTest();
        st.Do([](Data& d) { seedSignedInUsers(d); });
        area.registerRoutes(router);
        frame = frameWithLookup(router, st, deviceSeen);
    }

    // Requests go through the whole frame rather than the router alone, so the caller lookup runs
    // too. They come from kLanPeer unless a peer is given.
    Answer call(std::string method, std::string target, std::string body = {}, const HeaderList& headers = {},
                std::string peer = kLanPeer) {
        return callFrame(frame, std::move(method), std::move(target), std::move(body), headers, std::move(peer));
    }
    Answer asAdmin(std::string method, std::string target, std::string body = {}) {
        return call(std::move(method), std::move(target), std::move(body), {{"Cookie", kAdminCookie}});
    }
    Answer asUser(std::string method, std::string target, std::string body = {}) {
        return call(std::move(method), std::move(target), std::move(body), {{"Cookie", kUserCookie}});
    }
    // The bearer header is appended to any headers the test passes, so token auth can be combined
    // with extra headers.
    Answer asDevice(const std::string& token, std::string method, std::string target, std::string body = {},
                    HeaderList headers = {}) {
        headers.emplace_back("Authorization", "Bearer " + token);
        return call(std::move(method), std::move(target), std::move(body), headers);
    }

    // Returns a copy of the whole Data taken under a read, so requests made afterwards do not
    // change it.
    Data state() {
        return st.Read([](const Data& d) { return d; });
    }
    // The pointer points into the given Data and is valid only while that copy lives; it is
    // nullptr when no device has the id.
    const Device* deviceByID(const Data& d, const std::string& id) {
        for (const auto& dev : d.Devices)
            if (dev.ID == id) return &dev;
        return nullptr;
    }
    // A linked profile stored directly; answers its token.
    std::string addLinked(const std::string& id, const std::string& profileID, const std::string& profile) {
        // The token is derived from the id; for example, id "a1" gives "tok-a1".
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

    // Members are built in declaration order: gate and area hold references to st, so st must stay
    // first.
    Store st{""};
    FixedConnections connections;
    TestPairingGate gate{st};
    devices::Area area{st, connections, &gate};
    Router router;
    Handler frame;
};

}  // namespace kvl::test
