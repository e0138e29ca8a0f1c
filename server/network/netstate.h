#pragma once
// What the server knows about how it is reached from the internet: the
// network state record, the rules that turn it into endpoint addresses, the
// public IPv6 addresses read from the kernel, the provider name from RDAP,
// and the LAN hardware address. The stateful side (the refresh, its loop and
// the report) lives in network/reach.h.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace kvl::network {

// The process-wide network state; replaced whole and handed out as a copy.
struct NetState {
    std::string PublicV4;   // as the public IPv4 echo service saw us
    std::string RouterV4;   // the router's external address over UPnP
    bool UPnP = false;      // a gateway answered
    bool Mapped = false;    // the router accepted the mapping in this refresh
    bool CGNAT = false;     // the router's outside is not the public address
    bool Unsure = false;    // a gateway without an external address
    std::string Router;     // router display name
    std::string ISP;
    std::string V6;         // first of V6All
    List<std::string> V6All;  // stable ones first
    std::string UPnPError;
    Time Checked;           // when the refresh that made it began
};

}  // namespace kvl::network

namespace kvl {
template <>
struct Fields<network::NetState> {
    using N = network::NetState;
    static constexpr auto list = std::make_tuple(
        field("publicV4", &N::PublicV4), field("routerV4", &N::RouterV4), field("upnp", &N::UPnP),
        field("mapped", &N::Mapped), field("cgnat", &N::CGNAT), field("unsure", &N::Unsure),
        field("router", &N::Router), field("isp", &N::ISP), field("v6", &N::V6), field("v6All", &N::V6All),
        field("upnpError", &N::UPnPError), field("checked", &N::Checked));
};
}  // namespace kvl

namespace kvl::network {

inline constexpr std::string_view kNoUPnP = "Router antwortet nicht auf UPnP (in den Router-Einstellungen einschalten)";

// The router's outside is not our public address: private or shared
// (100.64/10) itself, or another address than the echo service saw.
bool behindCarrierNAT(std::string_view routerV4, std::string_view publicV4);

// Whether a refresh brought news worth a log line and a forced report.
bool netChanged(const NetState& before, const NetState& after);

// "Fernzugriff: IPv4 <v4>[ (Port offen)] · IPv6 <v6>", "–" for what is unknown.
std::string remoteAccessLine(const NetState& n);

// The HTTPS addresses for apps away from home, verified hosts first:
// every public IPv6, then the public IPv4 when it is mapped or verified and
// not behind carrier NAT. `verified` tells whether the last port test
// reached a host.
std::vector<std::string> endpointsFor(const NetState& n, int port,
                                      const std::function<bool(std::string_view host)>& verified);
// The host of an endpoint URL, without brackets.
std::string endpointHost(std::string_view url);

// ---- public IPv6 addresses ----

// One IPv6 address as the kernel lists it.
struct KernelV6 {
    std::string addr;  // textual, without zone
    bool temporary = false;   // IFA_F_TEMPORARY: privacy address, changes daily
    bool deprecated = false;  // IFA_F_DEPRECATED: no longer preferred
    bool unusable = false;    // tentative or failed duplicate detection
};

// Global unicast in 2000::/3 (which leaves out unique-local, link-local,
// multicast, IPv4 forms), written canonically; nullopt otherwise.
std::optional<std::string> publicV6Text(std::string_view addr);

// The public IPv6 addresses, stable ones first: first the kernel's flagged
// list (deprecated and unusable ones skipped, temporary ones last), then
// every address of every interface as stable. Each address once.
std::vector<std::string> pickPublicIPv6(const std::vector<KernelV6>& flagged, const std::vector<std::string>& all);

// The kernel's IPv6 addresses with their flags (netlink); empty on failure.
std::vector<KernelV6> kernelIPv6();
// Every address of every interface (getifaddrs).
std::vector<std::string> interfaceIPv6();
// pickPublicIPv6 of the two above.
std::vector<std::string> publicIPv6s();

// ---- provider name ----

// One key per /48: the first three groups of an IPv6 address, else the address.
std::string ispCacheKey(std::string_view addr);
// The provider's name from an RDAP answer: a known German-speaking provider
// by a word in it, else the first "name" member; empty without either.
std::string ispFromRDAP(std::string_view body);

// GET with 6 s, any status: the first 100 bytes of the body, trimmed; empty
// on failure.
std::string fetchText(const std::string& url, std::stop_token stop = {});

// ---- LAN hardware address ----

struct LanMAC {
    std::string mac;       // "aa:bb:cc:dd:ee:ff", empty when unknown
    bool privateMac = false;  // locally administered (a per-network address)
};
// The text and the locally-administered bit of a 6-byte hardware address;
// empty for any other length and for all zeros (no hardware behind it).
LanMAC macText(const unsigned char* bytes, size_t len);
// The hardware address of the interface that holds `lanIP`.
LanMAC lanMAC(std::string_view lanIP);

// Opens and closes one TCP connection from `from` to port 443 of `target`
// (5 s) so the router and the provider keep the stable address in their
// tables. Failures are ignored; an empty address does nothing.
void keepStableV6Known(std::string_view from, std::string_view target, std::stop_token stop = {});

}  // namespace kvl::network
