#pragma once
// Who is outside the home network, and what such requests may do: the client
// address, HTTPS detection, the remote gate of the request frame, the
// same-origin rule for signed-in web users, and GET /api/reach.

#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "core/records.h"
#include "core/store.h"
#include "core/time.h"

namespace kvl {

// Loopback, private ranges (10/8, 172.16/12, 192.168/16, fc00::/7),
// link-local (169.254/16, fe80::/10), unspecified, and 100.64/10 (also as an
// IPv4-mapped IPv6 address). A text that is no IP address counts as private.
bool isPrivateIP(std::string_view text);

// The client address: the direct peer, or when that is private the address a
// proxy in the home network put into X-Forwarded-For (last element) or X-Real-IP.
std::string realIP(const Request& req);

// From outside: a public client address, or a request that names the host of
// Settings.RemoteURL in its Host header. `isExternal(Store&, …)` takes one Read.
bool isExternal(const Settings& settings, const Request& req);
// The host of a remote address ("https://home.example.net:8443" →
// "home.example.net"); "" when it has none.
std::string remoteHost(std::string_view remoteUrl);
bool isExternal(Store& st, const Request& req);

// TLS on the connection, or a proxy inside the home network that says so with
// X-Forwarded-Proto "https" or X-Forwarded-Ssl "on". From a public peer these
// headers are not believed.
bool isHTTPS(const Request& req);

// Looks like a player app: /api/info, a bearer token, or a `token` query value.
bool appRequest(const Request& req);

// Paths served only inside the home network.
bool blockedRemotely(const Request& req);

// Refuses planted write requests of signed-in web users (Origin / Referer /
// Sec-Fetch-Site checks); GET, HEAD and OPTIONS always pass.
bool sameOrigin(const Request& req);

// The remote gate: answers the refusal itself and returns false, or sets HSTS
// for an accepted outside request and returns true. Takes one Read.
bool remoteGate(Store& st, Request& req, Response& res);

// The page browsers get from outside.
extern const std::string_view kNoticePage;

// Results of the last port test from outside.
struct PortTestState {
    std::vector<std::string> verified;  // addresses reached from outside
    Time checked;                       // zero until a test ran
};

// Where GET /api/reach reads them: the area that runs the port test keeps
// them under its own mutex. Thread-safe.
class PortTests {
public:
    virtual ~PortTests() = default;
    virtual PortTestState lastPortTest() = 0;
};

// GET /api/reach; without a port test nothing was ever checked.
void handleReach(Store& st, PortTests* portTests, Request& req, Response& res);

}  // namespace kvl
