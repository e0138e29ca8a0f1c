/*
 * Tests the system routes through the real request frame. The fixture is its own setup probe, so a
 * test steers the wizard part of GET /api/info by setting the wizard field. The area keeps only
 * the pointer, and wizard is read only during requests, so declaring it after area is fine.
 */
#include "system/system.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "area_test.h"
#include "core/log.h"
#include "core/server.h"
#include "core/store.h"

namespace kvl {
namespace {

using test::Answer;
using test::callFrame;

struct SystemTest : ::testing::Test, system::SetupProbe {
    Store st{""};
    Server srv{st};
    RestartQueue restart;
    system::Area area{srv, restart, this};
    Router router;
    Handler frame;
    system::UnfinishedSetup wizard;

    system::UnfinishedSetup unfinishedSetup() override { return wizard; }

    SystemTest() {
        resetLogForTest();
        st.Do([](Data& d) { test::seedSignedInUsers(d); });
        area.registerRoutes(router);
        frame = test::frameWithLookup(router, st);
    }
};

TEST_F(SystemTest, InfoAnswersNineKeysInOrder) {
    // The expected address below joins the home name with this port.
    srv.port = 8790;
    st.Do([](Data& d) { d.Settings.SetupDone = false; });
    MemoryResponse res;
    Request req = makeRequest("GET", "/api/info");
    frame(req, res);
    ASSERT_EQ(res.status(), 200);
    EXPECT_EQ(res.headers().get("Content-Type"), "application/json");
    auto v = boost::json::parse(res.body).as_object();
    // app, name, version, setup, setupDone, language, address, ip and id.
    EXPECT_EQ(v.size(), 9u);
    EXPECT_EQ(v["name"], "Kavolin Media Server");
    EXPECT_EQ(v["app"], "kavolind");
    EXPECT_EQ(v["version"], "0.5");
    // Setup is not done and the default wizard has pairing closed, so setup is false.
    EXPECT_EQ(v["setup"], false);
    EXPECT_EQ(v["address"], "kavolin.local:8790");
    // Keys are inserted starting with app, yet the written body must begin with address, the
    // smallest key.
    EXPECT_TRUE(res.body.starts_with("{\"address\":")) << "map keys ascending";
    EXPECT_TRUE(res.body.ends_with("}\n"));
}

TEST_F(SystemTest, InfoTellsTheWizardsPairingAndLanguageUntilTheSetupIsDone) {
    st.Do([](Data& d) {
        d.Settings.SetupDone = false;
        d.Settings.Language = "de";
    });
    wizard = {true, "en"};
    Answer a = callFrame(frame, "GET", "/api/info");
    EXPECT_EQ(a.at("setup")->as_bool(), true);
    EXPECT_EQ(a.str("language"), "en");
    st.Do([](Data& d) { d.Settings.SetupDone = true; });
    a = callFrame(frame, "GET", "/api/info");
    // Still true, now through setupDone alone; the wizard's pairing no longer matters.
    EXPECT_EQ(a.at("setup")->as_bool(), true);
    EXPECT_EQ(a.str("language"), "de");  // the wizard is not asked once the setup is done
}

TEST_F(SystemTest, InfoMayBeCalledFromTheVendorPages) {
    // A preflight request; the origin is echoed back.
    Answer a = callFrame(frame, "OPTIONS", "/api/info", {}, {{"Origin", "https://kavolin.app"}});
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "https://kavolin.app");
}

TEST_F(SystemTest, LogsAreSignedInAndNewestFirst) {
    logf("erste");
    logf("zweite");
    EXPECT_EQ(callFrame(frame, "GET", "/api/logs").status, 401);
    Answer a = callFrame(frame, "GET", "/api/logs", {}, {{"Cookie", test::kUserCookie}});
    ASSERT_EQ(a.status, 200);
    auto arr = a.json.as_array();
    ASSERT_GE(arr.size(), 2u);
    EXPECT_EQ(arr[0].as_object().at("msg"), "zweite");
}

TEST_F(SystemTest, PingAndRestart) {
    Answer ping = callFrame(frame, "POST", "/api/ping", {}, {{"Cookie", test::kUserCookie}});
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "{\"ok\":true}\n");
    // A signed-in non-admin is refused with 403.
    EXPECT_EQ(callFrame(frame, "POST", "/api/restart", {}, {{"Cookie", test::kUserCookie}}).status, 403);
    Answer asked = callFrame(frame, "POST", "/api/restart", {}, {{"Cookie", test::kAdminCookie}});
    EXPECT_EQ(asked.status, 200);
    EXPECT_TRUE(test::logged("Neustart angefordert von admin"));
    // With a token that is never stopped, wait is expected to report the restart that the admin's
    // call queued.
    std::stop_source never;
    EXPECT_TRUE(restart.wait(never.get_token()));
}

}  // namespace
}  // namespace kvl
