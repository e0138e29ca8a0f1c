/*
 * Tracks what the process knows about itself: the certificate pin behind its own mutex, the server
 * identity and remote port kept in the store's settings, and the home address built from the web
 * port. The identity is first looked up with a shared Read, and a DoResult runs only when it is
 * still empty, so the common path never waits for a save.
 */
#include "server.h"

namespace kvl {

Server::Server(Store& store, int webPort) : st(store), port(webPort) {}

void Server::setPin(std::string pin) {
    std::lock_guard lock(pinMu_);
    pin_ = std::move(pin);
}

std::string Server::pin() const {
    std::lock_guard lock(pinMu_);
    return pin_;
}

std::pair<std::string, std::string> Server::identity() {
    auto known = st.Read([](const Data& d) { return std::make_pair(d.Settings.ServerID, d.Settings.ServerSecret); });
    if (!known.first.empty()) return known;
    // The emptiness check is repeated under the exclusive lock because another caller may have
    // created the pair between the Read and this call; both callers then get the same id and
    // secret.
    return st.DoResult([](Data& d) {
        if (d.Settings.ServerID.empty()) {
            d.Settings.ServerID = randHex(12);
            d.Settings.ServerSecret = randHex(32);
        }
        return std::make_pair(d.Settings.ServerID, d.Settings.ServerSecret);
    });
}

int Server::remotePort() {
    return st.Read([](const Data& d) { return d.Settings.RemotePort > 0 ? int(d.Settings.RemotePort) : kDefaultRemotePort; });
}

std::string Server::homeAddress() const {
    if (port80.load()) return "kavolin.local";
    return "kavolin.local:" + std::to_string(port);
}

// Builds digits from least to most significant and inserts each at the front, for example 71 gives
// 35 ('z') and then 1 ('1'), so "1z".
std::string base36(uint64_t v) {
    if (v == 0) return "0";
    std::string out;
    while (v) {
        int d = int(v % 36);
        out.insert(out.begin(), char(d < 10 ? '0' + d : 'a' + d - 10));
        v /= 36;
    }
    return out;
}

std::string Server::base36Stamp(const Time& t) { return base36(uint64_t(t.unix())); }

}  // namespace kvl
