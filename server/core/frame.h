#pragma once
// The request frame: security headers → CORS → remote gate → route table,
// served identically on every listener. Handlers answer through writeJSON and
// fail; signed-in handlers get the caller as a copy taken under the store lock.

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "json.h"
#include "records.h"

namespace kvl {

struct Server;

enum class Access { Public, SignedIn, Admin };

// Who makes a signed-in request: exactly one of the two is set.
struct Caller {
    std::optional<User> user;
    std::optional<Device> device;

    bool admin() const { return user && user->Admin; }
    std::string name() const;
};

using PublicHandler = std::function<void(Request&, Response&)>;
using SignedHandler = std::function<void(Request&, Response&, const Caller&)>;

// Decides per request what other areas own: the caller lookup, the
// same-origin rule, "from outside", and the remote gate. Empty hooks mean
// "nobody is signed in" and "everything is inside the home network".
// What GET /api/info tells of an unfinished setup, from one read of the
// wizard's draft.
struct UnfinishedSetup {
    bool pairingOpen = false;
    std::string language;  // the draft's; empty = the setting's
};

struct FrameHooks {
    std::function<Caller(Request&)> whoami;
    std::function<bool(Request&)> sameOrigin;
    std::function<bool(Request&)> isExternal;
    // Answers false after it has answered the request itself (refused).
    std::function<bool(Request&, Response&)> remoteGate;
    // For GET /api/info, called only while the setup is not done.
    std::function<UnfinishedSetup(Server&)> unfinishedSetup;
    // The catch-all: embedded files and the page (siteHandler); empty = 404.
    std::function<void(Request&, Response&)> site;
};

class Router {
public:
    // `pattern` is "/api/x/{id}/y"; a GET route also answers HEAD.
    void handle(std::string_view method, std::string_view pattern, PublicHandler h);
    void handle(std::string_view method, std::string_view pattern, Access access, SignedHandler h);

    struct Route {
        std::string method;
        std::vector<std::string> segs;  // "{name}" marks a wildcard
        Access access = Access::Public;
        PublicHandler pub;
        SignedHandler signedIn;
    };

    struct Match {
        const Route* route = nullptr;
        std::map<std::string, std::string> params;
    };
    // The most specific route for method and (clean) path, or none.
    Match match(std::string_view method, std::string_view path) const;

private:
    std::vector<Route> routes_;
};

// The whole frame around `router`, as one handler for the listeners.
Handler makeFrame(Server& srv, const Router& router, FrameHooks hooks);

// Registers GET /api/info, POST /api/ping, POST /api/restart and GET /api/logs.
void registerCoreRoutes(Router& router, Server& srv, const FrameHooks& hooks);

// ---- helpers every handler uses ----

// Compact JSON and a line feed, Content-Type application/json.
void writeJSONText(Response& res, int status, std::string json);
template <class T>
void writeJSON(Response& res, int status, const T& value) {
    writeJSONText(res, status, encode(value));
}
// {"error": message}
void fail(Response& res, int status, std::string_view message);
// Plain "404 page not found".
void notFound(Response& res);

inline constexpr size_t kMaxJSONBody = 1 << 20;

// Decodes the first JSON value of the body (at most 1 MiB; a longer body
// fails) into `target`. Unknown keys are ignored, key names match without
// regard to case; on a type mismatch the other fields are still filled.
template <class T>
std::expected<void, std::string> readJSON(Request& req, T& target) {
    auto body = req.readBody(kMaxJSONBody);
    if (!body) return std::unexpected(body.error());
    if (body->truncated) return std::unexpected("http: request body too large");
    return decode(body->bytes, target, /*firstOnly=*/true);
}

// ---- pieces of the frame, exposed for tests ----

void setSecurityHeaders(Response& res);
bool allowedOrigin(std::string_view origin);
bool webPath(std::string_view path);
// Cleans a URL path like the standard path cleaner, keeping a trailing slash.
std::string cleanPath(std::string_view p);
// The page with "?v=<stamp>" after the four asset names.
std::string rewritePage(std::string_view html, std::string_view stamp);

}  // namespace kvl
