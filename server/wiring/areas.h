#pragma once
// Every area of the server, built in the order of what each needs and handed
// the few interfaces it uses of the others. The program and the route-table
// test build the same object, so the test sees the routes the server serves.
//
// A new area plugs in here: it becomes a member after the areas it needs
// (each gets them through its constructor), registers its routes in
// `registerRoutes`, and runs its background loops on `tasks`.

#include <filesystem>
#include <functional>
#include <string>

#include "admin/admin.h"
#include "backup/backup.h"
#include "core/restart.h"
#include "core/server.h"
#include "core/store.h"
#include "core/tasks.h"
#include "devices/devices.h"
#include "http/frame.h"
#include "maintenance/cloud.h"
#include "maintenance/consents.h"
#include "maintenance/diagnostics.h"
#include "maintenance/update.h"
#include "network/advertise.h"
#include "network/https.h"
#include "network/reach.h"
#include "playback/playback.h"
#include "provider/provider.h"
#include "recording/recorder.h"
#include "recording/recording.h"
#include "recording/series.h"
#include "system/system.h"
#include "users/users.h"

namespace kvl {

// The network area as the maintenance area reads it: the summary of the
// diagnostics report and the provider name of a consent's address.
class NetworkForMaintenance : public maintenance::NetworkView, public maintenance::ProviderNames {
public:
    explicit NetworkForMaintenance(network::Area& net) : net_(net) {}
    maintenance::NetworkFacts networkFacts() override;
    std::string providerName(const std::string& ip) override;

private:
    network::Area& net_;
};

struct AreaOptions {
    int port = kDefaultPort;
    CloudSettings cloud;
    std::string v6Anycast;
    maintenance::UpdateSettings update;
    // The program file an update replaces.
    std::filesystem::path executable;
    // Ends the process once an update's swap script waits for it.
    std::function<void()> exitForUpdate = [] {};
};

// The options as the environment and the build set them.
AreaOptions loadAreaOptions(int port, std::filesystem::path executable, std::function<void()> exitForUpdate);

class Areas {
public:
    Areas(Store& st, AreaOptions options);
    // Stops every task first: they use the areas declared after the runner.
    ~Areas();
    Areas(const Areas&) = delete;
    Areas& operator=(const Areas&) = delete;

    // Every area's routes; the web page's fallback is the caller's.
    void registerRoutes(Router& router);
    // The loops that run from the start; the network loops follow once the
    // listeners are up (startNetworkLoops).
    void startLoops();
    void startNetworkLoops();

    Store& st;
    const AreaOptions options;
    Server server;
    RestartQueue restart;
    Tasks tasks;
    provider::Area provider;
    recording::Covers covers;
    recording::SeriesFollowUp followUps;
    Recorder recorder;
    recording::Area recording;
    playback::Area playback;
    network::Advertiser advertiser;
    // Read by every probe on the remote port; the port test sets it.
    network::ProbeNonce probeNonce;
    network::Area reach;
    NetworkForMaintenance reachView;
    maintenance::Consents consents;
    // The held backup upload comes before the admin area: the wizard's reset
    // empties it.
    backup::HeldUpload heldUpload;
    admin::Area admin;
    backup::Area backups;
    devices::Area devices;
    users::Area users;
    system::Area system;
    maintenance::Diagnostics diagnostics;
    maintenance::RecorderUpdates recorderUpdates;
    maintenance::SystemUpdatePlatform updatePlatform;
    maintenance::Updater updater;
};

}  // namespace kvl
