#pragma once
// The server's own endpoints: GET /api/info for apps and the login page,
// POST /api/ping, POST /api/restart, and the event log for signed-in callers.

#include <string>

#include "core/platform.h"
#include "core/restart.h"
#include "core/server.h"
#include "http/frame.h"

namespace kvl::system {

// What GET /api/info tells of an unfinished setup, from one read of the
// wizard's draft.
struct UnfinishedSetup {
    bool pairingOpen = false;
    std::string language;  // the draft's; empty = the setting's
};

// The setup wizard as GET /api/info sees it (the admin area answers).
class SetupProbe {
public:
    virtual ~SetupProbe() = default;
    virtual UnfinishedSetup unfinishedSetup() = 0;
};

// Built once in main.
class Area {
public:
    // Without a probe an unfinished setup shows no wizard.
    Area(Server& server, RestartQueue& restart, SetupProbe* setup)
        : server_(server), restart_(restart), setup_(setup) {}

    // GET /api/info (public, callable from the vendor's web pages),
    // POST /api/ping, POST /api/restart (administrators) and GET /api/logs.
    void registerRoutes(Router& router);

private:
    Server& server_;
    RestartQueue& restart_;
    SetupProbe* const setup_;
    LocalAddress localAddress_;
};

}  // namespace kvl::system
