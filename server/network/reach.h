#pragma once
// Reachability from outside, as one object built in main: the network state
// and its five-minute loop (public addresses, the router's mapping, the
// provider's name), the endpoint report to the vendor cloud, and the port
// test with the results that decide which addresses count as verified.
//
// Locks: the state mutex, the provider-name cache mutex, the report lock and
// the port test's own mutex (PortTestBook) each guard one value and are held
// only to copy or replace it; none is held during a network request, and
// none is taken inside a store access.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "core/server.h"
#include "core/store.h"
#include "core/tasks.h"
#include "http/frame.h"
#include "maintenance/cloud.h"
#include "network/https.h"
#include "network/netstate.h"
#include "network/porttest.h"
#include "network/upnp.h"

namespace kvl::network {

struct Options {
    CloudSettings cloud;
    // Where discovery sends its search (tests point it at a responder).
    upnp::SearchTarget search;
    // The public IPv6 address dialled to keep the stable address known;
    // empty = not dialled.
    std::string v6Anycast;
    std::chrono::milliseconds loopInterval{300000};
    // Sources of the machine's own addresses (tests give fixed ones).
    std::function<std::vector<std::string>()> publicV6 = publicIPv6s;
    std::function<std::string()> lanIP;  // default localIP
};

// Reads KVL_IPV6_DIAL (build setting of the same name) at start.
std::string loadV6Anycast();

// The admin area's network link (refresh after the remote switch changed,
// endpoints for the status answer).
class Area : public admin::Network {
public:
    Area(Store& st, Server& server, ProbeNonce& probe, Options options);
    // Stops and waits for the reports still running.
    ~Area() = default;

    // GET /api/netstatus, POST /api/porttest, POST /api/remote/test (administrators).
    void registerRoutes(Router& router);

    // The background loop: a refresh at once and every loopInterval; while
    // remote access is on, a port test and a forced report when the public
    // addresses changed, a day passed, or the service's limit ran out.
    void loop(std::stop_token stop);

    // Gathers a new network state (several seconds at most: each step has
    // its own time-out). While remote access is on, renews the mapping and
    // reports the endpoints in the background.
    void refreshNet(std::stop_token stop = {});
    NetState currentNet() const;

    // Endpoint URLs for apps away from home; none while remote access is off.
    std::optional<std::vector<std::string>> endpoints() override;
    void refresh() override { refreshNet(); }
    // Sends the endpoints to the cloud unless the same list was the last one
    // stored there and `force` is false. A failure waits for the next call.
    void reportEndpoints(bool force, std::stop_token stop = {});

    // The provider's name for the IPv6 (else IPv4) address; one RDAP request
    // per /48, answers (also empty ones) kept for the life of the process.
    std::string lookupISP(const std::string& v4, const std::string& v6, std::stop_token stop = {});

    // Runs the port test (or answers one from the last two minutes).
    PortTestBook::Cached runPortTest(std::stop_token stop = {});

    // Read by GET /api/reach and the endpoint order.
    PortTestBook& portTests() { return book_; }

private:
    bool remoteOn();
    std::string lanIP();
    void reportInBackground(bool force);

    Store& st_;
    Server& server_;
    ProbeNonce& probe_;
    const Options opt_;

    PortTestBook book_;
    std::mutex portTestMu_;  // held for a whole port test

    mutable std::mutex netMu_;
    NetState net_;  // guarded by netMu_

    std::mutex ispMu_;
    std::map<std::string, std::string> isp_;  // guarded by ispMu_

    std::mutex reportMu_;
    std::string lastReported_;  // guarded by reportMu_

    // The endpoint reports in flight; last, so it is stopped and joined
    // before anything they use goes away.
    Tasks reports_;
};

}  // namespace kvl::network
