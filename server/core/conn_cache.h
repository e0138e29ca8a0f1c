#pragma once
// The provider's own count of open connections per account, refreshed by the
// connection accounting loop and read by the recorder and the device list.
// Kept only in memory.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "records.h"
#include "time.h"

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

class ConnCache {
public:
    // The cached entry for the account, or the zero value; never asks anyone.
    ConnInfo get(const std::string& key);
    // The entry when it is younger than `maxAgeSec` at `now`.
    std::optional<ConnInfo> fresh(const std::string& key, double maxAgeSec, const Time& now);
    void put(const std::string& key, const ConnInfo& info);

private:
    std::mutex freeMu_;
    std::map<std::string, ConnInfo> conns_;  // guarded by freeMu_
};

}  // namespace kvl
