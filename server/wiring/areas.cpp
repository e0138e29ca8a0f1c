/*
 * Builds every area of the server from the store and the loaded options, wires each to the ones it
 * depends on, and starts their background loops. An adapter presents the network area to the
 * maintenance area as facts and provider names. Routes are registered by each area in turn into
 * one router, and the network loops start in a separate step from the others; the destructor stops
 * all tasks.
 */
#include "wiring/areas.h"

#include <utility>

namespace kvl {

maintenance::NetworkFacts NetworkForMaintenance::networkFacts() {
    const network::NetState n = net_.currentNet();
    // The IPv6 addresses are copied element by element from V6All into the facts' own container.
    return {.publicV6 = {n.V6All.begin(), n.V6All.end()},
            .publicV4 = n.PublicV4,
            .noOwnIPv4 = n.CGNAT,
            .upnpFound = n.UPnP,
            .upnpError = n.UPnPError,
            .unsure = n.Unsure};
}

std::string NetworkForMaintenance::providerName(const std::string& ip) {
    // A colon marks an IPv6 address; the address goes in the matching slot of the lookup and the
    // other slot is left empty.
    const bool v6 = ip.find(':') != std::string::npos;
    return net_.lookupISP(v6 ? "" : ip, v6 ? ip : "");
}

namespace {

// Filled field by field: GCC 12 at -O3 takes the designated-initializer
// temporary's default search address for uninitialized (-Wmaybe-uninitialized,
// a false positive).
network::Options reachOptions(const AreaOptions& options) {
    network::Options o;
    o.cloud = options.cloud;
    o.v6Anycast = options.v6Anycast;
    return o;
}

}  // namespace

AreaOptions loadAreaOptions(int port, std::filesystem::path executable, std::function<void()> exitForUpdate) {
    // Each setting comes from its own loader; port, executable and exit callback come from the
    // caller.
    return AreaOptions{.port = port,
                       .cloud = loadCloudSettings(),
                       .v6Anycast = network::loadV6Anycast(),
                       .update = maintenance::loadUpdateSettings(),
                       .executable = std::move(executable),
                       .exitForUpdate = std::move(exitForUpdate)};
}

// Members are initialized in declaration order, which this list follows, so each area receives
// references only to members already built; reordering the members would hand an area an unbuilt
// neighbour.
Areas::Areas(Store& store, AreaOptions opt)
    : st(store),
      options(std::move(opt)),
      server(st, options.port),
      provider(st, tasks),
      covers(st, tasks),
      followUps(st, tasks, covers),
      recorder(st, provider, followUps, tasks),
      recording(st, recorder, covers, followUps),
      playback(st, server.started),
      advertiser(st, server),
      reach(st, server, probeNonce, reachOptions(options)),
      reachView(reach),
      consents(st, server, tasks, options.cloud, &reachView),
      admin(st, server, restart, tasks, recorder,
            admin::Links{.advertisement = &advertiser,
                         .network = &reach,
                         .consents = &consents,
                         .restoreUploads = &heldUpload}),
      backups(st, restart, tasks, heldUpload, admin),
      devices(st, provider, &admin),
      users(st, &reach.portTests()),
      system(server, restart, &admin),
      diagnostics(st, server, options.cloud, &reachView, &reach.portTests()),
      recorderUpdates(recorder),
      updater(st, tasks, recorderUpdates, &advertiser, updatePlatform, options.cloud, options.update,
              options.executable, maintenance::UpdaterOptions{.exitProcess = options.exitForUpdate}) {}

// Loops run on `tasks` but use areas declared after it, which are destroyed first; stopping the
// tasks here ends every loop before those areas go away.
Areas::~Areas() { tasks.stopAll(); }

void Areas::registerRoutes(Router& router) {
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
}

void Areas::startLoops() {
    backups.startLoop();
    // Backups start their own loop; the rest run on `tasks`, each lambda passing on the stop token
    // the runner gives it.
    tasks.loop("Aufnahmeplanung", [this](std::stop_token stop) { recorder.loop(stop); });
    tasks.loop("Verbindungszählung", [this](std::stop_token stop) { provider.accountingLoop(stop); });
    tasks.loop("Aktualisierung", [this](std::stop_token stop) { updater.updateLoop(stop); });
    tasks.loop("Zustimmungsabgleich", [this](std::stop_token stop) { consents.syncLoop(stop); });
}

void Areas::startNetworkLoops() {
    tasks.loop("Adressbeobachtung", [this](std::stop_token stop) {
        // The address watch asks the admin area through this callback whether pairing is allowed.
        advertiser.watchIP(stop, [this] { return admin.pairingAllowed(); });
    });
    tasks.loop("Netzwerkstatus", [this](std::stop_token stop) { reach.loop(stop); });
}

}  // namespace kvl
