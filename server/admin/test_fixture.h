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

// The areas the admin area calls that are not built yet, counted and set as
// the tests need them.
class AdminTest : public ::testing::Test, public admin::Advertisement, public admin::Network, public admin::Consents, public admin::RestoreUploads,
                  public LiveRecordings {
protected:
    AdminTest() {
        resetLogForTest();
        auto opened = Store::open(tmp.path() / "data");
        EXPECT_TRUE(opened.has_value());
        st = std::move(*opened);
        srv = std::make_unique<Server>(*st, 8790);
        adminArea = std::make_unique<admin::Area>(
            *st, *srv, restart, tasks, *this, admin::Links{this, this, this, this},
            admin::Options{.passwordIterations = kTestIterations,
                           .diskSpace = [this](const std::filesystem::path&) { return std::optional<DiskFigures>(disk); }});
        usersArea = std::make_unique<users::Area>(*st, nullptr, users::Options{.passwordIterations = kTestIterations});
        devicesArea = std::make_unique<devices::Area>(*st, connections, adminArea.get());
        systemArea = std::make_unique<system::Area>(*srv, restart, adminArea.get());

        systemArea->registerRoutes(router);
        usersArea->registerRoutes(router);
        devicesArea->registerRoutes(router);
        adminArea->registerRoutes(router);
        frame = makeFrame(router, usersArea.get());
    }
    ~AdminTest() override {
        // A delayed restart request runs on a thread of the queue; let it
        // land before the test ends.
        if (expectRestart) {
            EXPECT_TRUE(eventually([&] { return restart.pending(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        tasks.stopAll();
    }

    // admin::Advertisement
    void readvertise() override { ++readvertised; }
    void stopAdvertise() override { ++advStops; }
    // admin::Network
    void refresh() override { ++refreshed; }
    std::optional<std::vector<std::string>> endpoints() override { return endpointList; }
    // admin::Consents
    void recordAcceptance(const Request& req, const User& admin, const std::string& version) override {
        if (onConsent) onConsent(req, admin, version);
    }
    // admin::RestoreUploads
    void clear() override { ++uploadsCleared; }
    // LiveRecordings
    std::vector<LiveInfo> live() override { return {}; }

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
    std::atomic<int> advStops{0}, readvertised{0}, refreshed{0}, uploadsCleared{0};
    std::optional<std::vector<std::string>> endpointList;
    std::function<void(const Request&, const User&, const std::string&)> onConsent;
    DiskFigures disk{.free = 27'000'000'000, .total = 100'000'000'000};
    RestartQueue restart;
    Tasks tasks;
    FixedConnections connections;
    std::unique_ptr<Store> st;
    std::unique_ptr<Server> srv;
    std::unique_ptr<admin::Area> adminArea;
    std::unique_ptr<users::Area> usersArea;
    std::unique_ptr<devices::Area> devicesArea;
    std::unique_ptr<system::Area> systemArea;
    Router router;
    Handler frame;
};

}  // namespace kvl::test
