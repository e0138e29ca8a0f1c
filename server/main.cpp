// kavolind: opens the data folder, builds the areas (wiring/areas.h), and
// runs the start and stop order. An area with something to do at start or
// stop gets its step in the order below.

#include <signal.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "backup/daily.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/store.h"
#include "http/frame.h"
#include "http/listener.h"
#include "http/static_site.h"
#include "network/https.h"
#include "recording/library.h"
#include "wiring/areas.h"

namespace {

// Every connection, recording and file costs a descriptor; the usual soft
// limit of 1024 runs out long before the machine would.
void raiseFileLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

// Request bodies and the JSON parsed from them are large blocks that live for
// one request. glibc raises its mmap threshold each time such a block is
// freed, after which they come from the heap and stay resident: a burst of
// 64 bodies of 1 MiB left 550 MB behind. A fixed threshold gives every block
// above it back to the system when it is freed.
void keepLargeBlocksReturnable() {
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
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
    keepLargeBlocksReturnable();

    const ProcessStart start = ProcessStart::capture(argc, argv);
    auto parsed = parseCommandLine(start.args, std::cerr);
    if (auto* code = std::get_if<int>(&parsed)) return *code;
    const CommandLine cl = std::get<CommandLine>(parsed);

    openLog(cl.dataDir);
    auto opened = Store::open(cl.dataDir, backup::latestBackup);
    if (!opened) {
        stderrLine("Datenordner: " + opened.error());
        return 1;
    }
    Store& st = **opened;

    if (st.Read([](const Data& d) { return d.Settings.RecordDir.empty(); })) {
        std::string dir = defaultRecordDir().string();
        st.Do([&](Data& d) {
            if (d.Settings.RecordDir.empty()) d.Settings.RecordDir = dir;
        });
    }

    Areas areas(st, loadAreaOptions(cl.port, start.executable, [&st] {
                    // The swap script waits for this process to end.
                    st.flush();
                    endProcess(0);
                }));
    Server& server = areas.server;

    logf("Server gestartet · Version {} · Daten: {}", kVersion, cl.dataDir.string());

    sortIntoFolders(st);
    areas.startLoops();

    Router router;
    areas.registerRoutes(router);
    router.fallback(siteHandler(server.started, server.startStamp));
    const Handler handler = makeFrame(router, &areas.users);

    auto runtime = HttpRuntime::create(2);
    if (auto s80 = runtime->bind(80)) {
        server.port80 = true;
        runtime->serve(*s80, webListenerLimits(), handler);
    }

    areas.admin.discardSetup("Neustart vor Abschluss der Einrichtung");
    if (areas.admin.pairingAllowed()) areas.advertiser.readvertise();
    network::startRemoteListener(server, *runtime, cl.dataDir, areas.probeNonce, handler);
    areas.startNetworkLoops();

    logf("Weboberfläche: http://{} (IP {}:{})", server.homeAddress(), localIP(), server.port);
    std::fputs(fmt::format("KVL_READY http://{}\n", server.homeAddress()).c_str(), stdout);
    std::fflush(stdout);
    auto web = runtime->bind(server.port);
    if (!web) {
        stderrLine(fmt::format("Port {}: {}", server.port, web.error()));
        endProcess(1);
    }
    runtime->serve(*web, webListenerLimits(), handler);

    std::stop_source signalled;
    std::thread([sigs, &signalled] {
        int sig = 0;
        while (sigwait(&sigs, &sig) != 0) {}
        signalled.request_stop();
    }).detach();

    const bool restarting = areas.restart.wait(signalled.get_token()) && !signalled.stop_requested();

    // Stop: the advertisement, the running recordings, every background
    // task, then what requests marked while looking (last-seen times and the
    // like), which would otherwise be lost with the process. Open connections
    // are dropped with it.
    areas.advertiser.stopAdvertise();
    areas.recorder.stopAll();
    areas.tasks.stopAll();
    st.flush();
    if (!restarting) {
        logf("Server beendet");
        endProcess(0);
    }
    logf("Server wird neu gestartet");
    std::fflush(nullptr);
    // Returns only when the new image could not be started.
    std::string why = reexecSelf(start);
    logf("Neustart fehlgeschlagen: {}", why);
    endProcess(1);
}
