// kavolind: wires the areas together and runs the start-up and stop order.

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "admin/admin.h"
#include "admin/setup.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/server.h"
#include "core/store.h"
#include "devices/devices.h"
#include "http/frame.h"
#include "http/listener.h"
#include "http/static_site.h"
#include "playback/playback.h"
#include "provider/provider.h"
#include "recording/library.h"
#include "recording/recorder.h"
#include "recording/recording.h"
#include "system/system.h"
#include "users/users.h"

namespace {

// Every connection, recording and file costs a descriptor; the usual soft
// limit of 1024 runs out long before the machine would.
void raiseFileLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

[[noreturn]] void endProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kvl;
    // Signals are taken by a dedicated waiter; every thread started from here
    // on inherits the blocked mask.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();

    recordProcessStart(argc, argv);
    auto parsed = parseCommandLine(processArgs(), std::cerr);
    if (auto* code = std::get_if<int>(&parsed)) return *code;
    CommandLine cl = std::get<CommandLine>(parsed);

    openLog(cl.dataDir);
    auto opened = Store::open(cl.dataDir);
    if (!opened) {
        stderrLine("Datenordner: " + opened.error());
        return 1;
    }
    std::unique_ptr<Store> store = std::move(*opened);

    if (store->Read([](Data& d) { return d.Settings.RecordDir.empty(); })) {
        std::string dir = defaultRecordDir().string();
        store->Do([&](Data& d) {
            if (d.Settings.RecordDir.empty()) d.Settings.RecordDir = dir;
        });
    }

    auto srv = std::make_unique<Server>(*store);
    srv->port = cl.port;
    srv->startStamp = base36(uint64_t(srv->started.unix()));
    admin::installHooks(*srv);

    logf("Server gestartet · Version {} · Daten: {}", kVersion, cl.dataDir.string());

    sortIntoFolders(*srv);
    Server* self = srv.get();
    setIdentitySource([self] { return self->identity(); });
    startRecorder(*srv);
    srv->tasks.start([&srv = *srv](std::stop_token st) { connLoop(srv, st); });

    Router router;
    users::FrameAccess access(*store);
    system::registerRoutes(router, *srv, [&srv = *srv] { return setup::unfinishedSetup(srv); });
    users::registerRoutes(router, *srv);
    devices::registerRoutes(router, *srv);
    provider::registerRoutes(router, *srv);
    recording::registerRoutes(router, *srv);
    playback::registerRoutes(router, *srv);
    admin::registerRoutes(router, *srv);
    router.fallback(siteHandler(srv->started, srv->startStamp));
    Handler handler = makeFrame(router, &access);

    auto runtime = HttpRuntime::create(2);
    if (auto s80 = runtime->bind(80)) {
        srv->port80 = true;
        runtime->serve(*s80, webListenerLimits(), handler);
    }

    admin::discardSetup(*srv, "Neustart vor Abschluss der Einrichtung");

    logf("Weboberfläche: http://{} (IP {}:{})", srv->homeAddress(), localIP(), srv->port);
    std::fputs(fmt::format("KVL_READY http://{}\n", srv->homeAddress()).c_str(), stdout);
    std::fflush(stdout);
    auto web = runtime->bind(srv->port);
    if (!web) {
        stderrLine(fmt::format("Port {}: {}", srv->port, web.error()));
        endProcess(1);
    }
    runtime->serve(*web, webListenerLimits(), handler);

    std::stop_source signalled;
    std::thread([sigs, &signalled] {
        int sig = 0;
        while (sigwait(&sigs, &sig) != 0) {}
        signalled.request_stop();
    }).detach();

    bool restart = srv->restart.wait(signalled.get_token()) && !signalled.stop_requested();

    stopRecorder(*srv);
    if (!restart) {
        logf("Server beendet");
        endProcess(0);
    }
    logf("Server wird neu gestartet");
    std::fflush(nullptr);
    reexecSelf();
    endProcess(0);
}
