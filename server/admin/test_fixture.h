#pragma once
// A server over a store in a temporary data folder, with the core, users,
// devices and admin routes inside the real request frame and the real caller
// lookup, quick password hashing, counted advertisement hooks and fixed disk
// figures.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admin/admin.h"
#include "admin/setup.h"
#include "system/system.h"
#include "http/frame.h"
#include "core/log.h"
#include "core/server.h"
#include "core/store.h"
#include "devices/devices.h"
#include "area_test.h"
#include "testsupport.h"
#include "users/passwords.h"
#include "users/users.h"

namespace kvl::test {

class AdminTest : public ::testing::Test {
protected:
    AdminTest() {
        setPasswordIterationsForTest(1000);
        resetLogForTest();
        auto opened = Store::open(tmp.path() / "data");
        EXPECT_TRUE(opened.has_value());
        st = std::move(*opened);
        srv = std::make_unique<Server>(*st);
        srv->port = 8790;
        admin::installHooks(*srv);
        srv->hooks.startAdvertisement = [this] { ++advStarts; };
        srv->hooks.stopAdvertisement = [this] { ++advStops; };
        srv->hooks.readvertise = [this] { ++readvertised; };
        srv->hooks.refreshNetwork = [this] { ++refreshed; };
        admin::setAdminHooks(admin::AdminHooks{
            .diskSpace = [this](const std::filesystem::path&) { return std::optional<DiskFigures>(disk); }});

        access = std::make_unique<users::FrameAccess>(*st);
        system::registerRoutes(router, *srv, [this] { return setup::unfinishedSetup(*srv); });
        users::registerRoutes(router, *srv);
        devices::registerRoutes(router, *srv);
        admin::registerRoutes(router, *srv);
        frame = makeFrame(router, access.get());
    }
    ~AdminTest() override {
        // A delayed restart request runs on a detached thread that touches
        // the server; let it land before the server goes.
        if (expectRestart) {
            EXPECT_TRUE(eventually([&] { return srv->restart.pending(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        srv->tasks.stopAll();
        admin::setAdminHooks({});
        setPasswordIterationsForTest(0);
    }

    Answer call(std::string method, std::string target, std::string body = {}, const HeaderList& headers = {}) {
        return callFrame(frame, std::move(method), std::move(target), std::move(body), headers);
    }

    Data state() {
        return st->Read([](const Data& d) { return d; });
    }
    int logged(std::string_view msg) {
        int n = 0;
        for (const auto& e : logEntries()) n += e.Msg == msg;
        return n;
    }
    // Waits a little for a background task's effect.
    template <class F>
    bool eventually(F cond) {
        for (int i = 0; i < 200 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return cond();
    }

    TempDir tmp;
    bool expectRestart = false;  // set by tests that change the remote port
    std::atomic<int> advStarts{0}, advStops{0}, readvertised{0}, refreshed{0};
    DiskFigures disk{.free = 27'000'000'000, .total = 100'000'000'000};
    std::unique_ptr<Store> st;
    std::unique_ptr<Server> srv;
    std::unique_ptr<users::FrameAccess> access;
    Router router;
    Handler frame;
};

}  // namespace kvl::test
