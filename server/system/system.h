#pragma once
// The server's own endpoints: GET /api/info for apps and the login page,
// POST /api/ping, POST /api/restart, and the event log for signed-in callers.

#include <functional>
#include <string>

#include "http/frame.h"

namespace kvl {

struct Server;

namespace system {

// What GET /api/info tells of an unfinished setup, from one read of the
// wizard's draft.
struct UnfinishedSetup {
    bool pairingOpen = false;
    std::string language;  // the draft's; empty = the setting's
};

// GET /api/info (public, callable across origins), POST /api/ping,
// POST /api/restart (administrators) and GET /api/logs. `unfinishedSetup`
// is asked only while the setup is not done; empty = no wizard.
void registerRoutes(Router& router, Server& srv, std::function<UnfinishedSetup()> unfinishedSetup);

}  // namespace system
}  // namespace kvl
