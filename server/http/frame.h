#pragma once
// The request frame: security headers → CORS → remote gate → route table,
// served identically on every listener. Handlers answer through writeJSON and
// fail; signed-in handlers get the caller as a copy taken under the store lock.
//
// The frame knows no area: each area registers its routes with their access
// level, marks the paths the vendor's web pages may call across origins, and
// the site registers the catch-all. Who calls, and what counts as "from
// outside", the frame asks of one AccessPolicy (the users area).

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "http.h"

namespace kvl {

// Defined in core/caller.h; the frame only passes it on.
struct Caller;

enum class Access { Public, SignedIn, Admin };

using PublicHandler = std::function<void(Request&, Response&)>;
using SignedHandler = std::function<void(Request&, Response&, const Caller&)>;

// The caller of a request with the facts the signed-in wrapper checks.
struct SignedIn {
    std::shared_ptr<const Caller> caller;  // null: nobody is signed in
    bool webUser = false;                  // a web user (not a paired app)
    bool admin = false;
    bool remoteAllowed = false;            // a web user who may work from outside
};

// What the frame asks per request of the area that knows users and devices.
// Called on handler threads, concurrently.
class AccessPolicy {
public:
    virtual ~AccessPolicy() = default;
    // Before routing: false after it has answered the request itself (refused).
    virtual bool remoteGate(Request& req, Response& res) = 0;
    // The caller of a signed-in route (session cookie, else device token).
    virtual SignedIn whoami(Request& req) = 0;
    // The same-origin rule for signed-in web users.
    virtual bool sameOrigin(const Request& req) = 0;
    // The request comes from outside the home network.
    virtual bool isExternal(const Request& req) = 0;
    // The host of the remote address set for this server, "" for none.
    virtual std::string remoteHost() = 0;
};

// How a cross-origin mark matches a path.
enum class PathMatch { Exact, Prefix };

// Body cap of the small JSON routes (login, pairing, setup steps, progress).
inline constexpr size_t kSmallBody = 16 * 1024;

class Router;

// What a registration may add to its route.
class RouteMark {
public:
    RouteMark(Router& r, size_t index) : r_(r), index_(index) {}
    // A public route that changes state: a browser request from a foreign
    // page (foreign Origin, or Sec-Fetch-Site "cross-site") is refused.
    RouteMark& refuseForeignPages();
    // Bodies above `bytes` are refused (413 when announced) or cut short.
    RouteMark& bodyLimit(size_t bytes);

private:
    Router& r_;
    size_t index_;
};

// Handlers are free functions over their area's state; `on(area)` turns them
// into the router's handlers, with or without the caller:
//   auto on = handlersOf(*this);
//   router.handle("GET", "/api/x", Access::Admin, on(handleX));
template <class Ctx>
struct HandlersOf {
    Ctx* ctx;
    PublicHandler operator()(void (*h)(Ctx&, Request&, Response&)) const {
        return [c = ctx, h](Request& req, Response& res) { h(*c, req, res); };
    }
    SignedHandler operator()(void (*h)(Ctx&, Request&, Response&, const Caller&)) const {
        return [c = ctx, h](Request& req, Response& res, const Caller& caller) { h(*c, req, res, caller); };
    }
};
template <class Ctx>
HandlersOf<Ctx> handlersOf(Ctx& ctx) {
    return {&ctx};
}

class Router {
public:
    // `pattern` is "/api/x/{id}/y"; a GET route also answers HEAD.
    RouteMark handle(std::string_view method, std::string_view pattern, PublicHandler h);
    RouteMark handle(std::string_view method, std::string_view pattern, Access access, SignedHandler h);
    // A route with an access rule whose handler need not know the caller.
    RouteMark handle(std::string_view method, std::string_view pattern, Access access, PublicHandler h);
    // The vendor's web pages may call this path (exactly, or every path
    // beginning with it) across origins: CORS answers for any method.
    void allowCrossOrigin(std::string_view path, PathMatch match);
    // Takes every request no route takes, also known paths with another
    // method. Without one such requests get a plain 404.
    void fallback(PublicHandler h);

    struct Route {
        std::string method;
        std::vector<std::string> segs;  // "{name}" marks a wildcard
        Access access = Access::Public;
        PublicHandler pub;
        SignedHandler signedIn;
        bool refuseForeignPages = false;
        size_t bodyLimit = 0;  // 0: the handler's own
    };

    struct Match {
        const Route* route = nullptr;
        std::map<std::string, std::string> params;
    };
    // The most specific route for method and (clean) path, or none.
    Match match(std::string_view method, std::string_view path) const;
    bool crossOrigin(std::string_view path) const;
    const PublicHandler& fallback() const { return fallback_; }

    // Every route, in the order registered (route-access tables in tests).
    const std::vector<Route>& routes() const { return routes_; }

private:
    friend class RouteMark;
    std::vector<Route> routes_;
    std::vector<std::pair<std::string, PathMatch>> crossOrigin_;
    PublicHandler fallback_;
};

// The whole frame around `router`, as one handler for the listeners. Both
// must outlive the handler. Without a policy nobody is signed in and every
// request counts as inside the home network. Requests naming a host that is
// not this server's are refused first (DNS rebinding).
Handler makeFrame(const Router& router, AccessPolicy* policy);

// ---- helpers every handler uses ----

// Compact JSON and a line feed, Content-Type application/json.
void writeJSONText(Response& res, int status, std::string json);
template <class T>
void writeJSON(Response& res, int status, const T& value) {
    writeJSONText(res, status, encode(value));
}
// {"error": message}
void fail(Response& res, int status, std::string_view message);
// Answers several areas give in the user's words.
inline constexpr std::string_view kBadInput = "Ungültige Angaben";
inline constexpr std::string_view kNotNow = "Gerade nicht möglich";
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
// The Host header names this server: no Host, an IP literal (v6 in
// brackets), "localhost", a ".local" name, a name whose first label is
// `machine` (this computer's host name), or `remoteHost`. A port may follow.
bool allowedHost(std::string_view host, std::string_view machine, std::string_view remoteHost);
// A browser sent this request from a page of another site: an Origin that
// is neither this server's (the request's Host) nor one the vendor's pages
// use, or no Origin and Sec-Fetch-Site "cross-site".
bool fromForeignPage(const Request& req);
// Cleans a URL path like the standard path cleaner, keeping a trailing slash.
std::string cleanPath(std::string_view p);

}  // namespace kvl
