/*
 * Fixture for tests of the provider area's routes. Each test gets a store in memory seeded with
 * signed-in users, the area's routes registered on a router, and that router wrapped in the
 * request frame with the test caller lookup. call sends a request with no credentials. asDevice
 * adds a bearer token. asAdmin adds the admin cookie. addDevice stores a linked device and returns
 * its token.
 */
#pragma once
// Test helpers of the provider area: a server with an in-memory store whose
// routes run inside the real request frame with the test caller lookup.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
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
#include "provider/provider.h"
#include "area_test.h"

namespace kvl::test {

class ProviderAreaTest : public ::testing::Test {
protected:
    ProviderAreaTest() {
        resetLogForTest();
        // The empty argument is passed straight to seedSignedInUsers.
        st.Do([](Data& d) { seedSignedInUsers(d, ""); });
        // Routes are registered before frameWithLookup wraps the router.
        area.registerRoutes(router);
        frame = frameWithLookup(router, st);
    }

    Answer call(std::string method, std::string target, std::string body = {}, const HeaderList& headers = {}) {
        return callFrame(frame, std::move(method), std::move(target), std::move(body), headers);
    }
    Answer asDevice(const std::string& token, std::string method, std::string target, std::string body = {},
                    HeaderList headers = {}) {
        // headers is taken by value, so the Authorization header is added only to this request's
        // copy.
        headers.emplace_back("Authorization", "Bearer " + token);
        return call(std::move(method), std::move(target), std::move(body), headers);
    }
    Answer asAdmin(std::string method, std::string target, std::string body = {}) {
        return call(std::move(method), std::move(target), std::move(body), {{"Cookie", kAdminCookie}});
    }

    // A linked profile; answers its token.
    std::string addDevice(const std::string& id, const std::string& profile, const Provider& p) {
        std::string token = "tok-" + id;
        st.Do([&](Data& d) {
            Device dev;
            dev.ID = id;
            dev.Profile = profile;
            dev.Name = "Gerät " + id;
            dev.Token = token;
            // Unlinked is left at its default, so the device counts as a linked profile.
            dev.Provider = p;
            d.Devices.push_back(dev);
        });
        return token;
    }

    // Declaration order matters: st and tasks must exist before area, which stores references to
    // them, and router before frame.
    Store st{""};
    Tasks tasks;
    provider::Area area{st, tasks};
    Router router;
    Handler frame;
};

}  // namespace kvl::test
