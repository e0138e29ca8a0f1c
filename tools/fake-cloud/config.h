#pragma once
// Configuration of the fake cloud: read from the JSON file at start and
// changed at run time through the control endpoint. A Config is immutable
// once built; a change builds a new one from the merged JSON.

#include <boost/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fakecloud {

namespace json = boost::json;

// The routes whose answers the knobs can change.
inline constexpr std::array<const char*, 9> kRoutes = {
    "report", "port-check", "server-update", "consent-log", "diagnostics", "echo", "rdap", "feed", "release"};

// How requests of one route are answered instead of the normal way. "first"
// counts the requests of the route since the configuration last changed (or
// start, or reset); 0 = every request.
struct RouteKnobs {
    int delayMs = 0;                  // wait before answering (or dropping)
    bool drop = false;                // close the connection without an answer
    int status = 0;                   // answer this status ...
    std::optional<std::string> body;  // ... with this text (default: a JSON error object)
    int64_t oversize = 0;             // answer a valid JSON object padded to this many bytes
    std::string location;             // send this Location header with the answer
    int first = 0;

    bool replacesAnswer() const { return drop || status > 0 || body || oversize > 0 || !location.empty(); }
};

// One network the RDAP stand-in knows.
struct RdapNetwork {
    std::string prefix;  // as configured, "203.0.113.0/24" or "2001:db8:1::/48"
    int family = 0;      // AF_INET or AF_INET6
    std::array<unsigned char, 16> addr{};
    int bits = 0;
    std::string name;     // network name ("DTAG-DIAL", "VODAFONE-DE" ...)
    std::string org;      // registrant's full name
    std::string country;
};

struct Config {
    json::object raw;  // the configuration as given (merged)

    std::string bind = "127.0.0.1";
    int port = 0;
    std::string logFile;

    std::string apiKey;  // when set, cloud calls must carry it
    bool requireRegistration = false;
    std::map<std::string, std::string> servers;  // known server id → secret

    int dialTimeoutMs = 3000;
    int answerTimeoutMs = 3000;
    int maxHosts = 16;
    int portCheckLimit = 0;  // checks per server before "limit"; 0 = no limit

    std::string releasesDir;
    std::string signingKey;  // PEM file of an Ed25519 private key
    std::string publicURL;   // base of archive URLs; default: as the client addressed us

    int firstReportNumber = 1001;

    std::string echoAnswer;  // answer of the IPv4 echo; default: the caller's address
    std::vector<RdapNetwork> rdap;

    std::map<std::string, RouteKnobs> routes;

    static std::expected<std::shared_ptr<const Config>, std::string> build(json::object raw);
    RouteKnobs knobs(const std::string& route) const;
};

// "a.b.c.d", "v6" or "[v6]" as family and 16 address bytes; nullopt when the
// text is no IP address.
std::optional<std::pair<int, std::array<unsigned char, 16>>> parseIP(std::string text);
// Whether `addr` lies inside the network.
bool contains(const RdapNetwork& net, int family, const std::array<unsigned char, 16>& addr);

}  // namespace fakecloud
