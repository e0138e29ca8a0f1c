/*
 * Routes HTTP requests and applies the fixed checks that come before every route. A Router
 * collects method/pattern routes with per-route options set through RouteMark, and makeFrame wraps
 * a router and an optional AccessPolicy into one Handler. Each request gets security headers, a
 * Host check, CORS for allowed origins on marked paths, the policy's remote gate, and a redirect
 * to its cleaned path before the route is matched. The matched route then gets its foreign-page
 * and body-size checks, and a non-public route also gets sign-in and role checks. Exceptions from
 * any step go through an error boundary that logs them and answers 500.
 */
#include "frame.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/gcc_restrict.h"
#include "core/log.h"

#ifndef KVL_MAIN_DOMAIN
// Overridable at build time. allowedOrigin takes any depth of subdomain below this one, but only
// one level below KVL_PAGES_DOMAIN.
#define KVL_MAIN_DOMAIN "kavolin.app"
#endif
#ifndef KVL_PAGES_DOMAIN
#define KVL_PAGES_DOMAIN "kavolin-app.pages.dev"
#endif

namespace kvl {

namespace {

// Splits on every "/", so empty segments are kept: "/" gives [""], "/a/" gives ["a", ""], and ""
// gives no segments at all, because the loop starts past its end.
std::vector<std::string> splitSegments(std::string_view path) {
    std::vector<std::string> segs;
    size_t i = 1;  // paths begin with "/"
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        segs.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return segs;
}

// Needs at least one character between the braces, so "{}" counts as a literal segment.
bool isWildcard(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

// Negative when a is more specific than b: a literal segment beats a wildcard
// at the first position where they differ in kind.
int compareSpecificity(const Router::Route& a, const Router::Route& b) {
    // Only kinds are compared, never the literal text. For example, "/a/{x}" against "/{y}/b"
    // differs first at index 0, so the first pattern is more specific. match only calls this on
    // routes with equal segment counts.
    for (size_t i = 0; i < std::min(a.segs.size(), b.segs.size()); ++i) {
        bool wa = isWildcard(a.segs[i]), wb = isWildcard(b.segs[i]);
        if (wa != wb) return wa ? 1 : -1;
    }
    return 0;
}

}  // namespace

RouteMark Router::handle(std::string_view method, std::string_view pattern, PublicHandler h) {
    routes_.push_back(Route{std::string(method), splitSegments(pattern), Access::Public, std::move(h), {}});
    // An index rather than a pointer, so the mark stays valid when later handle() calls grow
    // routes_ and reallocate it.
    return RouteMark(*this, routes_.size() - 1);
}

RouteMark Router::handle(std::string_view method, std::string_view pattern, Access access, SignedHandler h) {
    routes_.push_back(Route{std::string(method), splitSegments(pattern), access, {}, std::move(h)});
    return RouteMark(*this, routes_.size() - 1);
}

RouteMark Router::handle(std::string_view method, std::string_view pattern, Access access, PublicHandler h) {
    // The public handler is wrapped as a signed one that ignores the Caller, so the route still
    // goes through the sign-in and role checks for `access`.
    return handle(method, pattern, access,
                  [h = std::move(h)](Request& req, Response& res, const Caller&) { h(req, res); });
}

RouteMark& RouteMark::refuseForeignPages() {
    r_.routes_[index_].refuseForeignPages = true;
    return *this;
}

RouteMark& RouteMark::bodyLimit(size_t bytes) {
    r_.routes_[index_].bodyLimit = bytes;
    return *this;
}

void Router::allowCrossOrigin(std::string_view path, PathMatch match) {
    crossOrigin_.emplace_back(std::string(path), match);
}

void Router::fallback(PublicHandler h) { fallback_ = std::move(h); }

bool Router::crossOrigin(std::string_view path) const {
    return std::any_of(crossOrigin_.begin(), crossOrigin_.end(), [&](const auto& mark) {
        // Exact marks must equal the request path. Prefix marks match by a plain string prefix of
        // it.
        return mark.second == PathMatch::Exact ? path == mark.first : path.starts_with(mark.first);
    });
}

Router::Match Router::match(std::string_view method, std::string_view rawPath) const {
    // Segments are decoded once; each route compares against the decoded form.
    std::vector<std::string> segs = splitSegments(rawPath);
    for (auto& seg : segs) seg = percentDecode(seg, false);
    const Route* best = nullptr;
    for (const auto& r : routes_) {
        // A GET route also answers HEAD, but a route registered for HEAD is never used for GET.
        if (r.method != method && !(r.method == "GET" && method == "HEAD")) continue;
        if (r.segs.size() != segs.size()) continue;
        bool ok = true;
        for (size_t i = 0; i < segs.size() && ok; ++i)
            ok = isWildcard(r.segs[i]) ? !segs[i].empty() : r.segs[i] == segs[i];
        // Among matches of equal specificity and method kind, the route registered first stays
        // best, since a later one must be strictly better to replace it.
        if (!ok) continue;
        // An exact method beats HEAD-via-GET; otherwise the more specific pattern.
        if (!best || compareSpecificity(r, *best) < 0 ||
            (compareSpecificity(r, *best) == 0 && r.method == method && best->method != method))
            best = &r;
    }
    Match m;
    m.route = best;
    if (best)
        for (size_t i = 0; i < segs.size(); ++i)
            if (isWildcard(best->segs[i])) m.params[best->segs[i].substr(1, best->segs[i].size() - 2)] = segs[i];
    return m;
}

// Resolves "." and ".." lexically, and ".." at the root is dropped. For example, "a/./b/../c/"
// becomes "/a/c/" and "/../x" becomes "/x".
std::string cleanPath(std::string_view p) {
    if (p.empty()) return "/";
    KVL_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
    std::string in = p[0] == '/' ? std::string(p) : "/" + std::string(p);
    KVL_GCC12_RESTRICT_FALSE_POSITIVE_END
    std::vector<std::string_view> out;
    std::string_view s = in;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        std::string_view seg = s.substr(i, j - i);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            if (!out.empty()) out.pop_back();
        } else {
            out.push_back(seg);
        }
        i = j + 1;
    }
    std::string r = "/";
    for (size_t k = 0; k < out.size(); ++k) {
        if (k) r += '/';
        r += out[k];
    }
    // A trailing slash (or a final "." / "..") keeps the path a folder.
    bool trailing = in.back() == '/' || in.ends_with("/.") || in.ends_with("/..");
    // "/" itself gets no second slash.
    if (trailing && r != "/") r += '/';
    return r;
}

void setSecurityHeaders(Response& res) {
    auto& h = res.headers();
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-Frame-Options", "DENY");
    h.set("Referrer-Policy", "no-referrer");
    h.set("Content-Security-Policy", "frame-ancestors 'none'; object-src 'none'; base-uri 'self'; form-action 'self'");
    h.set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
}

namespace {

// Only lower-case letters, digits and hyphens, so an upper-case label or an empty label (as in
// "a..domain") fails.
bool isLabel(std::string_view l) {
    if (l.empty()) return false;
    return std::all_of(l.begin(), l.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// `host` is `domain` itself or lies below it by `maxDepth` labels at most (-1 = any).
bool hostUnder(std::string_view host, std::string_view domain, int maxDepth) {
    if (host == domain) return true;
    if (host.size() <= domain.size() + 1 || !host.ends_with(domain) || host[host.size() - domain.size() - 1] != '.')
        return false;
    std::string_view sub = host.substr(0, host.size() - domain.size() - 1);
    int depth = 0;
    size_t i = 0;
    while (i <= sub.size()) {
        size_t j = sub.find('.', i);
        if (j == std::string_view::npos) j = sub.size();
        if (!isLabel(sub.substr(i, j - i))) return false;
        ++depth;
        i = j + 1;
    }
    return maxDepth < 0 || depth <= maxDepth;
}

}  // namespace

bool allowedOrigin(std::string_view origin) {
    std::string_view host;
    if (origin.starts_with("https://")) host = origin.substr(8);
    else if (origin.starts_with("http://")) host = origin.substr(7);
    else return false;
    return hostUnder(host, KVL_MAIN_DOMAIN, -1) || hostUnder(host, KVL_PAGES_DOMAIN, 1);
}

namespace {

// The host of a Host header (or an Origin's authority) without its port;
// brackets stay around an IPv6 literal.
std::string_view withoutPort(std::string_view host) {
    // An unclosed bracket returns the whole text unchanged. "[::1]:8080" gives "[::1]".
    if (host.starts_with("[")) {
        auto close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    auto colon = host.find(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool isIPLiteral(std::string_view host) {
    // 16 bytes fit either an IPv6 or an IPv4 address for inet_pton.
    unsigned char buf[16];
    if (host.starts_with("[") && host.ends_with("]")) {
        std::string v6(host.substr(1, host.size() - 2));
        return inet_pton(AF_INET6, v6.c_str(), buf) == 1;
    }
    std::string v4(host);
    return inet_pton(AF_INET, v4.c_str(), buf) == 1;
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && equalFoldAscii(s.substr(s.size() - suffix.size()), suffix);
}

std::string machineName() {
    char name[256] = {};
    // Passing one byte less than the buffer keeps the zeroed last byte as a terminator. Any
    // failure yields an empty name, which allowedHost then skips.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    std::string_view n = name;
    // Only the first label: "box.lan" gives "box".
    return std::string(n.substr(0, n.find('.')));
}

}  // namespace

bool allowedHost(std::string_view host, std::string_view machine, std::string_view remoteHost) {
    if (host.empty()) return true;  // HTTP/1.0 tools; browsers always send one
    std::string_view h = withoutPort(host);
    if (h.ends_with(".") && !h.starts_with("[")) h.remove_suffix(1);  // "kavolin.local."
    if (h.empty()) return false;
    if (isIPLiteral(h)) return true;
    // The size check needs at least one character before ".local", so ".local" alone is not taken.
    if (equalFoldAscii(h, "localhost") || (h.size() > 6 && endsWithFold(h, ".local"))) return true;
    // Only the first label of the Host is compared, so "box.anything" passes for a machine named
    // "box".
    if (!machine.empty() && equalFoldAscii(h.substr(0, h.find('.')), machine)) return true;
    // An exact, case-insensitive match with the remote host name supplied by the caller; makeFrame
    // first passes an empty one.
    return !remoteHost.empty() && equalFoldAscii(h, remoteHost);
}

bool fromForeignPage(const Request& req) {
    std::string origin = req.header("Origin");
    // Without an Origin, the request counts as foreign only if the browser marks it "cross-site".
    // A missing Sec-Fetch-Site counts as not foreign.
    if (origin.empty()) return equalFoldAscii(req.header("Sec-Fetch-Site"), "cross-site");
    if (allowedOrigin(origin)) return false;
    // Same host (and port) as the request: the server's own page.
    auto scheme = origin.find("://");
    if (scheme == std::string::npos) return true;  // "null" and the like
    std::string_view authority = std::string_view(origin).substr(scheme + 3);
    if (authority.empty() || authority.find('/') != std::string_view::npos) return true;
    return !equalFoldAscii(authority, req.header("Host"));
}

void writeJSONText(Response& res, int status, std::string json) {
    res.setHeader("Content-Type", "application/json");
    // JSON answers end with a newline.
    json += '\n';
    res.send(status, std::move(json));
}

void fail(Response& res, int status, std::string_view message) {
    boost::json::object o;
    // Every error answer has the shape {"error": message}.
    o["error"] = message;
    writeJSON(res, status, boost::json::value(std::move(o)));
}

void notFound(Response& res) {
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.send(404, "404 page not found\n");
}

namespace {

// The location comes from the request target; in the HTML body it must stay text.
std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

void redirect(Request& req, Response& res, const std::string& location, int status) {
    res.setHeader("Location", location);
    // Only GET and HEAD get a small HTML body with a link. Other methods get an empty body with
    // the same Location.
    if (req.method == "GET" || req.method == "HEAD") {
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        std::string label = status == 301 ? "Moved Permanently" : "Found";
        res.send(status, "<a href=\"" + htmlEscape(location) + "\">" + label + "</a>.\n\n");
    } else {
        res.send(status, "");
    }
}

// A clean path as a Location. Browsers read "\" as "/", so "/\host" would
// send them to another host; escaped, it stays a path on this server.
std::string locationPath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '\\') {
            out += "%5C";
        } else {
            out += c;
        }
    }
    return out;
}

std::string rawPathOf(const Request& req) {
    std::string_view t = req.target;
    if (auto q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
    // A target that does not start with "/", such as an absolute URL or "*", falls back to the
    // parsed path, or to "/" when that is empty.
    if (t.empty() || t[0] != '/') return req.path.empty() ? "/" : req.path;
    return std::string(t);
}

}  // namespace

namespace {

std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        // Used when the thrown value is not a std::exception, so the log line always has a text.
        return "unbekannter Fehler";
    }
}

// An exception out of a handler is logged with the request's method and path
// (never its query, which may carry a token) and answered 500 with a plain
// text; the server serves on. An answer already on its way cannot be
// replaced: the connection cuts it off.
Handler withErrorBoundary(Handler inner) {
    return [inner = std::move(inner)](Request& req, Response& res) {
        try {
            inner(req, res);
        } catch (...) {
            logf("Fehler bei {} {}: {}", req.method, req.path, describe(std::current_exception()));
            // Rethrown so the connection ends the half-sent answer.
            if (res.started()) throw;
            // Clears every header set so far, CORS ones included, before the 500 gets the security
            // headers again.
            res.headers() = Headers{};
            setSecurityHeaders(res);
            res.setHeader("Content-Type", "text/plain; charset=utf-8");
            res.send(500, "500 Internal Server Error");
        }
    };
}

}  // namespace

// `router` is captured by reference and must outlive the returned handler. The machine name is
// read once, when the frame is built.
Handler makeFrame(const Router& router, AccessPolicy* policy) {
    return withErrorBoundary([&router, policy, machine = machineName()](Request& req, Response& res) {
        setSecurityHeaders(res);

        // A page of another site that got its name to resolve to this
        // server would otherwise be same-origin with it.
        // The remote address is looked up only for names the cheap rules do not take.
        std::string host = req.header("Host");
        // The policy's remote host is asked for only when the cheap rules reject the name. The
        // answer is 421 with "Connection: close", so the connection is not reused for other names.
        if (!allowedHost(host, machine, {}) && !(policy && allowedHost(host, machine, policy->remoteHost()))) {
            res.setHeader("Content-Type", "text/plain; charset=utf-8");
            res.setHeader("Connection", "close");
            res.send(421, "421 Misdirected Request: unknown host name\n");
            return;
        }

        std::string origin = req.header("Origin");
        if (!origin.empty() && allowedOrigin(origin) && router.crossOrigin(req.path)) {
            auto& h = res.headers();
            h.set("Access-Control-Allow-Origin", origin);
            h.add("Vary", "Origin");
            h.set("Access-Control-Allow-Headers", "authorization, content-type, range");
            h.set("Access-Control-Allow-Methods", "GET, POST, PUT");
            h.set("Access-Control-Expose-Headers", "content-length, content-range, accept-ranges");
            h.set("Access-Control-Max-Age", "600");
            if (req.header("Access-Control-Request-Private-Network") == "true")
                h.set("Access-Control-Allow-Private-Network", "true");
            // A preflight is answered here, before the remote gate and before sign-in, because
            // browsers send it without credentials.
            if (req.method == "OPTIONS") {
                res.send(204, "");
                return;
            }
        }

        // The policy decides whether the request may go on; when it returns false it has already
        // answered.
        if (policy && !policy->remoteGate(req, res)) return;

        std::string raw = rawPathOf(req);
        // CONNECT targets are not paths, so they are never cleaned or redirected.
        if (req.method != "CONNECT") {
            std::string clean = cleanPath(raw);
            if (clean != raw) {
                std::string location = locationPath(clean);
                // The 301 keeps the query, so "/a/../b?x=1" goes to "/b?x=1".
                redirect(req, res, req.rawQuery.empty() ? location : location + "?" + req.rawQuery, 301);
                return;
            }
        }

        auto m = router.match(req.method, raw);
        if (!m.route) {
            // Unmatched paths go to the fallback if one is set, without the foreign-page,
            // body-size or sign-in checks.
            if (router.fallback()) router.fallback()(req, res);
            else notFound(res);
            return;
        }
        req.params = std::move(m.params);
        if (m.route->refuseForeignPages && fromForeignPage(req)) {
            fail(res, 403, "Anfrage von einer fremden Seite abgelehnt");
            return;
        }
        if (m.route->bodyLimit) {
            // The limit is set on the request even when no Content-Length is declared, so later
            // reads of the body can be held to it.
            req.bodyLimit = m.route->bodyLimit;
            std::string declared = req.header("Content-Length");
            uint64_t length = 0;
            auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
            // A missing header passes. A value that does not start with a number, or one above the
            // limit, is answered 413 before the body is read.
            if (!declared.empty() && (ec != std::errc{} || length > m.route->bodyLimit)) {
                fail(res, 413, "Anfrage zu groß");
                return;
            }
        }
        if (m.route->access == Access::Public) {
            m.route->pub(req, res);
            return;
        }
        // Without a policy nobody is signed in, so every non-public route answers 401. The policy
        // dereferences below are therefore reached only when a policy is set.
        SignedIn who = policy ? policy->whoami(req) : SignedIn{};
        if (!who.caller) {
            fail(res, 401, "Bitte anmelden");
            return;
        }
        // Only web users are held to same-origin requests.
        if (who.webUser && !policy->sameOrigin(req)) {
            fail(res, 403, "Anfrage von einer fremden Seite abgelehnt");
            return;
        }
        // Web users without remote access are refused when the policy sees the request as
        // external.
        if (who.webUser && !who.remoteAllowed && policy->isExternal(req)) {
            fail(res, 403, "Für dich ist der Zugriff von unterwegs nicht freigegeben – frag einen Admin");
            return;
        }
        // Admin routes need an admin. Other signed routes take any signed-in caller.
        if (m.route->access == Access::Admin && !who.admin) {
            fail(res, 403, "Nur für Admins");
            return;
        }
        m.route->signedIn(req, res, *who.caller);
    });
}

}  // namespace kvl
