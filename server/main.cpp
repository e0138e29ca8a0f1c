// kavolind: builds the areas, hands each the few interfaces it needs of the
// others, and runs the start and stop order.
//
// A new area plugs in here: it is built after the areas it needs (each gets
// them through its constructor), registers its routes with `registerRoutes`,
// runs its background loops (`tasks.loop`) and short tasks (`tasks.run`) on
// the one task runner, and, where it has something to do at start or stop,
// gets its step in the order below.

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

#include "admin/admin.h"
#include "backup/backup.h"
#include "backup/daily.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/restart.h"
#include "core/server.h"
#include "core/store.h"
#include "core/tasks.h"
#include "devices/devices.h"
#include "http/frame.h"
#include "http/listener.h"
#include "http/static_site.h"
#include "maintenance/cloud.h"
#include "maintenance/consents.h"
#include "maintenance/diagnostics.h"
#include "maintenance/update.h"
#include "network/advertise.h"
#include "network/https.h"
#include "network/reach.h"
#include "playback/playback.h"
#include "provider/provider.h"
#include "recording/library.h"
#include "recording/recorder.h"
#include "recording/recording.h"
#include "recording/series.h"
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

// The network area as the maintenance area reads it: the summary of the
// diagnostics report and the provider name of a consent's address.
class NetworkForMaintenance : public kvl::maintenance::NetworkView, public kvl::maintenance::ProviderNames {
public:
    explicit NetworkForMaintenance(kvl::network::Area& net) : net_(net) {}

    kvl::maintenance::NetworkFacts networkFacts() override {
        const kvl::network::NetState n = net_.currentNet();
        return {.publicV6 = {n.V6All.begin(), n.V6All.end()},
                .publicV4 = n.PublicV4,
                .noOwnIPv4 = n.CGNAT,
                .upnpFound = n.UPnP,
                .upnpError = n.UPnPError,
                .unsure = n.Unsure};
    }

    std::string providerName(const std::string& ip) override {
        const bool v6 = ip.find(':') != std::string::npos;
        return net_.lookupISP(v6 ? "" : ip, v6 ? ip : "");
    }

private:
    kvl::network::Area& net_;
};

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

    // The areas, each after what it needs.
    const CloudSettings cloud = loadCloudSettings();
    Server server(st, cl.port);
    RestartQueue restart;
    Tasks tasks;
    provider::Area provider(st, tasks);
    recording::Covers covers(st, tasks);
    recording::SeriesFollowUp followUps(st, tasks, covers);
    Recorder recorder(st, provider, followUps, tasks);
    recording::Area recording(st, recorder, covers, followUps);
    playback::Area playback(st, server.started);
    network::Advertiser advertiser(st, server);
    // Read by every probe on the remote port; the port test sets it.
    network::ProbeNonce probeNonce;
    network::Area reach(st, server, probeNonce,
                        network::Options{.cloud = cloud, .v6Anycast = network::loadV6Anycast()});
    NetworkForMaintenance reachView(reach);
    maintenance::Consents consents(st, server, tasks, cloud, &reachView);
    // The held backup upload comes first: the wizard's reset empties it.
    backup::HeldUpload heldUpload;
    admin::Area admin(st, server, restart, tasks, recorder,
                      admin::Links{.advertisement = &advertiser, .network = &reach, .consents = &consents,
                                   .restoreUploads = &heldUpload});
    backup::Area backups(st, restart, tasks, heldUpload, admin);
    devices::Area devices(st, provider, &admin);
    users::Area users(st, &reach.portTests());
    system::Area system(server, restart, &admin);
    maintenance::Diagnostics diagnostics(st, server, cloud, &reachView, &reach.portTests());
    maintenance::RecorderUpdates recorderUpdates(recorder);
    maintenance::SystemUpdatePlatform updatePlatform;
    maintenance::Updater updater(st, tasks, recorderUpdates, &advertiser, updatePlatform, cloud,
                                 maintenance::loadUpdateSettings(), start.executable,
                                 maintenance::UpdaterOptions{.exitProcess = [&st] {
                                     // The swap script waits for this process to end.
                                     st.flush();
                                     endProcess(0);
                                 }});

    logf("Server gestartet · Version {} · Daten: {}", kVersion, cl.dataDir.string());

    sortIntoFolders(st);
    backups.startLoop();
    tasks.loop("Aufnahmeplanung", [&recorder](std::stop_token stop) { recorder.loop(stop); });
    tasks.loop("Verbindungszählung", [&provider](std::stop_token stop) { provider.accountingLoop(stop); });
    tasks.loop("Aktualisierung", [&updater](std::stop_token stop) { updater.updateLoop(stop); });
    tasks.loop("Zustimmungsabgleich", [&consents](std::stop_token stop) { consents.syncLoop(stop); });

    Router router;
    system.registerRoutes(router);
    users.registerRoutes(router);
    devices.registerRoutes(router);
    provider.registerRoutes(router);
    recording.registerRoutes(router);
    playback.registerRoutes(router);
    admin.registerRoutes(router);
    consents.registerRoutes(router);
    diagnostics.registerRoutes(router);
    updater.registerRoutes(router);
    backups.registerRoutes(router);
    reach.registerRoutes(router);
    router.fallback(siteHandler(server.started, server.startStamp));
    const Handler handler = makeFrame(router, &users);

    auto runtime = HttpRuntime::create(2);
    if (auto s80 = runtime->bind(80)) {
        server.port80 = true;
        runtime->serve(*s80, webListenerLimits(), handler);
    }

    admin.discardSetup("Neustart vor Abschluss der Einrichtung");
    if (admin.pairingAllowed()) advertiser.readvertise();
    tasks.loop("Adressbeobachtung", [&](std::stop_token stop) { advertiser.watchIP(stop, [&admin] { return admin.pairingAllowed(); }); });
    network::startRemoteListener(server, *runtime, cl.dataDir, probeNonce, handler);
    tasks.loop("Netzwerkstatus", [&reach](std::stop_token stop) { reach.loop(stop); });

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

    const bool restarting = restart.wait(signalled.get_token()) && !signalled.stop_requested();

    // Stop: the advertisement, the running recordings, every background
    // task, then what requests marked while looking (last-seen times and the
    // like), which would otherwise be lost with the process. Open connections
    // are dropped with it.
    advertiser.stopAdvertise();
    recorder.stopAll();
    tasks.stopAll();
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
