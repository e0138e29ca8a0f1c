#pragma once
// The admin area as the wiring sees it: the first-run setup wizard, the
// settings and the status summary, and the parts of the request frame and of
// `Server` that depend on the wizard.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/frame.h"
#include "core/platform.h"
#include "core/records.h"

namespace kvl {

struct Server;

namespace admin {

// The wizard routes, GET/PUT /api/settings, POST /api/choose-folder and
// GET /api/status, each with its access level.
void registerRoutes(Router& router, Server& srv);

// Sets srv.hooks.pairingAllowed: setup finished or the wizard's pairing step
// open. The hook takes the store's lock and reads the draft file, so it must
// not be called inside Do or Read.
void installHooks(Server& srv);

// Drops an unfinished wizard: its draft, the profiles it connected
// provisionally, every pairing request, and the account binding those
// profiles made. Takes the setup lock, then the store lock. Run at every start
// and by POST /api/setup/reset.
void discardSetup(Server& srv, const std::string& reason);

// Calls into areas that are wired later or live above this one. Process-wide;
// an empty hook means the feature is not there yet.
struct AdminHooks {
    // The reachable HTTPS addresses for apps away from home; none while
    // remote access is off or nothing is known.
    std::function<std::optional<std::vector<std::string>>()> endpoints;
    // Records the new administrator's acceptance of the legal texts (version
    // from the draft) when the wizard finishes.
    std::function<void(const Request& req, const User& admin, const std::string& version)> recordConsent;
    // Forgets a backup archive held for the wizard's restore path.
    std::function<void()> clearRestoreUpload;
    // Disk figures of a folder's volume; the platform's when empty (tests
    // replace it).
    std::function<std::optional<DiskFigures>(const std::filesystem::path&)> diskSpace;
};
void setAdminHooks(AdminHooks hooks);
AdminHooks adminHooks();

}  // namespace admin
}  // namespace kvl
