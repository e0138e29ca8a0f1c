/*
 * Serves the device registry over HTTP and keeps the per-device bookkeeping done on each
 * token-authenticated request. Handlers answer from the shared Data inside the Store's Read and
 * change it inside Do or DoResult; the routes that unlink a single device follow unlinkDevice with
 * dropPlanned in the same change, while releasing the account unlinks every device and leaves
 * plans scheduled. The device list is copied from stored records in one read, and connection
 * figures from the Connections cache are merged in after that read returns. The Fields
 * specialisations fix the JSON names and their order.
 */
#include "devices/devices.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <vector>

#include "core/caller.h"
#include "http/frame.h"
#include "core/text.h"
#include "http/http.h"
#include "core/log.h"
#include "http/lenient_body.h"
#include "core/store.h"
#include "devices/pairing.h"

namespace kvl {

namespace {

// A physical device playing something now, as the device list shows it.
struct ActiveEntry {
    std::string Name;
    std::string Platform;
    std::string Playing;
};

// One entry of GET /api/devices; the web interface reads these exact names.
struct DeviceEntry {
    std::string ID;
    std::string Name;
    std::string Platform;
    std::string Profile;
    std::string LastIP;
    std::string Avatar;
    // A List is written as null when empty, as the tests expect, while the std::vector of Active
    // is written as [].
    List<std::string> Devices;
    Time Paired;
    Time LastSeen;
    bool Recording = false;
    int64_t ConnActive = 0;
    int64_t ConnMax = 0;
    std::vector<ActiveEntry> Active;
    bool Expired = false;
};

struct ProfileBody {
    std::string ProfileID;
};

}  // namespace

template <> struct Fields<ActiveEntry> {
    static constexpr auto list = std::make_tuple(field("Name", &ActiveEntry::Name),
                                                 field("Platform", &ActiveEntry::Platform),
                                                 field("Playing", &ActiveEntry::Playing));
};

// The tuple order is the key order of every list entry, which the device tests compare exactly.
template <> struct Fields<DeviceEntry> {
    static constexpr auto list = std::make_tuple(
        field("ID", &DeviceEntry::ID), field("Name", &DeviceEntry::Name), field("Platform", &DeviceEntry::Platform),
        field("Profile", &DeviceEntry::Profile), field("LastIP", &DeviceEntry::LastIP),
        field("Avatar", &DeviceEntry::Avatar), field("Devices", &DeviceEntry::Devices),
        field("Paired", &DeviceEntry::Paired), field("LastSeen", &DeviceEntry::LastSeen),
        field("Recording", &DeviceEntry::Recording), field("ConnActive", &DeviceEntry::ConnActive),
        field("ConnMax", &DeviceEntry::ConnMax), field("Active", &DeviceEntry::Active),
        field("Expired", &DeviceEntry::Expired));
};

template <> struct Fields<ProfileBody> {
    static constexpr auto list = std::make_tuple(field("ProfileID", &ProfileBody::ProfileID));
};

namespace {

using devices::Area;

// A device counts as playing for this long after its last request that said so.
constexpr double kActiveWindowSec = 45;

void answer(Response& res, boost::json::object o) { writeJSON(res, 200, boost::json::value(std::move(o))); }

void answerOK(Response& res) { answer(res, {{"ok", true}}); }

// Works in two passes: the first copies each linked device's fields and provider under the store's
// read access, the second asks the connection cache per provider after that access has ended;
// unlinked devices are left out entirely.
void listDevices(Area& area, Response& res) {
    struct Listed {
        DeviceEntry entry;
        Provider provider;
    };
    Time now = Time::now();
    std::vector<Listed> listed = area.st.Read([&](const Data& d) {
        // The few running recordings, picked once from a list that may hold
        // thousands, instead of once per device.
        std::vector<const Recording*> running;
        for (const auto& rec : d.Recordings)
            if (rec.Status == RecordingStatus::Recording) running.push_back(&rec);
        std::vector<Listed> out;
        for (const auto& dev : d.Devices) {
            if (dev.Unlinked) continue;
            Listed l;
            DeviceEntry& e = l.entry;
            std::optional<std::string> recordingTitle;
            // When several running recordings belong to the device, the title of the last one in
            // store order wins, so at most one recording entry is shown.
            for (const Recording* rec : running)
                if (recordingOf(*rec, dev)) recordingTitle = rec->Title;
            e.Recording = recordingTitle.has_value();
            // The recording entry comes first in Active; after it, a seen name counts only with a
            // non-empty title seen less than 45 seconds ago, so 44 seconds ago counts and exactly
            // 45 does not.
            if (recordingTitle) e.Active.push_back({"Media Server", "Aufnahme", *recordingTitle});
            // The map iterates in ascending byte order of the names.
            for (const auto& [name, seen] : dev.Seen)
                if (!seen.Playing.empty() && secondsBetween(seen.At, now) < kActiveWindowSec)
                    e.Active.push_back({name, seen.Platform, seen.Playing});
            e.ID = dev.ID;
            e.Name = dev.Name;
            e.Platform = dev.Platform;
            e.Profile = dev.Profile;
            e.LastIP = dev.LastIP;
            e.Avatar = dev.Avatar;
            e.Devices = dev.Devices;
            e.Paired = dev.Paired;
            e.LastSeen = dev.LastSeen;
            l.provider = dev.Provider;
            out.push_back(std::move(l));
        }
        return out;
    });

    std::vector<DeviceEntry> entries;
    entries.reserve(listed.size());
    for (auto& l : listed) {
        // Figures are taken only when the cache says OK, and Expired zeroes them again: Active 1
        // of Max 3 with Expired set shows 0 of 0, and a provider missing from the cache shows 0 of
        // 0 without Expired.
        ConnInfo ci = area.connections.cached(l.provider);
        if (ci.OK) {
            l.entry.ConnActive = ci.Active;
            l.entry.ConnMax = ci.Max;
        }
        l.entry.Expired = ci.Expired;
        if (ci.Expired) l.entry.ConnActive = l.entry.ConnMax = 0;
        entries.push_back(std::move(l.entry));
    }
    writeJSON(res, 200, entries);
}

// An id matching no device still answers ok. The requester name is empty, so only plans carrying
// this device id are cancelled, in the same store change as the unlink.
void deleteDevice(Area& area, Request& req, Response& res) {
    std::string id = req.param("id");
    area.st.Do([&](Data& d) {
        unlinkDevice(d, id);
        dropPlanned(d, id, "");
    });
    answerOK(res);
}

// Only a caller who came in with a device token has caller.device; a user session gets 400.
void unlinkSelf(Area& area, Response& res, const Caller& caller) {
    if (!caller.device) return fail(res, 400, "Nur für verbundene Profile");
    const Device& self = *caller.device;
    area.st.Do([&](Data& d) {
        unlinkDevice(d, self.ID);
        dropPlanned(d, self.ID, "");
    });
    logf("Profil „{}“ hat die Verbindung getrennt", self.Profile);
    answerOK(res);
}

// The body is read leniently, so a lower-case key such as profileid fills ProfileID. Only the
// first device with that profile id is unlinked, and an unknown id still answers ok.
void profileRemoved(Area& area, Request& req, Response& res, const Caller& caller) {
    ProfileBody body;
    if (!readJSONLenient(req, res, body)) return;
    if (!caller.device || body.ProfileID.empty()) return fail(res, 400, "Nur für verbundene Profile");
    area.st.Do([&](Data& d) {
        for (const auto& dev : d.Devices) {
            if (dev.ProfileID != body.ProfileID) continue;
            std::string id = dev.ID;
            unlinkDevice(d, id);
            dropPlanned(d, id, "");
            break;
        }
    });
    answerOK(res);
}

// The body replaces the device's whole Provider, so fields left out become empty or zero. A body
// that does not parse, or has an empty server, is refused before any change.
void updateDeviceProvider(Area& area, Request& req, Response& res, const Caller& caller) {
    if (!caller.device) return fail(res, 400, "Nur für gekoppelte Geräte");
    Provider p;
    if (!readJSON(req, p) || p.Server.empty()) return fail(res, 400, kBadInput);
    area.st.Do([&](Data& d) {
        for (auto& dev : d.Devices)
            if (dev.ID == caller.device->ID) dev.Provider = p;
    });
    answerOK(res);
}

// Collects the profile ids of devices that own a running recording, without duplicates, in the
// order first found while walking recordings in store order; unlinked devices are not skipped.
// Example: a profile-matched recording for p2, then device recordings for p1, p2 and p4, give [p2,
// p1, p4].
void recordingProfiles(Area& area, Response& res) {
    boost::json::array ids = area.st.Read([](const Data& d) {
        boost::json::array out;
        for (const auto& rec : d.Recordings) {
            if (rec.Status != RecordingStatus::Recording) continue;
            for (const auto& dev : d.Devices) {
                if (dev.ProfileID.empty() || !recordingOf(rec, dev)) continue;
                if (std::find(out.begin(), out.end(), boost::json::value(dev.ProfileID)) == out.end())
                    out.emplace_back(dev.ProfileID);
            }
        }
        return out;
    });
    answer(res, {{"profileIds", std::move(ids)}});
}

// bound is true when an account is stored or any device counts as linked, so linked profiles alone
// make the server bound; names is null rather than [] when nothing is linked.
void accountInfo(Area& area, Response& res) {
    boost::json::object o = area.st.Read([](const Data& d) {
        boost::json::array names;
        for (const auto& dev : d.Devices)
            if (linkedProfile(dev)) names.emplace_back(dev.Profile);
        boost::json::object out;
        out["profiles"] = names.size();
        out["bound"] = !d.Settings.Account.empty() || !names.empty();
        out["max"] = kMaxLinkedProfiles;
        out["names"] = names.empty() ? boost::json::value(nullptr) : boost::json::value(std::move(names));
        return out;
    });
    answer(res, std::move(o));
}

// Clears the stored account and unlinks every device still linked, counting them: four devices of
// which one is already unlinked give 3. Scheduled plans are left as they are.
void releaseAccount(Area& area, Response& res, const Caller& caller) {
    int released = area.st.DoResult([](Data& d) {
        d.Settings.Account.clear();
        int n = 0;
        for (auto& dev : d.Devices) {
            if (dev.Unlinked) continue;
            dev.Unlinked = true;
            dev.Token.clear();
            ++n;
        }
        return n;
    });
    logf("{} hat den Server vom Kavolin-Konto getrennt – {} Profile getrennt", caller.name(), released);
    answer(res, {{"ok", true}, {"profiles", released}});
}

}  // namespace

// Runs on every request whose token matched dev. Last seen time, peer host, avatar and account
// change even without a device name; the avatar is taken only when validAvatar accepts it, and the
// trimmed account only while the server holds none, so a bound server keeps its account.
void deviceSeen(Settings& settings, Device& dev, const Request& req, const Time& now) {
    dev.LastSeen = now;
    dev.LastIP = req.peerHost;
    if (std::string avatar = req.header("X-KVL-Avatar"); validAvatar(avatar)) dev.Avatar = avatar;
    if (std::string account(trimSpace(req.header("X-KVL-Account")));
        !account.empty() && settings.Account.empty())
        settings.Account = account;

    std::string name = req.header("X-KVL-Device");
    if (name.empty()) return;
    dev.Name = name;
    devices::addDeviceName(dev, name);
    SeenDevice seen;
    seen.Platform = req.header("X-KVL-Platform");
    // Without a platform header the platform recorded earlier for the same name is kept; a name
    // seen for the first time gets an empty one.
    if (seen.Platform.empty()) {
        if (auto it = dev.Seen.find(name); it != dev.Seen.end()) seen.Platform = it->second.Platform;
    }
    seen.At = now;
    // Without the header nothing plays any more; a broken escape counts as nothing.
    seen.Playing = tryPercentDecode(req.header("X-KVL-Playing"), /*plusIsSpace=*/true).value_or("");
    dev.Seen[name] = std::move(seen);
}

// Does not stop at the first match: every device with this id is unlinked and logged.
void unlinkDevice(Data& d, const std::string& deviceId) {
    for (auto& dev : d.Devices) {
        if (dev.ID != deviceId) continue;
        dev.Token.clear();
        dev.Unlinked = true;
        logf("Profil „{}“ getrennt – Aufnahmen bleiben erhalten", dev.Profile);
    }
}

// A plan is cancelled only when scheduled and not resumable, and either its device id equals
// deviceId or it has no device id and its requester equals requesterName; an empty argument
// matches nothing. Of a plain and a resumable plan scheduled for d1, dropPlanned(d, "d1", "")
// cancels 1.
int dropPlanned(Data& d, const std::string& deviceId, const std::string& requesterName) {
    int n = 0;
    for (auto& rec : d.Recordings) {
        if (rec.Status != RecordingStatus::Scheduled || rec.Resume) continue;
        bool byDevice = !deviceId.empty() && rec.DeviceID == deviceId;
        bool byRequester = !requesterName.empty() && rec.DeviceID.empty() && rec.Requester == requesterName;
        if (!byDevice && !byRequester) continue;
        rec.Status = RecordingStatus::Cancelled;
        rec.Error = "Profil gelöscht";
        ++n;
    }
    if (n > 0) logf("{} geplante Aufnahme(n) des gelöschten Profils entfernt", n);
    return n;
}

int dropPlanned(Store& st, const std::string& deviceId, const std::string& requesterName) {
    return st.DoResult([&](Data& d) { return dropPlanned(d, deviceId, requesterName); });
}

bool recordingOf(const Recording& rec, const Device& dev) {
    if (rec.DeviceID == dev.ID) return true;
    // A plan of a web user carries neither device nor profile; it belongs to
    // no device, also not to one whose profile name is empty.
    return rec.DeviceID.empty() && !rec.Profile.empty() && rec.Profile == dev.Profile;
}

namespace devices {

Area::Area(Store& store, Connections& conns, PairingGate* gate) : st(store), connections(conns), gate_(gate) {}

// With a gate its answer alone decides; without one, SetupDone is read under the store's lock.
bool Area::pairingAllowed() {
    if (gate_) return gate_->pairingAllowed();
    return st.Read([](const Data& d) { return d.Settings.SetupDone; });
}

void Area::registerRoutes(Router& router) {
    registerPairingRoutes(router);
    auto on = handlersOf(*this);
    router.handle("GET", "/api/devices", Access::SignedIn,
                  [this](Request&, Response& res, const Caller&) { listDevices(*this, res); });
    router.handle("DELETE", "/api/devices/{id}", Access::Admin, on(deleteDevice));
    router.handle("DELETE", "/api/device", Access::SignedIn,
                  [this](Request&, Response& res, const Caller& c) { unlinkSelf(*this, res, c); });
    router.handle("POST", "/api/profile-removed", Access::SignedIn, on(profileRemoved));
    router.handle("PUT", "/api/device/provider", Access::SignedIn, on(updateDeviceProvider));
    // Registered without an access level, and its handler takes no Caller.
    router.handle("GET", "/api/recording-profiles",
                  [this](Request&, Response& res) { recordingProfiles(*this, res); });
    router.handle("GET", "/api/account", Access::Admin,
                  [this](Request&, Response& res, const Caller&) { accountInfo(*this, res); });
    router.handle("POST", "/api/account/release", Access::Admin,
                  [this](Request&, Response& res, const Caller& c) { releaseAccount(*this, res, c); });
}

}  // namespace devices
}  // namespace kvl
