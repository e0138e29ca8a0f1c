/*
 * Keeps one view of how the machine is reached from outside and acts on it. refreshNet gathers the
 * public IPv4 from an echo service, the IPv6 list from a hook, the provider name over RDAP and the
 * router over UPnP, then swaps the result into net_ in one step. loop repeats that; while remote
 * access is on, it adds a port test and a forced endpoint report when the address key changes, a
 * day passes or the port book asks for a retry. endpoints combines the state with the book's
 * verified hosts. Reports go out in the background and are skipped when unforced and equal to the
 * last list sent.
 */
#include "network/reach.h"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>

#include "core/caller.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/random.h"
#include "core/url_escape.h"
#include "http/http_client.h"

#ifndef KVL_IPV6_DIAL
#define KVL_IPV6_DIAL ""
#endif

namespace kvl {

namespace network {
namespace {

struct NetStatusAnswer {
    int defaultPort = kDefaultRemotePort;
    List<std::string> endpoints;
    std::string lanIp;
    std::string lanMac;
    NetState net;
    int port = 0;
    bool privateMac = false;
};

struct PortTestAnswer {
    int port = 0;
    List<PortResult> results;
};

struct RemoteTestAnswer {
    bool ok = false;
    std::string msg;
};

}  // namespace
}  // namespace network

template <>
struct Fields<network::NetStatusAnswer> {
    using A = network::NetStatusAnswer;
    static constexpr auto list = std::make_tuple(
        field("defaultPort", &A::defaultPort), field("endpoints", &A::endpoints), field("lanIp", &A::lanIp),
        field("lanMac", &A::lanMac), field("net", &A::net), field("port", &A::port),
        field("privateMac", &A::privateMac));
};

template <>
struct Fields<network::PortTestAnswer> {
    using A = network::PortTestAnswer;
    static constexpr auto list = std::make_tuple(field("port", &A::port), field("results", &A::results));
};

template <>
struct Fields<network::RemoteTestAnswer> {
    using A = network::RemoteTestAnswer;
    static constexpr auto list = std::make_tuple(field("ok", &A::ok), field("msg", &A::msg));
};

namespace network {

// A set variable wins even when it is empty, which turns off a dial the build switched on; only an
// unset one falls back to the build value.
std::string loadV6Anycast() {
    if (const char* v = std::getenv("KVL_IPV6_DIAL")) return v;
    return KVL_IPV6_DIAL;
}

Area::Area(Store& st, Server& server, ProbeNonce& probe, Options options)
    : st_(st), server_(server), probe_(probe), opt_(std::move(options)) {}

// Read on each call, so a flipped switch applies from the next refresh, report or endpoint request
// on.
bool Area::remoteOn() {
    return st_.Read([](const Data& d) { return d.Settings.RemoteOn; });
}

std::string Area::lanIP() { return opt_.lanIP ? opt_.lanIP() : localIP(); }

NetState Area::currentNet() const {
    std::lock_guard lock(netMu_);
    return net_;
}

// Fills a local state and publishes it in one step at the end, so readers never see half of it.
// The switch is read once, and a flip during the refresh applies to the next one.
void Area::refreshNet(std::stop_token stop) {
    const bool on = remoteOn();
    NetState n;
    n.Checked = Time::now();
    n.PublicV4 = fetchText(opt_.cloud.ipv4EchoURL, stop);
    // An echo that answers anything but an address (a portal page, an error
    // text) must not end up in endpoint URLs and reports.
    if (in_addr a{}; inet_pton(AF_INET, n.PublicV4.c_str(), &a) != 1) n.PublicV4.clear();
    for (auto& a : opt_.publicV6()) n.V6All.push_back(std::move(a));  // none found stays null
    if (!n.V6All.empty()) n.V6 = n.V6All.front();
    n.ISP = lookupISP(n.PublicV4, n.V6, stop);

    // Without a router this waits the whole discovery window; the stop token cuts it short.
    auto gw = upnp::findGateway(stop, opt_.search);
    if (!gw) {
        n.UPnPError = kNoUPnP;
    } else {
        n.UPnP = true;
        n.Router = gw->name;
        n.RouterV4 = gw->externalIP(stop);
        if (on) {
            // Asked for on every refresh while remote access is on; a router error is kept as
            // UPnPError while UPnP stays true.
            auto mapped = gw->addMapping(server_.remotePort(), lanIP(), stop);
            if (mapped) n.Mapped = true;
            else n.UPnPError = mapped.error();
        }
    }
    n.CGNAT = behindCarrierNAT(n.RouterV4, n.PublicV4);
    n.Unsure = n.UPnP && n.RouterV4.empty();

    bool changed;
    {
        std::lock_guard lock(netMu_);
        changed = netChanged(net_, n);
        net_ = n;
    }
    // With remote access off nothing is reported or logged. Otherwise an unchanged state still
    // reaches reportEndpoints, which drops it if the list equals the last one sent.
    if (on) {
        reportInBackground(changed);
        if (changed) logLine(remoteAccessLine(n));
    }
}

std::optional<std::vector<std::string>> Area::endpoints() {
    if (!remoteOn()) return std::nullopt;
    return endpointsFor(currentNet(), server_.remotePort(),
                        [this](std::string_view host) { return book_.isVerified(host); });
}

void Area::reportInBackground(bool force) {
    reports_.run("Endpunktmeldung", [this, force](std::stop_token stop) { reportEndpoints(force, stop); });
}

// The comma-joined list is the duplicate key. With remote access off the list joins to "", equal
// to the initial lastReported_, so an unforced report sends nothing until a list was stored; a
// forced one sends the empty list.
void Area::reportEndpoints(bool force, std::stop_token stop) {
    auto [id, secret] = server_.identity();
    std::vector<std::string> list = endpoints().value_or(std::vector<std::string>{});
    std::string joinedList = fmt::format("{}", fmt::join(list, ","));
    {
        std::lock_guard lock(reportMu_);
        if (!force && joinedList == lastReported_) return;
    }
    auto sent = sendEndpointReport(opt_.cloud, CloudIdentity{id, secret}, list, std::move(stop));
    // lastReported_ moves only after a successful send, so a failed report goes out again on the
    // next call even with the same list.
    if (!sent) return;
    std::lock_guard lock(reportMu_);
    lastReported_ = joinedList;
}

// IPv6 wins over IPv4. No address, no RDAP URL or a failed request gives an empty name that is not
// cached, so the next refresh asks again. An answered request is cached under its key even when
// the name is empty, and 2001:db8:1::5 and ::6 share one key.
std::string Area::lookupISP(const std::string& v4, const std::string& v6, std::stop_token stop) {
    const std::string& addr = v6.empty() ? v4 : v6;
    if (addr.empty()) return {};
    const std::string key = ispCacheKey(addr);
    {
        std::lock_guard lock(ispMu_);
        if (auto it = isp_.find(key); it != isp_.end()) return it->second;
    }
    if (opt_.cloud.rdapURL.empty()) return {};
    // Escaped because IPv6 colons would otherwise stand raw in the URL path.
    auto res = httpGet(opt_.cloud.rdapURL + "/ip/" + pathEscape(addr), std::chrono::seconds(6), 204800,
                       std::move(stop));
    if (!res) return {};
    std::string name = ispFromRDAP(res->body);
    std::lock_guard lock(ispMu_);
    isp_[key] = name;
    return name;
}

PortTestBook::Cached Area::runPortTest(std::stop_token stop) {
    // Answers from the book at once instead of queuing behind a running test.
    if (auto cached = book_.fresh()) return *cached;
    // One test at a time: a second one would replace the nonce the probes of
    // the first are checked against. A caller that waited gets the result
    // of the test it waited for.
    std::lock_guard one(portTestMu_);
    if (auto cached = book_.fresh()) return *cached;
    const std::string nonce = randHex(16);
    probe_.set(nonce, std::chrono::seconds(90));

    NetState n = currentNet();
    // Before any refresh the state holds no address, so one is run here; if none turns up, targets
    // stays empty and the cloud is not asked.
    if (n.PublicV4.empty() && n.V6.empty()) {
        refreshNet(stop);
        n = currentNet();
    }
    const int port = server_.remotePort();
    std::vector<PortTarget> targets;
    if (!n.PublicV4.empty()) targets.emplace_back("IPv4", n.PublicV4);
    for (const auto& a : n.V6All) targets.emplace_back("IPv6", a);

    auto [id, secret] = server_.identity();
    auto results = checkAllFromOutside(opt_.cloud, CloudIdentity{id, secret}, targets, port, nonce, std::move(stop));
    return book_.record(port, std::move(results));
}

void Area::loop(std::stop_token stop) {
    std::string lastKey;
    std::optional<std::chrono::steady_clock::time_point> lastCycle;
    while (!stop.stop_requested()) {
        refreshNet(stop);
        if (!stop.stop_requested() && remoteOn()) {
            NetState n = currentNet();
            keepStableV6Known(n.V6, opt_.v6Anycast, stop);
            std::string key = fmt::format("{}|{}", n.PublicV4, fmt::join(n.V6All, ","));
            auto now = std::chrono::steady_clock::now();
            // lastCycle starts empty, so the first cycle with remote access on always tests.
            if (!lastCycle || key != lastKey || now - *lastCycle > std::chrono::hours(24) ||
                book_.retryAfterLimit(now)) {
                runPortTest(stop);
                reportInBackground(true);
                lastKey = key;
                lastCycle = std::chrono::steady_clock::now();
            }
        }
        if (!Clock::real().sleepFor(stop, opt_.loopInterval)) break;
    }
}

void Area::registerRoutes(Router& router) {
    router.handle("GET", "/api/netstatus", Access::Admin, [this](Request& req, Response& res, const Caller&) {
        // Synchronous and without a stop token, so the request waits out the discovery window when
        // no router answers.
        if (req.query("refresh") == "1") refreshNet();
        NetStatusAnswer a;
        a.net = currentNet();
        if (auto list = endpoints(); list && !list->empty()) a.endpoints = List<std::string>(std::move(*list));
        a.port = server_.remotePort();
        a.lanIp = lanIP();
        LanMAC mac = lanMAC(a.lanIp);
        a.lanMac = mac.mac;
        a.privateMac = mac.privateMac;
        writeJSON(res, 200, a);
    });
    router.handle("POST", "/api/porttest", Access::Admin, [this](Request&, Response& res, const Caller&) {
        auto [port, results] = runPortTest();
        // Logged on every press, also when the results came from the book's cache.
        logf("Prüfung von außen (Port {}): {}", port, summarizeResults(results));
        PortTestAnswer a;
        a.port = port;
        a.results = List<PortResult>(std::move(results));
        writeJSON(res, 200, a);
    });
    router.handle("POST", "/api/remote/test", Access::Admin, [this](Request&, Response& res, const Caller&) {
        std::string url = st_.Read([](const Data& d) { return d.Settings.RemoteURL; });
        if (url.empty()) return fail(res, 400, "Keine externe Adresse eingetragen");
        auto check = checkRemoteURL(url);
        writeJSON(res, 200, RemoteTestAnswer{check.ok, check.msg});
    });
}

}  // namespace network
}  // namespace kvl
