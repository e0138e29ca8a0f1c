/*
 * Records each user's decision on the legal texts as a ConsentEntry in the store and reports those
 * decisions, pseudonymised, to the cloud in batches. recordConsent builds an entry from the
 * request, appends it through appendConsent and starts a background syncConsents run; syncLoop
 * repeats that run on a timer. A sync reads unsynced entries under the store's read lock, sends
 * them without holding it, then marks the matching entries under the write lock. registerRoutes
 * connects the accept, decline and admin list endpoints to recordConsent and the store.
 */
#include "maintenance/consents.h"


#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/caller.h"
#include "core/digest.h"
#include "core/log.h"
#include "core/text.h"
#include "users/remote.h"
#include "users/sessions.h"

namespace kvl::maintenance {
namespace {

// The one error text every refused legal request answers with, whatever the cause.
constexpr const char* kInvalid = "Ungültig";

struct VersionBody {
    std::string version;
};

// The key for finding a sent entry again after the cloud call: user, time, action and version.
// Name, address and browser are not compared.
bool sameEntry(const ConsentEntry& a, const ConsentEntry& b) {
    return a.UserID == b.UserID && a.Time == b.Time && a.Action == b.Action && a.Version == b.Version;
}

}  // namespace
}  // namespace kvl::maintenance

namespace kvl {
// Maps the JSON key "version" onto VersionBody for readJSON.
template <>
struct Fields<maintenance::VersionBody> {
    static constexpr auto list = std::make_tuple(field("version", &maintenance::VersionBody::version));
};
}  // namespace kvl

namespace kvl::maintenance {

// The order of the checks matters. An Edge header also contains "chrome/" and "safari/", a Chrome
// header contains "safari/", an iPhone header contains "mac os" and an Android header contains
// "linux", so the more specific word is tested first. The result is built only from fixed words,
// never from header text; with no known system, only the browser word is returned.
std::string shortUA(std::string_view userAgent) {
    const std::string ua = lowerText(userAgent);
    auto has = [&](const char* s) { return ua.find(s) != std::string::npos; };
    const char* browser = has("edg/")       ? "Edge"
                          : has("chrome/")  ? "Chrome"
                          : has("firefox/") ? "Firefox"
                          : has("safari/")  ? "Safari"
                                            : "Browser";
    const char* system = has("iphone")    ? "iPhone"
                         : has("ipad")    ? "iPad"
                         : has("android") ? "Android"
                         : has("mac os")  ? "Mac"
                         : has("windows") ? "Windows"
                         : has("linux")   ? "Linux"
                                          : nullptr;
    return system ? std::string(browser) + " auf " + system : std::string(browser);
}

// For server "srv1" and user "u1" the hashed text is "srv1:u1". The 64-character hex digest is cut
// to its first 24 characters, so the same user gets different keys on different servers.
std::string userKey(std::string_view serverId, std::string_view userId) {
    std::string text(serverId);
    text += ':';
    text += userId;
    return sha256Hex(text).substr(0, 24);
}

// Erases from the front, where the oldest entries are. With 5001 entries one is erased; a larger
// overflow is cut in a single step.
void appendConsent(Data& d, ConsentEntry e) {
    d.Consents.push_back(std::move(e));
    if (d.Consents.size() > kMaxConsents)
        d.Consents.erase(d.Consents.begin(), d.Consents.begin() + ptrdiff_t(d.Consents.size() - kMaxConsents));
}

Consents::Consents(Store& st, Server& server, Tasks& tasks, CloudSettings cloud, ProviderNames* names,
                   ConsentTiming timing)
    : st_(st), server_(server), tasks_(tasks), cloud_(std::move(cloud)), names_(names), timing_(timing) {}

void Consents::recordConsent(const Request& req, const User& user, const std::string& version,
                             const std::string& action) {
    ConsentEntry e;
    e.UserID = user.ID;
    e.UserName = user.Name;
    e.Version = version;
    e.Action = action;
    e.IP = realIP(req);
    e.Remote = isExternal(st_, req);
    // The provider look-up runs before the store lock is taken, so its wait does not hold the
    // store. A private address or a null names_ leaves ISP empty.
    if (names_ && !isPrivateIP(e.IP)) e.ISP = names_->providerName(e.IP);
    e.UserAgent = shortUA(req.header("User-Agent"));
    e.Time = Time::now();
    st_.Do([&](Data& d) { appendConsent(d, e); });
    (void)tasks_.run("Zustimmungen senden", [this](std::stop_token stop) { syncConsents(stop); });
    // Any action other than "accepted" is logged as declined.
    logf("{} hat Nutzungsbedingungen, Haftungshinweis und Datenschutz (Stand {}) {}", user.Name, version,
         action == "accepted" ? "zugestimmt" : "abgelehnt");
}

void Consents::recordAcceptance(const Request& req, const User& admin, const std::string& version) {
    recordConsent(req, admin, version, "accepted");
}

void Consents::syncConsents(std::stop_token stop) {
    // Keeps two concurrent runs from reading and sending the same unsynced entries twice.
    std::lock_guard lock(syncMu_);
    auto [serverId, secret] = server_.identity();
    std::vector<ConsentEntry> sent;
    std::vector<ConsentItem> items;
    // Collects the oldest unsynced entries in store order, at most kConsentBatch of them.
    st_.Read([&](const Data& d) {
        for (const auto& e : d.Consents) {
            if (e.Synced) continue;
            sent.push_back(e);
            if (sent.size() == kConsentBatch) break;
        }
    });
    // With no entries or no server id, nothing is sent and nothing is marked.
    if (sent.empty() || serverId.empty()) return;
    items.reserve(sent.size());
    for (const auto& e : sent) items.push_back(ConsentItem{userKey(serverId, e.UserID), e.Version, e.Action, e.Time});
    // Failures stay silent: the entries go out again with the next run.
    if (!sendConsentLog(cloud_, CloudIdentity{serverId, secret}, items, std::move(stop))) return;
    // Entries are matched by content, not position: while the cloud call ran, new entries may have
    // been appended and old ones dropped from the front, shifting every index.
    st_.Do([&](Data& d) {
        for (auto& e : d.Consents) {
            if (e.Synced) continue;
            for (const auto& s : sent) {
                if (sameEntry(e, s)) {
                    e.Synced = true;
                    break;
                }
            }
        }
    });
}

void Consents::syncLoop(std::stop_token stop) {
    // sleepFor answering false means a stop was requested, which ends the loop.
    if (!tasks_.sleepFor(stop, timing_.firstSync)) return;
    for (;;) {
        syncConsents(stop);
        if (!tasks_.sleepFor(stop, timing_.syncEvery)) return;
    }
}

void Consents::registerRoutes(Router& router) {
    // The version of the legal texts as the browser sends it; nullopt when
    // the request is refused (already answered).
    auto readVersion = [](Request& req, Response& res, const Caller& c) -> std::optional<std::string> {
        // A caller without a user, such as a device signed in by token, is refused.
        if (!c.user) {
            fail(res, 400, kInvalid);
            return std::nullopt;
        }
        // The parse result is not checked: a missing key leaves the default empty version, which
        // accept refuses and decline records.
        VersionBody body;
        (void)readJSON(req, body);
        std::string version(trimSpace(body.version));
        // The length limit applies after trimming, so "  v1  " counts as two characters.
        if (version.size() > kMaxLegalVersion || !validUTF8(version)) {
            fail(res, 400, kInvalid);
            return std::nullopt;
        }
        return version;
    };
    router.handle("POST", "/api/legal/accept", Access::SignedIn,
                  [this, readVersion](Request& req, Response& res, const Caller& c) {
                      auto version = readVersion(req, res, c);
                      if (!version) return;
                      // Only accept needs a non-empty version; a decline with an empty one is
                      // still recorded.
                      if (version->empty()) return fail(res, 400, kInvalid);
                      const std::string id = c.user->ID;
                      // Sets LegalAccepted on the stored user with the caller's id before the
                      // entry is recorded.
                      st_.Do([&](Data& d) {
                          for (auto& u : d.Users)
                              if (u.ID == id) u.LegalAccepted = *version;
                      });
                      recordConsent(req, *c.user, *version, "accepted");
                      writeJSON(res, 200, boost::json::value(boost::json::object{{"ok", true}}));
                  });
    router.handle("POST", "/api/legal/decline", Access::SignedIn,
                  [this, readVersion](Request& req, Response& res, const Caller& c) {
                      auto version = readVersion(req, res, c);
                      if (!version) return;
                      recordConsent(req, *c.user, *version, "declined");
                      // handleLogout ends the session and writes the response, so this handler
                      // writes no JSON itself.
                      handleLogout(st_, req, res);
                  });
    router.handle("GET", "/api/consents", Access::Admin, [this](Request&, Response& res, const Caller&) {
        // The entries are copied under the read lock and serialised after it is released.
        auto list = st_.Read([](const Data& d) { return std::vector<ConsentEntry>(d.Consents.begin(), d.Consents.end()); });
        writeJSON(res, 200, list);
    });
}

}  // namespace kvl::maintenance
