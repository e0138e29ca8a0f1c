#pragma once
// The home router's port forwarding over UPnP IGD, as a minimal client: SSDP
// discovery, the device description (WAN connection service and a display
// name), and the two SOAP actions the server needs, GetExternalIPAddress and
// AddPortMapping.
//
// Every call is self-contained: its own UDP socket and HTTP requests, nothing
// kept between calls, no lock taken. Any number of calls may run at once (the
// network loop, an administrator's refresh, a port test); the router then sees
// the same requests repeated. Error texts are German, for the administrator,
// and never carry a URL. A stop request ends a call within milliseconds with
// the error "Abgebrochen".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace kvl::upnp {

// Discovery: three rounds of one datagram per search target, a pause after
// each round, then a window for answers that also bounds the description
// fetches made inside it.
inline constexpr int kSearchRounds = 3;
inline constexpr std::chrono::milliseconds kSearchPause{150};
inline constexpr std::chrono::milliseconds kAnswerWindow{4000};
inline constexpr size_t kDatagramBytes = 2048;  // longer answers are cut there

inline constexpr std::chrono::milliseconds kDescribeTimeout{4000};
inline constexpr uint64_t kDescribeMaxBytes = 1048576;
inline constexpr std::chrono::milliseconds kSoapTimeout{5000};
inline constexpr uint64_t kSoapMaxBytes = 65536;
inline constexpr int kLeaseSeconds = 7200;
inline constexpr std::string_view kMappingDescription = "Kavolin Media Server";

inline constexpr std::string_view kNoGateway = "kein UPnP-Router gefunden";
inline constexpr std::string_view kNoPortService = "Router ohne Portfreigabe-Dienst";

// One router found by discovery or `describe`.
struct Gateway {
    std::string control;  // absolute control URL of the WAN connection service
    std::string service;  // the service type as the description writes it
    std::string name;     // display name, see routerName

    // POSTs the action to `control` (5 s, answer read up to 64 KiB). Status
    // 200 answers the body. Any other status gives "Router: " + the answer's
    // errorDescription, or "Router antwortet <status>" without one; a failed
    // or broken transfer gives the transport error.
    std::expected<std::string, std::string> soap(std::string_view action, std::string_view arguments,
                                                 std::stop_token stop = {}) const;
    // The router's external IPv4 address as it writes it (trimmed); empty on
    // any failure, including an answer without the address.
    std::string externalIP(std::stop_token stop = {}) const;
    // Asks for TCP `port` from any remote host to the same port of
    // `internalClient`, for kLeaseSeconds. Mappings are never deleted: the
    // caller renews them while it wants them, and the router lets them lapse.
    std::expected<void, std::string> addMapping(int port, std::string_view internalClient,
                                                std::stop_token stop = {}) const;
};

// Where search datagrams go. The protocol's multicast group unless a test
// points discovery at a responder of its own.
struct SearchTarget {
    std::string address = "239.255.255.250";
    uint16_t port = 1900;
};

// Searches the LAN for a router with a WAN connection service: the first
// answer whose description works wins; answers that fail are skipped and the
// same router is tried again when it answers again. Ends at the latest
// kAnswerWindow after the last search datagram was sent, with kNoGateway when
// nothing worked; an unusable UDP socket ends it at once with the system's
// error.
std::expected<Gateway, std::string> findGateway(std::stop_token stop = {}, const SearchTarget& target = {});

// Fetches the description at `location` (4 s, up to 1 MiB, any status) and
// reads it with parseDescription. Transport errors come as they are.
std::expected<Gateway, std::string> describe(const std::string& location, std::stop_token stop = {});

// The first service block whose type contains "WANIPConnection" or
// "WANPPPConnection", its control URL resolved (RFC 3986) against the root's
// URLBase, or against `location` when the description has none or one that is
// no absolute URI. kNoPortService when no block qualifies or its control URL
// cannot be resolved. A service type with control characters never qualifies:
// it is sent back in a request header.
std::expected<Gateway, std::string> parseDescription(std::string_view body, std::string_view location);

// Text of the root element's URLBase child, trimmed; empty when absent or when
// the body is no well-formed XML. No entity is ever expanded (the DOCTYPE is
// skipped), so entity bombs stay as small as their text.
std::string descriptionURLBase(std::string_view description);

// Display name from the first manufacturer, modelName and friendlyName of a
// description: manufacturer and model when the model does not already name the
// manufacturer's first word, else the model, else the friendly name.
std::string routerName(std::string_view description);

// The description address of one search answer (its LOCATION header), or
// nothing when it names none.
std::optional<std::string> answerLocation(std::string_view datagram);

// What a SOAP call makes of the router's answer: the body for status 200,
// else "Router: " + the answer's errorDescription, or "Router antwortet
// <status>" without one.
std::expected<std::string, std::string> soapResult(int status, std::string body);

// The external address in a GetExternalIPAddress answer, trimmed; empty when
// the answer has none.
std::string externalAddress(std::string_view answer);

// The texts the router receives, exactly.
std::string searchDatagram(std::string_view searchTarget);
std::string soapEnvelope(std::string_view action, std::string_view service, std::string_view arguments);
std::string mappingArguments(int port, std::string_view internalClient);

}  // namespace kvl::upnp
