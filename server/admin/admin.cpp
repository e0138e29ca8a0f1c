/*
 * Implements the admin area as a thin front: each call hands the area itself to the setup or
 * settings code, which reach its store, server, tasks and links through it.
 */
#include "admin/admin.h"

#include "admin/settings.h"
#include "admin/setup.h"

namespace kvl::admin {

Area::Area(Store& store, Server& srv, RestartQueue& restarts, Tasks& taskRunner, LiveRecordings& recordings,
           Links others, Options opts)
    : st(store), server(srv), restart(restarts), tasks(taskRunner), live(recordings), links(others),
      options(std::move(opts)) {}

void Area::registerRoutes(Router& router) {
    setup::registerRoutes(router, *this);
    settings::registerRoutes(router, *this);
}

bool Area::pairingAllowed() { return setup::pairingAllowed(*this); }

system::UnfinishedSetup Area::unfinishedSetup() { return setup::unfinishedSetup(*this); }

void Area::discardSetup(const std::string& reason) { setup::discard(*this, reason); }

std::optional<int64_t> Area::restoreStep() {
    if (setup::setupDone(*this)) return std::nullopt;
    auto draft = setup::loadDraft(*this);
    // No draft, or a draft in another mode, yields none, as does a finished setup checked just
    // above.
    if (!draft || draft->Mode != "restore") return std::nullopt;
    return draft->Step;
}

void Area::removeDraft() {
    std::error_code ec;
    // The error-code overload turns removing an absent draft into a no-op rather than a throw.
    std::filesystem::remove(setup::draftPath(*this), ec);
}

}  // namespace kvl::admin
