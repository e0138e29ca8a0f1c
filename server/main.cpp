// kavolind: wires the areas into the process lifecycle.

#include "admin/admin.h"
#include "core/frame.h"
#include "core/lifecycle.h"
#include "core/static_site.h"
#include "devices/devices.h"
#include "playback/playback.h"
#include "provider/provider.h"
#include "recording/library.h"
#include "recording/recorder.h"
#include "recording/recording.h"
#include "users/users.h"

int main(int argc, char** argv) {
    using namespace kvl;
    Router router;
    Areas areas;

    areas.wire = [](Server& srv) { admin::installHooks(srv); };
    areas.sortRecordings = [](Server& srv) { sortIntoFolders(srv); };
    areas.startBackground = [](Server& srv) {
        startRecorder(srv);
        srv.tasks.start([&srv](std::stop_token st) { connLoop(srv, st); });
    };
    areas.discardSetup = [](Server& srv, const std::string& reason) { admin::discardSetup(srv, reason); };
    areas.makeHandler = [&router](Server& srv) {
        FrameHooks hooks;
        users::fillFrameHooks(hooks, srv);
        admin::fillFrameHooks(hooks, srv);
        hooks.site = siteHandler(srv);
        registerCoreRoutes(router, srv, hooks);
        users::registerRoutes(router, srv);
        devices::registerRoutes(router, srv);
        provider::registerRoutes(router, srv);
        recording::registerRoutes(router, srv);
        playback::registerRoutes(router, srv);
        admin::registerRoutes(router, srv);
        return makeFrame(srv, router, std::move(hooks));
    };
    areas.stopRecordings = [](Server& srv) { stopRecorder(srv); };
    return runServer(argc, argv, areas);
}
