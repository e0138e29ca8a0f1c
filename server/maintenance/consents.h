#pragma once
// The proof of every decision on the legal texts: POST /api/legal/accept and
// /api/legal/decline, the admins' list, the entry the setup wizard records,
// and the pseudonymous report of each decision to the vendor cloud.
//
// Entries live in Data.Consents (at most kMaxConsents, oldest dropped). A
// sync sends up to kConsentBatch unsynced entries and marks exactly those as
// synced once the cloud stored them; entries carry no id, so a sent entry is
// found again by user, time, action and version.

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.h"
#include "core/records.h"
#include "core/server.h"
#include "core/store.h"
#include "core/tasks.h"
#include "http/frame.h"
#include "maintenance/cloud.h"

namespace kvl::maintenance {

inline constexpr size_t kMaxConsents = 5000;
inline constexpr size_t kConsentBatch = 200;
// Longer versions are no version of legal.js; refused rather than stored.
inline constexpr size_t kMaxLegalVersion = 100;

// The provider name of a public address (the network area's look-up). May
// take as long as that look-up allows; answers empty when nothing is known.
class ProviderNames {
public:
    virtual ~ProviderNames() = default;
    virtual std::string providerName(const std::string& ip) = 0;
};

// "Chrome auf Mac", "Safari auf iPhone", "Browser": browser and system named
// by the User-Agent header, never the header itself.
std::string shortUA(std::string_view userAgent);

// The first 12 bytes of SHA-256 over "<server id>:<user id>", as hex.
std::string userKey(std::string_view serverId, std::string_view userId);

// Appends `e`, dropping the oldest entries beyond kMaxConsents.
void appendConsent(Data& d, ConsentEntry e);

struct ConsentTiming {
    std::chrono::milliseconds firstSync{60000};
    std::chrono::milliseconds syncEvery{15 * 60000};
};

// Built once in main; the setup wizard records its acceptance here.
class Consents : public admin::Consents {
public:
    // `names` may be null: then no provider name is filled in.
    Consents(Store& st, Server& server, Tasks& tasks, CloudSettings cloud, ProviderNames* names,
             ConsentTiming timing = {});

    void registerRoutes(Router& router);

    // Records the decision of `user` with the request's address, remote flag,
    // provider name and browser, then starts a sync. Takes the store's lock.
    void recordConsent(const Request& req, const User& user, const std::string& version, const std::string& action);
    void recordAcceptance(const Request& req, const User& admin, const std::string& version) override;

    // Sends the next batch of unsynced entries; silent on failure. One sync
    // at a time (its own mutex, held across the cloud call).
    void syncConsents(std::stop_token stop = {});
    // The background loop: a first sync after a minute, then every 15.
    void syncLoop(std::stop_token stop);

private:
    Store& st_;
    Server& server_;
    Tasks& tasks_;
    const CloudSettings cloud_;
    ProviderNames* const names_;
    const ConsentTiming timing_;
    std::mutex syncMu_;  // held for a whole sync run
};

}  // namespace kvl::maintenance
