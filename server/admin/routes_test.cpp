// Every route of the server as main.cpp wires it: which answer without a
// sign-in, and which of those refuse requests from foreign pages.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "admin/admin.h"
#include "core/restart.h"
#include "core/server.h"
#include "core/store.h"
#include "core/tasks.h"
#include "devices/devices.h"
#include "http/frame.h"
#include "playback/playback.h"
#include "provider/provider.h"
#include "recording/library.h"
#include "recording/recorder.h"
#include "recording/recording.h"
#include "recording/series.h"
#include "system/system.h"
#include "users/users.h"

namespace kvl {
namespace {

// Builds the key the pinned sets use, e.g. method POST with segments api and login gives "POST
// /api/login"; placeholder segments such as {id} appear as registered.
std::string nameOf(const Router::Route& r) {
    std::string s = r.method + " ";
    for (const auto& seg : r.segs) s += "/" + seg;
    return s;
}

TEST(Routes, PublicRoutesArePinned) {
    Store st{""};
    Server server(st);
    RestartQueue restart;
    Tasks tasks;
    provider::Area provider(st, tasks);
    recording::Covers covers(st, tasks);
    recording::SeriesFollowUp followUps(st, tasks, covers);
    Recorder recorder(st, provider, followUps, tasks);
    recording::Area recording(st, recorder, covers, followUps);
    playback::Area playback(st, server.started);
    // The admin area is passed to devices and system as their pairing gate and setup probe, so it
    // has to be built before them.
    admin::Area admin(st, server, restart, tasks, recorder, admin::Links{});
    devices::Area devices(st, provider, &admin);
    users::Area users(st, /*portTests=*/nullptr);
    system::Area system(server, restart, &admin);

    Router router;
    system.registerRoutes(router);
    users.registerRoutes(router);
    devices.registerRoutes(router);
    provider.registerRoutes(router);
    recording.registerRoutes(router);
    playback.registerRoutes(router);
    admin.registerRoutes(router);

    // Signed-in routes must not carry the foreign-page mark, and public ones are split by it.
    // Adding, removing or renaming a public route, or changing its mark, breaks one of the two
    // exact set comparisons below, so each new public route needs a deliberate entry here.
    std::set<std::string> open, guarded;
    for (const auto& r : router.routes()) {
        if (r.access != Access::Public) {
            EXPECT_FALSE(r.refuseForeignPages) << nameOf(r) << ": signed-in routes have the same-origin rule";
            continue;
        }
        (r.refuseForeignPages ? guarded : open).insert(nameOf(r));
    }
    // Public and changing state: a foreign page must not drive them.
    EXPECT_EQ(guarded, (std::set<std::string>{
                           "POST /api/login",
                           "POST /api/pair",
                           "POST /api/pair/known",
                           "POST /api/setup/step",
                           "POST /api/setup/pair/{id}/{action}",
                           "POST /api/setup/finish",
                           "POST /api/setup/reset",
                       }));
    // Public without a mark: reading only, or harmless to drive.
    EXPECT_EQ(open, (std::set<std::string>{
                        "GET /api/info",
                        "GET /api/login-users",
                        "GET /api/login-users/{id}/photo",
                        "POST /api/logout",
                        "GET /api/pair/{id}",
                        "GET /api/setup/state",
                        "GET /api/recording-profiles",
                        "GET /api/test-video",
                    }));
}

}  // namespace
}  // namespace kvl
