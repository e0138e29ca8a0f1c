// Every route of the server as the program wires it: which answer without a
// sign-in, and which of those refuse requests from foreign pages.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/store.h"
#include "http/frame.h"
#include "wiring/areas.h"

namespace kvl {
namespace {

std::string nameOf(const Router::Route& r) {
    std::string s = r.method + " ";
    for (const auto& seg : r.segs) s += "/" + seg;
    return s;
}

TEST(Routes, PublicRoutesArePinned) {
    Store st{""};
    Areas areas(st, AreaOptions{});
    Router router;
    areas.registerRoutes(router);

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
                           "POST /api/setup/restore/upload",
                           "POST /api/setup/restore/apply",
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
