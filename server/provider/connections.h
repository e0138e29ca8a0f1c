#pragma once
// The provider's own count of open connections per account: asked of the
// provider (player_api.php without an action), cached briefly, refreshed by
// the connection accounting loop, and read by the recorder before a start
// and by the device list. Kept only in memory.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/records.h"
#include "core/time.h"

namespace kvl {

struct ConnInfo {
    int64_t Active = 0;  // -1: the provider gave no usable number
    int64_t Max = 0;     // -1: the provider gave no usable number
    Time At;             // when the request behind this entry started
    bool OK = false;     // Max >= 1 and Active >= 0
    bool Expired = false;
};

// `Server` + "|" + `Username`, exactly as stored: the identity of an account.
std::string providerKey(const Provider& p);

// What other areas ask about an account's connections (the provider area
// answers). Thread-safe.
class Connections {
public:
    virtual ~Connections() = default;
    // The cached status when younger than `maxAgeSec`, else a fresh one (8 s,
    // 1 MiB). Never holds a lock during the request. A request ended by
    // `stop` returns its unfinished entry without caching it.
    virtual ConnInfo status(const Provider& p, double maxAgeSec, std::stop_token stop = {}) = 0;
    // The cached entry or the zero value; never asks the provider.
    virtual ConnInfo cached(const Provider& p) = 0;
};

// The entries by provider key, under their own mutex.
class ConnCache {
public:
    // The cached entry for the account, or the zero value.
    ConnInfo get(const std::string& key);
    // The entry when it is younger than `maxAgeSec` at `now`.
    std::optional<ConnInfo> fresh(const std::string& key, double maxAgeSec, const Time& now);
    void put(const std::string& key, const ConnInfo& info);

private:
    std::mutex mu_;
    std::map<std::string, ConnInfo> conns_;  // guarded by mu_
};

}  // namespace kvl
