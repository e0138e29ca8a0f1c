/*
 * Runs the first-time setup wizard over HTTP. A draft file in the data directory collects each
 * step's inputs, and finishing copies them into the store. handleStep checks the current step's
 * inputs, moves at most one step forward, saves the draft, and starts or stops advertising when
 * pairing opens or closes. handlePair approves or denies app requests while pairing is open and
 * marks the approved devices Pending. handleFinish creates the admin and the settings, while
 * discard and reset take pending devices back. area.setupMu serialises every read-modify-write of
 * the draft, and setupDone is checked again once the lock is held.
 */
#include "admin/setup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "admin/admin.h"
#include "core/fs.h"
#include "http/frame.h"
#include "core/text.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/store.h"
#include "devices/pairing.h"
#include "users/passwords.h"
#include "users/sessions.h"

namespace kvl {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAlreadyDone = "Schon eingerichtet";
constexpr const char* kBadStep = "Ungültiger Schritt";
constexpr const char* kRequestGone = "Anfrage nicht gefunden oder abgelaufen";
constexpr const char* kIncomplete = "Die Einrichtung ist noch nicht vollständig";
// Requests older than this are no longer shown in the wizard (they can still
// be approved by id while they wait).
constexpr double kListRequestsSec = 600;

struct StepBody {
    int64_t to = 0;
    std::string language;
    std::string legal;
    std::string mode;
    std::string serverName;
    std::string username;
    std::string password;
    std::string recordDir;
    // A JSON value rather than a bool, so that an absent field can be told apart from false.
    // handleStep refuses anything other than null or a bool.
    boost::json::value remoteOn;  // null when absent
};

// One entry of the wizard's pairing lists.
struct Pend {
    std::string ID;
    std::string Name;
    std::string Profile;
    std::string Platform;
};

// Keys in ascending order, as every map-built answer has them.
struct StateAnswer {
    std::string address;
    std::string adminName;
    bool adminSet = false;
    bool done = false;
    std::string language;
    std::string legal;
    std::string mode;
    std::vector<Pend> pairRequests;
    std::vector<Pend> paired;
    std::string recordDir;
    bool remoteOn = false;
    std::string serverName;
    int64_t step = 0;
};

}  // namespace

// These entries map the wizard's JSON keys onto StepBody members for readJSON.
template <> struct Fields<StepBody> {
    static constexpr auto list = std::make_tuple(
        field("to", &StepBody::to), field("language", &StepBody::language), field("legal", &StepBody::legal),
        field("mode", &StepBody::mode), field("serverName", &StepBody::serverName),
        field("username", &StepBody::username), field("password", &StepBody::password),
        field("recordDir", &StepBody::recordDir), field("remoteOn", &StepBody::remoteOn));
};

template <> struct Fields<Pend> {
    static constexpr auto list = std::make_tuple(field("ID", &Pend::ID), field("Name", &Pend::Name),
                                                 field("Profile", &Pend::Profile), field("Platform", &Pend::Platform));
};

// The listed order equals the member order, which is alphabetical by key.
template <> struct Fields<StateAnswer> {
    static constexpr auto list = std::make_tuple(
        field("address", &StateAnswer::address), field("adminName", &StateAnswer::adminName),
        field("adminSet", &StateAnswer::adminSet), field("done", &StateAnswer::done),
        field("language", &StateAnswer::language), field("legal", &StateAnswer::legal),
        field("mode", &StateAnswer::mode), field("pairRequests", &StateAnswer::pairRequests),
        field("paired", &StateAnswer::paired), field("recordDir", &StateAnswer::recordDir),
        field("remoteOn", &StateAnswer::remoteOn), field("serverName", &StateAnswer::serverName),
        field("step", &StateAnswer::step));
};

namespace setup {

fs::path draftPath(admin::Area& area) { return area.st.dataDir() / kDraftFile; }

// A missing file and an undecodable file both give nullopt, so a corrupt draft behaves like no
// draft. Callers using value_or then start again from step 0.
std::optional<SetupDraft> loadDraft(admin::Area& area) {
    auto text = readFile(draftPath(area));
    if (!text) return std::nullopt;
    SetupDraft draft;
    if (!decode(*text, draft)) return std::nullopt;
    return draft;
}

// Updated is stamped on the caller's draft before writing. The file holds the admin hash and salt,
// and it is written atomically with owner-only mode 0600.
std::expected<void, std::string> saveDraft(admin::Area& area, SetupDraft& draft) {
    draft.Updated = Time::now();
    return writeFileAtomic(draftPath(area), encode(draft, JsonStyle::file()), 0600);
}

namespace {

// Errors are swallowed because an already missing draft is the desired end state.
void removeDraft(admin::Area& area) {
    std::error_code ec;
    fs::remove(draftPath(area), ec);
}

// Pairing opens only in "new" mode once the pairing step is reached. Restore mode stops at step 4,
// so it never opens pairing.
bool pairingOpenIn(const SetupDraft& draft) { return draft.Mode == "new" && draft.Step >= kPairingStep; }

void answerOK(Response& res) { writeJSON(res, 200, boost::json::value(boost::json::object{{"ok", true}})); }

}  // namespace

bool setupDone(admin::Area& area) {
    return area.st.Read([](const Data& d) { return d.Settings.SetupDone; });
}

bool setupPairingOpen(admin::Area& area) {
    if (setupDone(area)) return false;
    auto draft = loadDraft(area);
    return draft && pairingOpenIn(*draft);
}

// True either after setup or while the wizard has pairing open.
bool pairingAllowed(admin::Area& area) { return setupDone(area) || setupPairingOpen(area); }

// Without a draft the defaults are returned, meaning no pairing and no language.
system::UnfinishedSetup unfinishedSetup(admin::Area& area) {
    auto draft = loadDraft(area);
    if (!draft) return {};
    return {pairingOpenIn(*draft), draft->Language};
}

// Once setup is done, only a leftover draft file is removed. Otherwise every Pending device and
// every pair request is dropped. The account is restored only if the draft recorded approved
// devices, because AccountBefore is captured at the first approval. A log line is written only
// when there was a draft or something was removed.
void discard(admin::Area& area, const std::string& reason) {
    std::lock_guard lock(area.setupMu);
    if (setupDone(area)) {
        removeDraft(area);
        return;
    }
    auto draft = loadDraft(area);
    size_t removed = area.st.DoResult([&](Data& d) {
        size_t n = eraseIf(d.Devices, [](const Device& dev) { return dev.Pending; });
        d.PairRequests.clear();
        if (draft && !draft->Pending.empty()) d.Settings.Account = draft->AccountBefore;
        return n;
    });
    removeDraft(area);
    if (area.links.advertisement) area.links.advertisement->stopAdvertise();
    if (draft || removed > 0)
        logf("Einrichtung verworfen ({}){}", reason, removed > 0 ? " – vorläufig gekoppelte Apps getrennt" : "");
}

namespace {

// After setup only {"done":true} is answered. Before that, a missing draft shows step 0 with
// defaults. The default recording folder is shown without being stored. Waiting requests younger
// than kListRequestsSec and Pending devices are listed separately.
void handleState(admin::Area& area, Request&, Response& res) {
    if (setupDone(area)) return writeJSON(res, 200, boost::json::value(boost::json::object{{"done", true}}));
    SetupDraft draft = loadDraft(area).value_or(SetupDraft{});
    StateAnswer a;
    a.step = draft.Step;
    a.language = draft.Language;
    a.legal = draft.Legal;
    a.mode = draft.Mode;
    a.serverName = draft.ServerName;
    a.adminName = draft.AdminName;
    a.adminSet = !draft.AdminHash.empty();
    a.recordDir = draft.RecordDir.empty() ? defaultRecordDir().string() : draft.RecordDir;
    a.remoteOn = draft.RemoteOn;
    a.address = area.server.homeAddress();
    Time now = Time::now();
    area.st.Read([&](const Data& d) {
        for (const auto& r : d.PairRequests)
            if (r.Status == PairStatus::Waiting && secondsBetween(r.Created, now) < kListRequestsSec)
                a.pairRequests.push_back(Pend{r.ID, r.Name, r.Profile, r.Platform});
        for (const auto& dev : d.Devices)
            if (dev.Pending) a.paired.push_back(Pend{dev.ID, dev.Name, dev.Profile, dev.Platform});
    });
    writeJSON(res, 200, a);
}

// Takes the inputs of the draft's current step into `draft`. Answers the
// refusal (status and message) when they do not pass.
std::optional<std::pair<int, std::string>> applyStepInputs(SetupDraft& draft, const StepBody& body, bool forward,
                                                           int iterations) {
    // Only the current step's fields are read. Going back (forward false) still keeps valid input
    // but skips the "required" checks, except that a relative folder is always refused. The
    // changes touch only the caller's copy, so a later refusal in handleStep saves nothing.
    switch (draft.Step) {
    case 1:
        if (body.language == "de" || body.language == "en") draft.Language = body.language;
        if (!body.serverName.empty()) draft.ServerName = trimSpace(body.serverName);
        break;
    case 2: {
        std::string legal(trimSpace(body.legal));
        if (forward && legal.empty()) return std::pair{400, "Bitte den Nutzungsbedingungen zustimmen."};
        if (!legal.empty()) draft.Legal = legal;
        break;
    }
    case 3:
        if (body.mode == "new" || body.mode == "restore") draft.Mode = body.mode;
        else if (forward) return std::pair{400, "Bitte eine Option wählen."};
        break;
    case 4: {
        if (draft.Mode != "new" || !forward) break;
        std::string name(trimSpace(body.username));
        if (name.empty()) return std::pair{400, "Bitte einen Benutzernamen angeben."};
        // Coming forward again with the same name and an empty password keeps the earlier hash.
        // For example, admin "max" already hashed, with username "max" and password "" sent,
        // passes through unchanged.
        if (body.password.empty() && !draft.AdminHash.empty() && name == draft.AdminName) break;
        if (!passwordRuleOK(body.password)) return std::pair{400, "Das Passwort braucht 8 bis 20 Zeichen."};
        auto hashed = hashPassword(body.password, iterations);
        if (!hashed) return std::pair{500, "Passwort konnte nicht verschlüsselt werden: " + hashed.error()};
        draft.AdminName = name;
        draft.AdminHash = hashed->hash;
        draft.AdminSalt = hashed->salt;
        // The id is created once and then reused, so changing the name or password later keeps the
        // same user id.
        if (draft.AdminUID.empty()) draft.AdminUID = uuidV4();
        break;
    }
    case 5: {
        if (!body.recordDir.empty()) {
            std::string dir(trimSpace(body.recordDir));
            if (!std::filesystem::path(dir).is_absolute()) return std::pair{400, std::string(kRelativeFolder)};
            draft.RecordDir = dir;
        }
        if (body.remoteOn.is_bool()) draft.RemoteOn = body.remoteOn.get_bool();
        if (!forward) break;
        // The default folder is filled in only when moving forward, and it is created before the
        // step is allowed to advance.
        if (draft.RecordDir.empty()) draft.RecordDir = defaultRecordDir().string();
        if (auto made = makeFolders(draft.RecordDir); !made)
            return std::pair{400, "Ordner kann nicht angelegt werden: " + made.error()};
        break;
    }
    default:
        break;
    }
    return std::nullopt;
}

// The body shape is checked before taking the lock. The target must lie between 1 and the last
// step and at most one step ahead. For example, from step 2, to=3 passes, to=4 gives 4−1=3 > 2 and
// is refused, and to=1 goes back.
void handleStep(admin::Area& area, Request& req, Response& res) {
    if (setupDone(area)) return fail(res, 409, kAlreadyDone);
    StepBody body;
    if (!readJSON(req, body) || !(body.remoteOn.is_null() || body.remoteOn.is_bool())) return fail(res, 400, kBadInput);

    std::lock_guard lock(area.setupMu);
    // Finishing may have run while this call waited for the lock.
    if (setupDone(area)) return fail(res, 409, kAlreadyDone);
    SetupDraft draft = loadDraft(area).value_or(SetupDraft{});
    const int64_t oldStep = draft.Step;
    const bool forward = oldStep < body.to;
    if (auto refused = applyStepInputs(draft, body, forward, area.options.passwordIterations))
        return fail(res, refused->first, refused->second);

    const int64_t last = draft.Mode == "restore" ? 4 : kPairingStep;
    if (body.to <= 0 || body.to > last || body.to - 1 > oldStep) return fail(res, 400, kBadStep);

    // Pairing state is compared before and after the step, so advertising is started or stopped
    // only on a real transition and not on every save.
    const bool wasOpen = pairingOpenIn(draft);
    draft.Step = body.to;
    if (auto saved = saveDraft(area, draft); !saved)
        return fail(res, 500, "Entwurf konnte nicht gespeichert werden: " + saved.error());
    const bool isOpen = pairingOpenIn(draft);
    if (isOpen && !wasOpen) {
        if (area.links.advertisement) area.links.advertisement->readvertise();
        logf("Einrichtung: Apps können sich jetzt verbinden");
    } else if (wasOpen && !isOpen) {
        if (area.links.advertisement) area.links.advertisement->stopAdvertise();
    }
    writeJSON(res, 200, boost::json::value(boost::json::object{{"ok", true}, {"step", draft.Step}}));
}

// The pairing check is done once cheaply, then repeated under the lock. A denial only marks the
// request Denied. On the first approval the current account is copied into the draft, so that
// discard can restore it later.
void handlePair(admin::Area& area, Request& req, Response& res) {
    if (!setupPairingOpen(area)) return fail(res, 403, kNotNow);
    std::string id = req.param("id");
    bool approve = req.param("action") == "approve";

    std::lock_guard lock(area.setupMu);
    // A reset or finish may have closed pairing while this call waited.
    auto loaded = loadDraft(area);
    if (!loaded || !pairingOpenIn(*loaded) || setupDone(area)) return fail(res, 403, kNotNow);
    SetupDraft draft = std::move(*loaded);

    struct Outcome {
        bool found = false;
        std::string deviceID;
        std::string profile;
    };
    Outcome out = area.st.DoResult([&](Data& d) {
        Outcome o;
        for (auto& r : d.PairRequests) {
            if (r.ID != id || r.Status != PairStatus::Waiting) continue;
            o.found = true;
            if (!approve) {
                r.Status = PairStatus::Denied;
                break;
            }
            if (draft.Pending.empty()) draft.AccountBefore = d.Settings.Account;
            if (Device* dev = approvePair(d, r)) {
                dev->Pending = true;
                o.deviceID = dev->ID;
                o.profile = dev->Profile;
            }
            break;
        }
        return o;
    });
    // A request that matched but for which approvePair returned no device still answers ok,
    // without a note in the draft.
    if (!out.found) return fail(res, 404, kRequestGone);
    if (!out.deviceID.empty()) {
        // Two requests of one profile end in the same device.
        if (std::find(draft.Pending.begin(), draft.Pending.end(), out.deviceID) == draft.Pending.end())
            draft.Pending.push_back(out.deviceID);
        // The approval stands; without the note in the draft a discarded
        // wizard cannot take it back, which the log then says.
        if (auto saved = saveDraft(area, draft); !saved)
            logf("Einrichtungsentwurf nicht gespeichert: {}", saved.error());
        logf("Einrichtung: Profil „{}“ vorläufig verbunden", out.profile);
    }
    answerOK(res);
}

// Finishing requires a draft at the pairing step with an admin hash and accepted terms. The store
// update and the draft removal happen under the lock. Logging, re-announcing, the session and the
// consent record follow outside it, once the admin user exists in the store.
void handleFinish(admin::Area& area, Request& req, Response& res) {
    User admin;
    std::string legal;
    {
        std::lock_guard lock(area.setupMu);
        auto draft = loadDraft(area);
        if (setupDone(area) || !draft || !pairingOpenIn(*draft) || draft->AdminHash.empty() || draft->Legal.empty())
            return fail(res, 400, kIncomplete);
        Time now = Time::now();
        admin.ID = randHex(8);
        admin.UserID = draft->AdminUID;
        admin.Name = draft->AdminName;
        admin.Hash = draft->AdminHash;
        admin.Salt = draft->AdminSalt;
        admin.Admin = true;
        admin.Created = now;
        admin.LegalAccepted = draft->Legal;
        legal = draft->Legal;
        area.st.Do([&](Data& d) {
            d.Users.push_back(admin);
            d.Settings.SetupDone = true;
            d.Settings.Language = draft->Language;
            d.Settings.ServerName = draft->ServerName;
            d.Settings.RecordDir = draft->RecordDir;
            d.Settings.RemoteOn = draft->RemoteOn;
            // Clearing Pending makes the apps paired during setup permanent, so a later discard no
            // longer removes them.
            for (auto& dev : d.Devices) dev.Pending = false;
        });
        removeDraft(area);
    }
    logf("Ersteinrichtung abgeschlossen · Admin „{}“", admin.Name);
    if (area.links.advertisement) area.links.advertisement->readvertise();
    startSession(area.st, res, req, admin);
    if (area.links.consents) area.links.consents->recordAcceptance(req, admin, legal);
    answerOK(res);
}

// Refused once setup is done. Otherwise the draft and pending pairings are discarded first, then
// any uploaded restore data is cleared.
void handleReset(admin::Area& area, Request&, Response& res) {
    if (setupDone(area)) return fail(res, 409, kAlreadyDone);
    discard(area, "abgebrochen");
    if (area.links.restoreUploads) area.links.restoreUploads->clear();
    answerOK(res);
}

}  // namespace

// The state read carries no foreign-page guard. Each changing route refuses foreign pages and
// accepts only small bodies.
void registerRoutes(Router& router, admin::Area& area) {
    auto on = handlersOf(area);
    router.handle("GET", "/api/setup/state", on(handleState));
    // Public while setup is open, so a foreign page must not drive them.
    router.handle("POST", "/api/setup/step", on(handleStep)).refuseForeignPages().bodyLimit(kSmallBody);
    router.handle("POST", "/api/setup/pair/{id}/{action}", on(handlePair)).refuseForeignPages().bodyLimit(kSmallBody);
    router.handle("POST", "/api/setup/finish", on(handleFinish)).refuseForeignPages().bodyLimit(kSmallBody);
    router.handle("POST", "/api/setup/reset", on(handleReset)).refuseForeignPages().bodyLimit(kSmallBody);
}

}  // namespace setup
}  // namespace kvl
