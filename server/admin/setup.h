#pragma once
// The first-run setup wizard. Its answers live in a draft file beside the
// state file until the last call writes them into the state; in its pairing
// step apps connect provisionally and are dropped again if it is abandoned.
//
// Locks: the setup lock (the admin area's) serialises stepping, provisional
// pairing, finishing and discarding; it is always taken before the store's
// lock. The state query and the flags below read the draft without it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "http/frame.h"
#include "system/system.h"
#include "core/json.h"
#include "core/time.h"

namespace kvl {

class Router;

namespace admin {
class Area;
}

struct SetupDraft {
    int64_t Step = 1;
    std::string Language = "de";
    std::string Legal;
    std::string Mode;  // "new" or "restore"
    std::string ServerName;
    std::string AdminName;
    std::string AdminHash;
    std::string AdminSalt;
    std::string AdminUID;
    std::string RecordDir;
    bool RemoteOn = false;
    List<std::string> Pending;  // ids of devices connected provisionally
    std::string AccountBefore;  // Settings.Account before the first of them
    Time Updated;
};

template <> struct Fields<SetupDraft> {
    static constexpr auto list = std::make_tuple(
        field("step", &SetupDraft::Step), field("language", &SetupDraft::Language),
        field("legal", &SetupDraft::Legal, Omit::empty), field("mode", &SetupDraft::Mode, Omit::empty),
        field("serverName", &SetupDraft::ServerName, Omit::empty),
        field("adminName", &SetupDraft::AdminName, Omit::empty),
        field("adminHash", &SetupDraft::AdminHash, Omit::empty),
        field("adminSalt", &SetupDraft::AdminSalt, Omit::empty),
        field("adminUserId", &SetupDraft::AdminUID, Omit::empty),
        field("recordDir", &SetupDraft::RecordDir, Omit::empty), field("remoteOn", &SetupDraft::RemoteOn),
        field("pending", &SetupDraft::Pending, Omit::empty), field("accountBefore", &SetupDraft::AccountBefore),
        field("updated", &SetupDraft::Updated));
};

inline constexpr const char* kDraftFile = "setup_draft.json";
// The step from which apps may pair on the new-server path.
inline constexpr int64_t kPairingStep = 6;

namespace setup {

std::filesystem::path draftPath(admin::Area& area);
// The draft, or none when the file is missing, unreadable or undecodable.
std::optional<SetupDraft> loadDraft(admin::Area& area);
// Sets `Updated` and writes the draft atomically (0600).
std::expected<void, std::string> saveDraft(admin::Area& area, SetupDraft& draft);

bool setupDone(admin::Area& area);
// Not done, and a draft on the new-server path past step 5.
bool setupPairingOpen(admin::Area& area);
bool pairingAllowed(admin::Area& area);
// For a setup that is not done: whether the wizard's pairing is open and the
// draft's language (which the interface shows instead of Settings.Language),
// from one read of the draft.
system::UnfinishedSetup unfinishedSetup(admin::Area& area);

// The answer to a recording folder that is no absolute path (it would
// depend on the server's working folder).
inline constexpr const char* kRelativeFolder = "Der Aufnahme-Ordner muss ein absoluter Pfad sein";

void discard(admin::Area& area, const std::string& reason);

// GET /api/setup/state, POST /api/setup/step, POST /api/setup/pair/{id}/{action},
// POST /api/setup/finish, POST /api/setup/reset.
void registerRoutes(Router& router, admin::Area& area);

}  // namespace setup
}  // namespace kvl
