#include "admin/admin.h"

#include <mutex>

#include "admin/settings.h"
#include "admin/setup.h"
#include "core/server.h"

namespace kvl::admin {

namespace {

std::mutex gHooksMu;
AdminHooks gHooks;  // guarded by gHooksMu

}  // namespace

void setAdminHooks(AdminHooks hooks) {
    std::lock_guard lock(gHooksMu);
    gHooks = std::move(hooks);
}

AdminHooks adminHooks() {
    std::lock_guard lock(gHooksMu);
    return gHooks;
}

void registerRoutes(Router& router, Server& srv) {
    setup::registerRoutes(router, srv);
    settings::registerRoutes(router, srv);
}

void installHooks(Server& srv) {
    srv.hooks.pairingAllowed = [&srv] { return setup::pairingAllowed(srv); };
}

void discardSetup(Server& srv, const std::string& reason) { setup::discard(srv, reason); }

}  // namespace kvl::admin
