// kavolind: wires the areas into the process lifecycle.

#include "core/frame.h"
#include "core/lifecycle.h"
#include "core/static_site.h"
#include "devices/devices.h"
#include "provider/provider.h"
#include "recording/library.h"
#include "recording/recording.h"
#include "users/users.h"

int main(int argc, char** argv) {
    using namespace kvl;
    Router router;
    Areas areas;

    areas.sortRecordings = [](Server& srv) { sortIntoFolders(srv); };
    areas.startBackground = [](Server& srv) {
        srv.tasks.start([&srv](std::stop_token st) { connLoop(srv, st); });
    };
    areas.makeHandler = [&router](Server& srv) {
        FrameHooks hooks;
        users::fillFrameHooks(hooks, srv);
        hooks.site = [&srv](Request& req, Response& res) { serveSite(srv, req, res); };
        registerCoreRoutes(router, srv, hooks);
        users::registerRoutes(router, srv);
        devices::registerRoutes(router, srv);
        provider::registerRoutes(router, srv);
        recording::registerRoutes(router, srv);
        return makeFrame(srv, router, std::move(hooks));
    };
    return runServer(argc, argv, areas);
}
