/*
 * Handles the HTTP side of pairing app profiles with this server. An app opens a request with
 * pairStart and polls it with pairPoll; a signed-in user lists waiting requests, and an
 * administrator approves or denies them through decidePair, which links the profile via
 * approvePair. pairKnown hands an already linked profile its token again without an administrator,
 * and pairSibling lets a linked device link another profile of the same vendor account at once.
 * Every state read or change goes through area.st, and checkAccount guards each new link against a
 * foreign account and the limit of linked profiles.
 */
#include "devices/pairing.h"

#include "devices/devices.h"

#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <optional>

#include "core/caller.h"
#include "http/frame.h"
#include "core/text.h"
#include "core/log.h"
#include "http/lenient_body.h"
#include "core/store.h"

namespace kvl {

namespace {

constexpr const char* kSetupRunning = "Der Media Server wird noch eingerichtet";
// Returned by checkAccount when the server is already bound to a different non-empty account than
// the trimmed one sent.
constexpr const char* kOtherAccount =
    "Dieser Media Server gehört zu einem anderen Kavolin-Konto. Ein Admin kann ihn unter Einstellungen vom Konto "
    "trennen.";
constexpr const char* kTooManyProfiles =
    "Mit diesem Media Server sind schon 5 Profile verbunden – trenne zuerst ein anderes Profil.";

// Body of POST /api/pair and POST /api/pair/sibling.
struct PairBody {
    std::string Name;
    std::string Platform;
    std::string Profile;
    std::string ProfileID;
    std::string Avatar;
    std::string Account;
    // Copied to the device only when its Server is not empty; listPairRequests resets it before
    // anything is sent out.
    kvl::Provider Provider;
};

// Body of POST /api/pair/known.
struct KnownBody {
    std::string ProfileID;
    std::string Name;
    std::string Platform;
    std::string Avatar;
    std::string Account;
};

}  // namespace

// Maps JSON member names to PairBody fields for decodeValue; the tests show that members such as
// "profileId" or "name" match too, whatever their case.
template <> struct Fields<PairBody> {
    static constexpr auto list = std::make_tuple(
        field("Name", &PairBody::Name), field("Platform", &PairBody::Platform), field("Profile", &PairBody::Profile),
        field("ProfileID", &PairBody::ProfileID), field("Avatar", &PairBody::Avatar),
        field("Account", &PairBody::Account), field("Provider", &PairBody::Provider));
};

template <> struct Fields<KnownBody> {
    static constexpr auto list = std::make_tuple(
        field("ProfileID", &KnownBody::ProfileID), field("Name", &KnownBody::Name),
        field("Platform", &KnownBody::Platform), field("Avatar", &KnownBody::Avatar),
        field("Account", &KnownBody::Account));
};

namespace {

using devices::Area;

// Every successful answer of this file goes out with status 200; refusals go through fail instead.
void answer(Response& res, boost::json::object o) { writeJSON(res, 200, boost::json::value(std::move(o))); }

constexpr const char* kBadRequest = "Ungültige Anfrage";
constexpr const char* kTooManyRequests = "Zu viele Kopplungsanfragen – bitte später noch einmal versuchen";

// What one client may leave in the state: every field below a sane length,
// a few waiting requests per address and a few dozen in all.
constexpr size_t kMaxNameLength = 100;
constexpr size_t kMaxFieldLength = 256;
constexpr size_t kMaxProviderFieldLength = 1024;
// With 5 here, a sixth waiting request from one peer host is refused with 429 even while fewer
// than kMaxPending wait in all.
constexpr size_t kMaxPendingPerClient = 5;
constexpr size_t kMaxPending = 50;

// A decoding error is not reported and what could not be read stays empty,
// as apps of every age send what they know; but a body cut at the limit or
// nested deeper than any app's is refused, never half stored.
template <class T>
bool readPairBody(Request& req, T& body) {
    // A body cut at kSmallBody is refused outright rather than parsed in part.
    auto raw = req.readBody(kSmallBody);
    if (!raw || raw->truncated) return false;
    auto v = parseJson(raw->bytes, /*firstOnly=*/true);
    if (!v) {
        // The depth error is recognised by its message text, built once. Any other parse error
        // lets the request go on with the body left default, so "{not json" still yields a request
        // named kUnknownDeviceName.
        static const std::string tooDeep = boost::json::make_error_code(boost::json::error::too_deep).message();
        return v.error() != tooDeep;
    }
    (void)decodeValue(*v, body);
    return true;
}

// Names are held to 100 bytes and every other string to 256, so a 101-byte Name or a 257-byte
// ProfileID makes the caller answer 400. Sizes count bytes, so a name in multibyte letters reaches
// the limit sooner.
bool fieldsFit(std::initializer_list<std::string_view> names, std::initializer_list<std::string_view> others) {
    for (auto n : names)
        if (n.size() > kMaxNameLength) return false;
    for (auto o : others)
        if (o.size() > kMaxFieldLength) return false;
    return true;
}

// Server, Username and Password may each reach 1024 bytes; a 1025-byte password refuses the whole
// body.
bool providerFits(const kvl::Provider& p) {
    return p.Server.size() <= kMaxProviderFieldLength && p.Username.size() <= kMaxProviderFieldLength &&
           p.Password.size() <= kMaxProviderFieldLength;
}

// Callers reach this only after an approval, a linked-profile match or a sibling check, because
// the answer carries the device's token.
void answerToken(Response& res, const Device& dev) {
    answer(res, {{"status", wordOf(PairStatus::Approved)}, {"token", dev.Token}, {"deviceId", dev.ID}});
}

// Replaces any old token with a new one, which the tests find to be 64 lowercase hex characters.
// It also relinks the device and resets its pairing time. Callers run it only when the token is
// empty or the device is unlinked, so a linked profile keeps its token across re-pairs.
void issueToken(Device& dev, const Time& now) {
    dev.Token = randHex(32);
    dev.Unlinked = false;
    dev.Paired = now;
}

// Appends a device with a fresh 16-character ID and no token. Both callers issue a token right
// after, since an empty token fails linkedProfile. The returned reference points into d.Devices.
Device& newDevice(Data& d, const std::string& profileID, const Time& now) {
    Device dev;
    dev.ID = randHex(8);
    dev.ProfileID = profileID;
    dev.Paired = now;
    return d.Devices.emplace_back(std::move(dev));
}

// An empty profile ID matches nothing, so a request without one always gets a new device instead
// of taking over the first device with an empty ProfileID.
Device* firstWithProfile(Data& d, const std::string& profileID) {
    if (profileID.empty()) return nullptr;
    for (auto& dev : d.Devices)
        if (dev.ProfileID == profileID) return &dev;
    return nullptr;
}

// Opens a request from an unauthenticated app. It validates the body, checks the account and the
// profile limit, then stores a waiting request with a fresh code for an administrator to compare
// against the app's screen.
void pairStart(Area& area, Request& req, Response& res) {
    if (!area.pairingAllowed()) return fail(res, 403, kSetupRunning);
    PairBody body;
    if (!readPairBody(req, body)) return fail(res, 400, kBadRequest);
    if (!fieldsFit({body.Name, body.Profile}, {body.Platform, body.ProfileID, body.Avatar, body.Account}) ||
        !providerFits(body.Provider))
        return fail(res, 400, kBadRequest);
    // Only a blank name is replaced; a non-blank one is kept with its surrounding spaces.
    std::string name = trimSpace(body.Name).empty() ? kUnknownDeviceName : body.Name;

    // The check runs before the write, so the state may change in between. approvePair checks the
    // account and the limit again, which is why two requests for the last free slot can both be
    // stored but only the first is approved.
    std::string refusal = area.st.Read([&](const Data& d) { return checkAccount(d, body.Account, body.ProfileID); });
    if (!refusal.empty()) {
        logf("Kopplung abgelehnt („{}“, Profil „{}“): {}", name, body.Profile, refusal);
        return fail(res, 403, refusal);
    }

    Time now = Time::now();
    PairRequest pr;
    // These 24 hex characters are the only key that pairPoll and decidePair use to look a request
    // up.
    pr.ID = randHex(12);
    pr.Code = pairCode();
    pr.Name = name;
    pr.Platform = body.Platform;
    pr.Profile = body.Profile;
    pr.ProfileID = body.ProfileID;
    // An invalid avatar is dropped instead of refusing the request.
    pr.Avatar = validAvatar(body.Avatar) ? body.Avatar : "";
    pr.IP = req.peerHost;
    pr.Created = now;
    pr.Status = PairStatus::Waiting;
    pr.Provider = body.Provider;
    // The account is stored trimmed, so " acc-1 " later binds or matches the server as "acc-1".
    pr.Account = std::string(trimSpace(body.Account));

    bool stored = area.st.DoResult([&](Data& d) {
        // Requests of any status are pruned once they are 900 s old, and only here. Between 600
        // and 900 s they are kept, but they are no longer counted, listed or pollable.
        eraseIf(d.PairRequests, [&](const PairRequest& r) { return secondsBetween(r.Created, now) >= kPairPruneSec; });
        size_t waiting = 0, fromClient = 0;
        for (const auto& r : d.PairRequests) {
            // Only live waiting requests count towards the caps, so expired, approved or denied
            // ones never block new ones.
            if (r.Status != PairStatus::Waiting || secondsBetween(r.Created, now) >= kPairExpirySec) continue;
            ++waiting;
            if (r.IP == pr.IP) ++fromClient;
        }
        // The check and the append happen in one store access. Example: with 50 waiting in all,
        // even the first request from a new address is refused.
        if (waiting >= kMaxPending || fromClient >= kMaxPendingPerClient) return false;
        d.PairRequests.push_back(pr);
        return true;
    });
    if (!stored) return fail(res, 429, kTooManyRequests);
    logf("Kopplungsanfrage von „{}“ ({}) · Code {}", pr.Name, pr.IP, pr.Code);
    answer(res, {{"id", pr.ID}, {"code", pr.Code}, {"expiresIn", kPairExpirySec}});
}

// Anyone holding the request ID gets the token once the request is approved and its device still
// exists; otherwise the answer is only the status word.
void pairPoll(Area& area, Request& req, Response& res) {
    std::string id = req.param("id");
    struct Found {
        std::optional<PairRequest> request;
        std::optional<Device> device;
    };
    Found f = area.st.Read([&](const Data& d) {
        Found out;
        // There is no break, so should two requests share an ID, the last one in the list counts.
        for (const auto& r : d.PairRequests)
            if (r.ID == id) out.request = r;
        if (out.request && !out.request->DeviceID.empty()) {
            for (const auto& dev : d.Devices) {
                if (dev.ID == out.request->DeviceID) {
                    out.device = dev;
                    break;
                }
            }
        }
        return out;
    });
    // A missing request and one older than kPairExpirySec both answer "expired", whatever their
    // stored status. Exactly 600 s still counts as live here, while listing and the caps in
    // pairStart use >=.
    if (!f.request || secondsBetween(f.request->Created, Time::now()) > kPairExpirySec)
        return answer(res, {{"status", "expired"}});
    // An approved request whose device was removed falls through and answers only "approved".
    if (f.request->Status == PairStatus::Approved && f.device) return answerToken(res, *f.device);
    answer(res, {{"status", wordOf(f.request->Status)}});
}

// Any signed-in caller sees waiting, unexpired requests with their codes, but with Provider reset
// so that server, username and password never leave the server.
void listPairRequests(Area& area, Request&, Response& res, const Caller&) {
    Time now = Time::now();
    List<PairRequest> waiting = area.st.Read([&](const Data& d) {
        List<PairRequest> out;
        for (const auto& r : d.PairRequests) {
            if (r.Status != PairStatus::Waiting || secondsBetween(r.Created, now) >= kPairExpirySec) continue;
            PairRequest copy = r;
            copy.Provider = {};  // the provider password stays on the server
            out.push_back(std::move(copy));
        }
        return out;
    });
    writeJSON(res, 200, waiting);  // never filled: null
}

// Only requests still waiting can be decided, so a second decision on the same ID, or one on an
// unknown ID, gets 404. Age is not checked, so an expired request that has not been pruned can
// still be approved or denied.
void decidePair(Area& area, Request& req, Response& res, const Caller& caller) {
    std::string id = req.param("id");
    // This is an exact, case-sensitive match: any other word, "APPROVE" included, denies.
    bool approve = req.param("action") == "approve";
    bool found = area.st.DoResult([&](Data& d) {
        bool any = false;
        Time now = Time::now();
        for (auto& r : d.PairRequests) {
            if (r.ID != id || r.Status != PairStatus::Waiting) continue;
            any = true;
            // approvePair may itself deny when the account check fails now. The administrator
            // still gets {"ok":true}, and the app sees "denied" when it polls.
            if (approve)
                approvePair(d, r, now);
            else
                r.Status = PairStatus::Denied;
        }
        return any;
    });
    if (!found) return fail(res, 404, "Anfrage nicht gefunden oder abgelaufen");
    logf("Kopplung {} von {}", approve ? "bestätigt" : "abgelehnt", caller.name());
    answer(res, {{"ok", true}});
}

// Hands an existing token to another device without an administrator, so the peer host is rate
// limited first, before the body is even read.
void pairKnown(Area& area, Request& req, Response& res) {
    if (!area.pairingAllowed()) return fail(res, 403, kSetupRunning);
    if (!area.knownLimit.allow(req.peerHost, RateWindow::Clock::now())) return fail(res, 429, kTooManyRequests);
    KnownBody body;
    if (!readPairBody(req, body) ||
        !fieldsFit({body.Name}, {body.ProfileID, body.Platform, body.Avatar, body.Account}))
        return fail(res, 400, kBadRequest);
    std::optional<Device> dev = area.st.DoResult([&](Data& d) -> std::optional<Device> {
        // Unlike checkAccount, this compares the account untrimmed, so " acc" is refused where
        // "acc" passes. An empty account on either side skips the check.
        if (!d.Settings.Account.empty() && !body.Account.empty() && d.Settings.Account != body.Account)
            return std::nullopt;
        Device* found = nullptr;
        if (!body.ProfileID.empty()) {
            for (auto& x : d.Devices) {
                // Only a linked device qualifies. A match on an unlinked or tokenless device gives
                // the same 404 as an unknown profile, and its avatar and names stay untouched.
                if (x.ProfileID == body.ProfileID && linkedProfile(x)) {
                    found = &x;
                    break;
                }
            }
        }
        if (!found) return std::nullopt;
        if (!body.Name.empty()) devices::addDeviceName(*found, body.Name);
        // An invalid avatar keeps the stored one rather than clearing it.
        if (validAvatar(body.Avatar)) found->Avatar = body.Avatar;
        return *found;
    });
    if (!dev) return fail(res, 404, "Profil nicht verbunden");
    logf("Profil „{}“ jetzt auch auf „{}“", dev->Profile, body.Name);
    answerToken(res, *dev);
}

// Lets a linked device add another profile of the same account directly, with no request, code or
// administrator. The server's account must therefore already be bound and equal to the one sent.
void pairSibling(Area& area, Request& req, Response& res, const Caller& caller) {
    if (!area.pairingAllowed()) return fail(res, 403, kSetupRunning);
    PairBody body;
    if (!readPairBody(req, body) ||
        !fieldsFit({body.Name, body.Profile}, {body.Platform, body.ProfileID, body.Avatar, body.Account}) ||
        !providerFits(body.Provider))
        return fail(res, 400, kBadRequest);
    // A caller without a device, such as a signed-in user, an unlinked device or a body without
    // ProfileID gets 400.
    if (!caller.device || caller.device->Unlinked || body.ProfileID.empty())
        return fail(res, 400, "Nur für verbundene Profile");

    struct Outcome {
        std::string refusal;
        Device device;
    };
    Outcome out = area.st.DoResult([&](Data& d) {
        Outcome o;
        // An unbound server refuses siblings; only pairStart followed by an approval can bind an
        // account.
        if (d.Settings.Account.empty() || d.Settings.Account != trimSpace(body.Account)) {
            o.refusal = "Anderes Konto";
            return o;
        }
        o.refusal = checkAccount(d, body.Account, body.ProfileID);
        if (!o.refusal.empty()) return o;
        Time now = Time::now();
        Device* dev = firstWithProfile(d, body.ProfileID);
        if (!dev) dev = &newDevice(d, body.ProfileID, now);
        // A re-link keeps an existing token, and only an unlinked or tokenless device gets a new
        // one, as in approvePair.
        if (dev->Token.empty() || dev->Unlinked) issueToken(*dev, now);
        dev->Name = trimSpace(body.Name).empty() ? kUnknownDeviceName : body.Name;
        dev->Platform = body.Platform;
        dev->Profile = body.Profile;
        dev->LastIP = req.peerHost;
        // Unlike pairKnown, an invalid avatar here clears the stored one.
        dev->Avatar = validAvatar(body.Avatar) ? body.Avatar : "";
        // An empty provider server keeps the provider already stored on the device.
        if (!body.Provider.Server.empty()) dev->Provider = body.Provider;
        devices::addDeviceName(*dev, dev->Name);
        o.device = *dev;
        return o;
    });
    if (!out.refusal.empty()) return fail(res, 403, out.refusal);
    logf("Profil „{}“ automatisch verbunden (gleiches Konto wie „{}“)", out.device.Profile, caller.device->Profile);
    answerToken(res, out.device);
}

}  // namespace

std::string pairCode() {
    static_assert(kPairAlphabet.size() == 32, "five random bits per character");
    unsigned char buf[kPairCodeLength];
    randomBytes(buf, sizeof buf);
    // 256 is a multiple of 32, so the low five bits of a random byte pick
    // every letter equally often; no byte has to be thrown away.
    std::string code(kPairCodeLength, ' ');
    // Example: the byte 0xE3 (227) & 0x1f gives 3, which picks 'D'.
    for (size_t i = 0; i < kPairCodeLength; ++i) code[i] = kPairAlphabet[buf[i] & 0x1f];
    return code;
}

// Both ends count: a 20-letter name passes and a 21-letter one fails. Digits, capitals, spaces and
// any non-ASCII byte all fail the a–z test.
bool validAvatar(std::string_view name) {
    return !name.empty() && name.size() <= 20 && std::all_of(name.begin(), name.end(), [](char c) {
        return c >= 'a' && c <= 'z';
    });
}

bool linkedProfile(const Device& dev) { return !dev.Unlinked && !dev.Token.empty(); }

std::string checkAccount(const Data& d, std::string_view account, std::string_view profileID) {
    std::string acc(trimSpace(account));
    // The two accounts are compared only when both are non-empty, so an unbound server or a
    // request with no account passes this part.
    if (!d.Settings.Account.empty() && !acc.empty() && d.Settings.Account != acc) return kOtherAccount;
    int linked = 0;
    for (const auto& dev : d.Devices) {
        if (!linkedProfile(dev)) continue;
        // The profile being re-paired is left out of the count. Example: with p1–p5 linked, a
        // request for p3 counts 4 and passes, while one for p6 counts 5 and is refused.
        if (!profileID.empty() && dev.ProfileID == profileID) continue;
        ++linked;
    }
    if (linked >= kMaxLinkedProfiles) return kTooManyProfiles;
    return {};
}

Device* approvePair(Data& d, PairRequest& req, const Time& now) {
    // The check runs again at approval because links may have been made since the request was
    // stored.
    if (!checkAccount(d, req.Account, req.ProfileID).empty()) {
        req.Status = PairStatus::Denied;
        return nullptr;
    }
    // The first approval that carries an account binds the server; checkAccount then refuses
    // requests from any other account.
    if (d.Settings.Account.empty() && !req.Account.empty()) d.Settings.Account = req.Account;
    Device* dev = firstWithProfile(d, req.ProfileID);
    if (!dev) dev = &newDevice(d, req.ProfileID, now);
    if (dev->Token.empty() || dev->Unlinked) issueToken(*dev, now);
    dev->Name = req.Name;
    dev->Platform = req.Platform;
    dev->Profile = req.Profile;
    dev->Avatar = req.Avatar;
    dev->LastIP = req.IP;
    if (!req.Provider.Server.empty()) dev->Provider = req.Provider;
    devices::addDeviceName(*dev, req.Name);
    // Clearing the provider here leaves its credentials only on the device, not in the stored
    // request.
    req.Provider = {};
    req.Status = PairStatus::Approved;
    req.DeviceID = dev->ID;
    return dev;
}

namespace devices {

// Linear search over the names, so the same device name sent twice appears only once.
void addDeviceName(Device& dev, const std::string& name) {
    if (std::find(dev.Devices.begin(), dev.Devices.end(), name) == dev.Devices.end()) dev.Devices.push_back(name);
}

void Area::registerPairingRoutes(Router& router) {
    // Only pairKnown may be called from other origins. pairStart and pairKnown also refuse foreign
    // pages and take at most kSmallBody bytes.
    router.allowCrossOrigin("/api/pair/known", PathMatch::Exact);
    auto on = handlersOf(*this);
    router.handle("POST", "/api/pair", on(pairStart))
        .refuseForeignPages()
        .bodyLimit(kSmallBody);
    // Polling needs no sign-in, so an app without a token can wait for approval.
    router.handle("GET", "/api/pair/{id}", on(pairPoll));
    router.handle("POST", "/api/pair/known", on(pairKnown))
        .refuseForeignPages()
        .bodyLimit(kSmallBody);
    // The route needs a signed-in caller, and pairSibling itself further demands a linked device.
    router.handle("POST", "/api/pair/sibling", Access::SignedIn, on(pairSibling))
        .bodyLimit(kSmallBody);
    router.handle("GET", "/api/pair-requests", Access::SignedIn, on(listPairRequests));
    // Deciding is for administrators only, unlike listing, which any signed-in caller may do.
    router.handle("POST", "/api/pair-requests/{id}/{action}", Access::Admin, on(decidePair));
}

}  // namespace devices
}  // namespace kvl
