#pragma once
// The admin area: the first-run setup wizard, the settings and the status
// summary. It answers the devices area whether apps may pair, and GET
// /api/info what the wizard shows.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/records.h"
#include "core/restart.h"
#include "core/server.h"
#include "core/store.h"
#include "core/tasks.h"
#include "devices/devices.h"
#include "http/frame.h"
#include "recording/recorder.h"
#include "system/system.h"
#include "users/passwords.h"

namespace kvl::admin {

// The LAN advertisement (the network area). Calls may block briefly; none is
// made under a lock.
class Advertisement {
public:
    virtual ~Advertisement() = default;
    // Stops a running advertisement and starts a new one (with the current
    // name and address).
    virtual void readvertise() = 0;
    virtual void stopAdvertise() = 0;
};

// The network state (the network area). Calls may block briefly; none is
// made under a lock.
class Network {
public:
    virtual ~Network() = default;
    // Refreshes the network state at once (after the remote switch changed).
    virtual void refresh() = 0;
    // The reachable HTTPS addresses for apps away from home; none while
    // remote access is off or nothing is known.
    virtual std::optional<std::vector<std::string>> endpoints() = 0;
};

// Records the new administrator's acceptance of the legal texts when the
// wizard finishes (the legal consents).
class Consents {
public:
    virtual ~Consents() = default;
    virtual void recordAcceptance(const Request& req, const User& admin, const std::string& version) = 0;
};

// The backup archive held for the wizard's restore path (the full backup).
class RestoreUploads {
public:
    virtual ~RestoreUploads() = default;
    virtual void clear() = 0;
};

// The areas the admin area calls that are built later or sit above it. A
// missing one (null) means that step is not there yet and is skipped.
struct Links {
    Advertisement* advertisement = nullptr;
    Network* network = nullptr;
    Consents* consents = nullptr;
    RestoreUploads* restoreUploads = nullptr;
};

struct Options {
    int passwordIterations = kPasswordIterations;  // tests use fewer
    // Disk figures of a folder's volume (tests give fixed ones).
    std::function<std::optional<DiskFigures>(const std::filesystem::path&)> diskSpace = kvl::diskSpace;
};

// Built once in main.
class Area : public devices::PairingGate, public system::SetupProbe {
public:
    Area(Store& st, Server& server, RestartQueue& restart, Tasks& tasks, LiveRecordings& live, Links links,
         Options options = {});

    // The wizard routes, GET/PUT /api/settings, POST /api/choose-folder and
    // GET /api/status, each with its access level.
    void registerRoutes(Router& router);

    // Setup finished, or the wizard's pairing step open. Takes the store's
    // lock and reads the draft file: not to be called inside a store access.
    bool pairingAllowed() override;
    system::UnfinishedSetup unfinishedSetup() override;

    // Drops an unfinished wizard: its draft, the profiles it connected
    // provisionally, every pairing request, and the account binding those
    // profiles made. Takes the setup lock, then the store lock. Run at every
    // start and by POST /api/setup/reset.
    void discardSetup(const std::string& reason);

    // The wizard's restore path: while the setup is not done and the draft
    // chose "restore", the draft's step; otherwise none. Reads the draft
    // without the setup lock.
    std::optional<int64_t> restoreStep();
    // Deletes the wizard's draft (a restore has replaced the state).
    void removeDraft();

    // Constant after construction; the handlers use them.
    Store& st;
    Server& server;
    RestartQueue& restart;
    Tasks& tasks;
    LiveRecordings& live;
    const Links links;
    const Options options;

    // Serialises stepping, provisional pairing, finishing and discarding of
    // the wizard. Taken before the store's lock, never after it.
    std::mutex setupMu;
};

}  // namespace kvl::admin
