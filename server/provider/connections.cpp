/*
 * Keeps connection entries per account key in memory behind one mutex; each lookup or write holds
 * the lock for a single map access.
 */
#include "provider/connections.h"

namespace kvl {

std::string providerKey(const Provider& p) { return p.Server + "|" + p.Username; }

ConnInfo ConnCache::get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(key);
    return it == conns_.end() ? ConnInfo{} : it->second;
}

std::optional<ConnInfo> ConnCache::fresh(const std::string& key, double maxAgeSec, const Time& now) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(key);
    // An entry exactly maxAgeSec old already counts as stale.
    if (it == conns_.end() || secondsBetween(it->second.At, now) >= maxAgeSec) return std::nullopt;
    return it->second;
}

void ConnCache::put(const std::string& key, const ConnInfo& info) {
    std::lock_guard lock(mu_);
    conns_[key] = info;
}

}  // namespace kvl
