/*
 * Drives the whole request frame through a fixture that is its own AccessPolicy, so each test
 * builds Requests, runs them through makeFrame and reads the captured MemoryResponse. The
 * fixture's store holds one admin, one plain user and one device; whoami maps "u-<id>" session
 * cookies and "Bearer <token>" headers onto them, and the `external` flag answers isExternal.
 * Table-driven cases then cover route specificity, access levels, the remote rule, path-cleaning
 * redirects, the Host filter, foreign-page refusal, body limits, CORS and the JSON helpers. Most
 * answers the frame produces are also checked for the full set of security headers.
 */
#include "frame.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "core/caller.h"
#include "core/log.h"
#include "core/store.h"
#include "http/lenient_body.h"

namespace kvl {
namespace {

// A frame over an in-memory store where "u-<id>" cookies and "d-<id>" bearer
// tokens name users and devices directly.
struct FrameFixture : ::testing::Test, AccessPolicy {
    Store st{""};
    Router router;
    Handler frame;
    // Read by isExternal; a test sets it before calling so that every following request counts as
    // coming from outside the home network.
    bool external = false;

    // A session cookie wins: the device list is only searched when no user matched, so a request
    // with both is treated as the user. webUser is true only for users and remoteAllowed comes
    // from User::Remote, so a device caller always has both false.
    SignedIn whoami(Request& req) override {
        Caller c;
        std::string cookie = req.cookie("kvl_session");
        std::string bearer = req.header("Authorization");
        // Matching entries are copied into the local Caller inside the read callback, so the
        // shared Caller built below does not depend on the store lock.
        st.Read([&](const Data& d) {
            for (auto& u : d.Users)
                if (!cookie.empty() && "u-" + u.ID == cookie) c.user = u;
            if (!c.user)
                for (auto& dv : d.Devices)
                    if (!bearer.empty() && "Bearer " + dv.Token == bearer) c.device = dv;
        });
        // An empty SignedIn has a null caller; on a SignedIn route the frame then answers 401, as
        // the no-credentials case in the routing table expects.
        if (!c.user && !c.device) return {};
        SignedIn who{std::make_shared<Caller>(c), c.user.has_value(), c.admin(), c.user && c.user->Remote};
        return who;
    }
    bool sameOrigin(const Request& req) override {
        return req.header("Origin").empty() || req.header("Origin") == "http://" + req.header("Host");
    }
    bool isExternal(const Request&) override { return external; }
    // The fixed remote address; allowedHost accepts it, which ForeignHostIsRefusedOnEveryRoute
    // relies on for its final 200.
    std::string remoteHost() override { return "home.example.net"; }
    // Always lets the request through, so every test reaches the router.
    bool remoteGate(Request&, Response&) override { return true; }

    void SetUp() override {
        st.Do([](Data& d) {
            User admin;
            admin.ID = "a1";
            admin.Name = "anna";
            admin.Admin = true;
            User plain;
            plain.ID = "u1";
            plain.Name = "ben";
            d.Users.push_back(admin);
            d.Users.push_back(plain);
            Device dev;
            dev.ID = "d1";
            dev.Name = "Wohnzimmer";
            dev.Token = "tok";
            d.Devices.push_back(dev);
        });
        // Every unrouted request, including a known path with an unregistered method, answers 200
        // "PAGE", which is how the tables recognise the fallback.
        router.fallback([](Request&, Response& res) { res.send(200, "PAGE"); });
        // The marks the areas set for the vendor's web pages.
        router.allowCrossOrigin("/api/info", PathMatch::Exact);
        router.allowCrossOrigin("/api/pair/known", PathMatch::Exact);
        router.allowCrossOrigin("/api/progress", PathMatch::Exact);
        // The exact mark and this prefix mark together cover "/api/progress" and
        // "/api/progress/x", but "/api/progressx" matches neither, as the last Cors case checks.
        router.allowCrossOrigin("/api/progress/", PathMatch::Prefix);
        router.allowCrossOrigin("/api/recordings", PathMatch::Prefix);
        router.handle("GET", "/api/info", [](Request&, Response& res) { res.send(200, "info"); });
        router.handle("POST", "/api/ping", Access::SignedIn,
                      [](Request&, Response& res, const Caller&) { writeJSON(res, 200, boost::json::value{{"ok", true}}); });
        // These three routes share a shape; the literal "file" and "info" segments beat the
        // "{what}" wildcard, so ".../abc/file" reaches the first and ".../abc/other" only the
        // third.
        router.handle("GET", "/api/recordings/{id}/file", Access::SignedIn,
                      [](Request& req, Response& res, const Caller&) { res.send(200, "file " + req.param("id")); });
        router.handle("GET", "/api/recordings/{id}/info", Access::SignedIn,
                      [](Request& req, Response& res, const Caller&) { res.send(200, "info " + req.param("id")); });
        router.handle("GET", "/api/recordings/{id}/{what}", Access::SignedIn,
                      [](Request& req, Response& res, const Caller&) { res.send(200, "any " + req.param("what")); });
        router.handle("GET", "/api/settings", Access::Admin,
                      [](Request&, Response& res, const Caller&) { res.send(200, "settings"); });
        router.handle("POST", "/api/things", Access::SignedIn,
                      [](Request&, Response& res, const Caller& c) { res.send(200, "posted by " + c.name()); });
        // The handler asks for up to 1 MiB itself, yet bodyLimit(16) caps what it gets; it answers
        // the byte count plus " cut" when truncated, and "error" when reading failed.
        router.handle("POST", "/api/open", [](Request& req, Response& res) {
            auto b = req.readBody(1 << 20);
            res.send(200, b ? std::to_string(b->bytes.size()) + (b->truncated ? " cut" : "") : "error");
        }).refuseForeignPages().bodyLimit(16);
        frame = makeFrame(router, this);
    }

    // Headers are appended to what makeRequest set; no Host header is added, and allowedHost
    // accepts a missing Host. The frame runs synchronously on this thread.
    MemoryResponse call(const std::string& method, const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                        const std::string& body = "") {
        Request req = makeRequest(method, target, body);
        for (auto& [k, v] : headers) req.headers.add(k, v);
        MemoryResponse res;
        frame(req, res);
        return res;
    }
};

void expectSecurityHeaders(const Response& r) {
    // headers() is only reachable through a non-const Response, so the checker casts away const to
    // read them.
    auto& h = const_cast<Response&>(r).headers();
    EXPECT_EQ(h.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(h.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(h.get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(h.get("Content-Security-Policy"),
              "frame-ancestors 'none'; object-src 'none'; base-uri 'self'; form-action 'self'");
    EXPECT_EQ(h.get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
}

TEST_F(FrameFixture, RoutesMethodsAndSpecificity) {
    struct Case {
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;
    };
    std::vector<std::pair<std::string, std::string>> dev = {{"Authorization", "Bearer tok"}};
    // Notes on the table: a HEAD on a GET route still yields the body in MemoryResponse; "a%20b"
    // arrives decoded as param "a b"; the device passes SignedIn but gets 403 on the Admin route,
    // as does the plain user; the same foreign Origin refuses a user cookie but not a device
    // token.
    std::vector<Case> cases = {
        {"GET", "/api/recordings/abc/file", dev, 200, "file abc"},
        {"HEAD", "/api/recordings/abc/info", dev, 200, "info abc"},
        {"GET", "/api/recordings/abc/other", dev, 200, "any other"},
        {"GET", "/api/recordings/a%20b/file", dev, 200, "file a b"},
        {"POST", "/api/info", {}, 200, "PAGE"},             // no route for the method: the page
        {"DELETE", "/api/recordings/abc/file", dev, 200, "PAGE"},
        {"GET", "/api/unknown", {}, 200, "PAGE"},
        {"GET", "/api/recordings/abc/file", {}, 401, "{\"error\":\"Bitte anmelden\"}\n"},
        {"GET", "/api/settings", dev, 403, "{\"error\":\"Nur für Admins\"}\n"},
        {"GET", "/api/settings", {{"Cookie", "kvl_session=u-u1"}}, 403, "{\"error\":\"Nur für Admins\"}\n"},
        {"GET", "/api/settings", {{"Cookie", "kvl_session=u-a1"}}, 200, "settings"},
        {"POST", "/api/things", {{"Cookie", "kvl_session=u-u1"}, {"Host", "kavolin.local"}, {"Origin", "http://evil"}}, 403,
         "{\"error\":\"Anfrage von einer fremden Seite abgelehnt\"}\n"},
        {"POST", "/api/things", {{"Authorization", "Bearer tok"}, {"Host", "kavolin.local"}, {"Origin", "http://evil"}}, 200,
         "posted by Wohnzimmer"},  // devices are not subject to the same-origin rule
        {"POST", "/api/ping", dev, 200, "{\"ok\":true}\n"},
    };
    // Security headers are expected on every answer here, including 401, 403 and the fallback
    // page.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = call(c.method, c.target, c.headers);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.body, c.body);
        expectSecurityHeaders(r);
    }
}

TEST_F(FrameFixture, AHandlerExceptionIsLoggedAndTheServerServesOn) {
    // Clears earlier log entries so the count below sees only this test's two errors.
    resetLogForTest();
    // Throwing before anything was sent turns into a plain-text 500 from the frame.
    router.handle("GET", "/api/boom", [](Request&, Response&) -> void { throw std::runtime_error("kaputt"); });
    // Here the answer has already begun, so the frame lets the exception leave the handler call,
    // which EXPECT_THROW below requires.
    router.handle("GET", "/api/late", [](Request&, Response& res) -> void {
        res.beginStream(200, std::nullopt);
        throw 7;
    });
    // The query carries a token; the logged message uses the path only.
    auto r = call("GET", "/api/boom?token=geheim");
    EXPECT_EQ(r.status(), 500);
    EXPECT_EQ(r.body, "500 Internal Server Error");
    EXPECT_EQ(r.headers().get("Content-Type"), "text/plain; charset=utf-8");
    expectSecurityHeaders(r);
    // An answer already on its way is left to the connection to cut off.
    EXPECT_THROW(call("GET", "/api/late"), int);
    auto logs = logEntries();
    // logEntries lists newest first: index 0 is the second call ("/api/late"), index 1 the first.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1].Msg, "Fehler bei GET /api/boom: kaputt");  // no query: it may carry a token
    EXPECT_EQ(logs[0].Msg, "Fehler bei GET /api/late: unbekannter Fehler");
    // After both failures the same frame still answers normally.
    EXPECT_EQ(call("GET", "/api/info").body, "info");
}

// User u1 has Remote unset, so from outside the signed-in route is refused with 403, while the
// device token on the same route still gets 200.
TEST_F(FrameFixture, UserFromOutsideWithoutRemoteIsRefused) {
    external = true;
    auto r = call("GET", "/api/recordings/x/file", {{"Cookie", "kvl_session=u-u1"}});
    EXPECT_EQ(r.status(), 403);
    EXPECT_EQ(r.body, "{\"error\":\"Für dich ist der Zugriff von unterwegs nicht freigegeben – frag einen Admin\"}\n");
    EXPECT_EQ(call("GET", "/api/recordings/x/file", {{"Authorization", "Bearer tok"}}).status(), 200);
}

TEST_F(FrameFixture, UncleanPathsRedirectToTheCleanForm) {
    struct Case {
        std::string target, location;
    };
    // The Location keeps the query and the trailing slash; a backslash is written as %5C so the
    // Location can never begin with "/\".
    for (const auto& c : std::vector<Case>{{"//api//info", "/api/info"},
                                           {"/api/./info?x=1", "/api/info?x=1"},
                                           {"/a/../b/", "/b/"},
                                           {"/api/recordings/x/..", "/api/recordings/"},
                                           // "/\host" would take a browser to another host.
                                           {"/\\evil.example/.", "/%5Cevil.example/"},
                                           {"//\\evil.example//x?a", "/%5Cevil.example/x?a"}}) {
        auto r = call("GET", c.target);
        EXPECT_EQ(r.status(), 301) << c.target;
        EXPECT_EQ(r.headers().get("Location"), c.location);
        expectSecurityHeaders(r);
    }
    // The path stands in the HTML body as text, never as markup.
    auto r = call("GET", "//%22%3E%3Cscript%3E'&/x?a=<b>");
    EXPECT_EQ(r.status(), 301);
    EXPECT_EQ(r.body, "<a href=\"/%22%3E%3Cscript%3E&#39;&amp;/x?a=&lt;b&gt;\">Moved Permanently</a>.\n\n");
}

TEST(FrameHelpers, AllowedHost) {
    struct Case {
        std::string host;
        bool ok;
    };
    // Matching ignores case and a trailing dot, and a port may follow; "wohnzimmer" matches as
    // first label of "wohnzimmer.fritz.box" but not "wohnzimmer-x"; a bare "local" or ".local", an
    // unclosed bracket and a dotted IP followed by further labels are refused.
    std::vector<Case> cases = {
        {"", true},
        {"192.168.1.20", true},
        {"192.168.1.20:8790", true},
        {"[fe80::1]:8790", true},
        {"[::1]", true},
        {"localhost:8790", true},
        {"LOCALHOST", true},
        {"kavolin.local", true},
        {"Kavolin.Local.:80", true},
        {"wohnzimmer", true},          // the machine's own name
        {"wohnzimmer.fritz.box", true},
        {"home.example.net:8443", true},  // the remote address
        {"HOME.example.NET", true},
        {"evil.example.com", false},
        {"rebind.attacker.net:8790", false},
        {"local", false},
        {".local", false},
        {"192.168.1.20.evil.com", false},
        {"[fe80::1", false},
        {"wohnzimmer-x", false},
        {"example.net", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allowedHost(c.host, "wohnzimmer", "home.example.net"), c.ok) << c.host;
    // With neither a machine name nor a remote host configured, an ordinary name is refused.
    EXPECT_FALSE(allowedHost("anything", "", ""));
}

TEST_F(FrameFixture, ForeignHostIsRefusedOnEveryRoute) {
    // GET on "/" and on the POST-only "/api/open" also gets 421 instead of the fallback page, so
    // the Host check runs before routing, and it closes the connection.
    for (std::string target : {"/api/info", "/", "/api/open", "/api/things"}) {
        auto r = call("GET", target, {{"Host", "evil.example.com"}});
        EXPECT_EQ(r.status(), 421) << target;
        EXPECT_EQ(r.body, "421 Misdirected Request: unknown host name\n");
        EXPECT_EQ(r.headers().get("Connection"), "close");
    }
    EXPECT_EQ(call("GET", "/api/info", {{"Host", "home.example.net"}}).status(), 200);
}

TEST_F(FrameFixture, MarkedRoutesRefuseForeignPages) {
    using H = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string name;
        H headers;
        int status;
    };
    // No Origin and no Sec-Fetch-Site (a native app) passes, as does the vendor's Origin even with
    // "cross-site"; an Origin on another port of the same host, the literal "null" Origin, or
    // "cross-site" without Origin is refused; a foreign Host is stopped earlier with 421.
    std::vector<Case> cases = {
        {"native app", {{"Host", "192.168.1.20:8790"}}, 200},
        {"own page", {{"Host", "kavolin.local:8790"}, {"Origin", "http://kavolin.local:8790"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        {"vendor's page", {{"Host", "192.168.1.20"}, {"Origin", "https://kavolin.app"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
        {"same-site without Origin", {{"Host", "kavolin.local"}, {"Sec-Fetch-Site", "same-site"}}, 200},
        {"foreign Origin", {{"Host", "kavolin.local"}, {"Origin", "http://evil.example.com"}}, 403},
        {"text/plain form", {{"Host", "kavolin.local"}, {"Origin", "https://evil.example.com"}, {"Content-Type", "text/plain"}}, 403},
        {"other port of the same host", {{"Host", "kavolin.local:8790"}, {"Origin", "http://kavolin.local:9999"}}, 403},
        {"null Origin", {{"Host", "kavolin.local"}, {"Origin", "null"}}, 403},
        {"cross-site without Origin", {{"Host", "kavolin.local"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
        {"foreign Host", {{"Host", "rebind.example.com"}}, 421},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("POST", "/api/open", c.headers, "{}");
        EXPECT_EQ(r.status(), c.status);
        if (c.status == 403) {
            EXPECT_EQ(r.body, "{\"error\":\"Anfrage von einer fremden Seite abgelehnt\"}\n");
        }
    }
    // GET on an unmarked route stays open to every page.
    EXPECT_EQ(call("GET", "/api/info", {{"Origin", "http://evil.example.com"}}).status(), 200);
}

TEST_F(FrameFixture, RouteBodyLimit) {
    // Exactly 16 bytes pass the limit; 17 bytes with a known length are refused with 413 before
    // the handler reads.
    EXPECT_EQ(call("POST", "/api/open", {}, std::string(16, 'x')).body, "16");
    auto announced = call("POST", "/api/open", {}, std::string(17, 'x'));
    EXPECT_EQ(announced.status(), 413);
    // Without a length (chunked) the reader stops at the limit.
    Request req = makeRequest("POST", "/api/open");
    // StringBody gives no length, so the limit cannot refuse up front; the handler reads 16 of the
    // 100 bytes and reports the cut.
    req.body = std::make_shared<StringBody>(std::string(100, 'x'));
    MemoryResponse res;
    frame(req, res);
    EXPECT_EQ(res.body, "16 cut");
}

TEST_F(FrameFixture, Cors) {
    struct Case {
        std::string method, origin, path;
        bool cors;
        int status;
    };
    // A preflight gets 204 only when both the path is marked and the origin allowed; otherwise
    // OPTIONS falls to the fallback and gets 200 without CORS headers. The origin must match in
    // lowercase, without port, over http or https, without underscores in labels; the pages.dev
    // name allows one subdomain level, the other several.
    std::vector<Case> cases = {
        {"OPTIONS", "https://kavolin.app", "/api/recordings/abc/hls.m3u8", true, 204},
        {"OPTIONS", "https://a.b.kavolin.app", "/api/progress/x", true, 204},
        {"OPTIONS", "https://x.kavolin-app.pages.dev", "/api/info", true, 204},
        {"OPTIONS", "http://kavolin-app.pages.dev", "/api/pair/known", true, 204},
        {"GET", "https://kavolin.app", "/api/info", true, 200},
        {"OPTIONS", "https://a.b.kavolin-app.pages.dev", "/api/info", false, 200},  // one level only
        {"OPTIONS", "https://kavolin.app:8443", "/api/info", false, 200},
        {"OPTIONS", "https://Kavolin.app", "/api/info", false, 200},
        {"OPTIONS", "https://evilkavolin.app", "/api/info", false, 200},
        {"OPTIONS", "https://kavolin.app.evil.com", "/api/info", false, 200},
        {"OPTIONS", "ftp://kavolin.app", "/api/info", false, 200},
        {"OPTIONS", "https://a_b.kavolin.app", "/api/info", false, 200},
        {"GET", "https://kavolin.app", "/api/status", false, 200},
        {"OPTIONS", "https://kavolin.app", "/api/progressx", false, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin + c.path);
        auto r = call(c.method, c.path, {{"Origin", c.origin}, {"Access-Control-Request-Private-Network", "true"}});
        EXPECT_EQ(r.status(), c.status);
        // The allowed origin is echoed exactly, and Private-Network is granted only with it.
        EXPECT_EQ(r.headers().get("Access-Control-Allow-Origin"), c.cors ? c.origin : "");
        EXPECT_EQ(r.headers().get("Access-Control-Allow-Private-Network"), c.cors ? "true" : "");
        if (c.cors) {
            EXPECT_EQ(r.headers().get("Vary"), "Origin");
            EXPECT_EQ(r.headers().get("Access-Control-Allow-Methods"), "GET, POST, PUT");
            EXPECT_EQ(r.headers().get("Access-Control-Max-Age"), "600");
        }
        expectSecurityHeaders(r);
    }
}

TEST(FrameHelpers, WriteJSONEscapesAndFail) {
    MemoryResponse r;
    fail(r, 400, "a<b>&c");
    EXPECT_EQ(r.status(), 400);
    EXPECT_EQ(r.body, "{\"error\":\"a\\u003cb\\u003e\\u0026c\"}\n");
}

struct Body {
    std::string Name;
    int64_t Count = 0;
};
}  // namespace
// An explicit specialization must be declared in the namespace of the template, so it is placed in
// kvl outside the anonymous namespace.
template <> struct Fields<Body> {
    static constexpr auto list = std::make_tuple(field("name", &Body::Name), field("count", &Body::Count));
};
namespace {

TEST(FrameHelpers, ReadJSON) {
    struct Case {
        std::string body;
        bool ok;
        std::string name;
        int64_t count;
    };
    // Key names match without case and unknown keys are ignored; only the first JSON value counts;
    // a mismatched field fails but the other fields stay filled; an oversized body fails before
    // decoding. Depth: 33 nested arrays fail, 32 inside the object (33 levels) fail, 31 inside it
    // (32 levels) decode.
    std::vector<Case> cases = {
        {R"({"NAME":"x","Count":3,"other":1})", true, "x", 3},
        {R"({"name":"x"} {"name":"y"})", true, "x", 0},  // the first value counts
        {R"({"name":"x","count":"3"})", false, "x", 0},  // mismatch, the rest is read
        {R"({"name":)", false, "", 0},
        {"{\"name\":\"" + std::string(1 << 20, 'a') + "\"}", false, "", 0},  // over 1 MiB
        {std::string(33, '[') + std::string(33, ']'), false, "", 0},      // nested too deep
        {R"({"name":"x","count":1,"deep":)" + std::string(32, '[') + std::string(32, ']') + "}", false, "", 0},
        {R"({"name":"x","count":1,"deep":)" + std::string(31, '[') + std::string(31, ']') + "}", true, "x", 1},
    };
    for (const auto& c : cases) {
        Request req = makeRequest("POST", "/x", c.body);
        Body b;
        auto r = readJSON(req, b);
        EXPECT_EQ(r.has_value(), c.ok) << c.body.substr(0, 40);
        EXPECT_EQ(b.Name, c.name);
        EXPECT_EQ(b.Count, c.count);
    }
}

// A connection that breaks off in the middle of the body.
class CutBody : public BodySource {
public:
    // The first read returns an incomplete object; every later read fails as a reset connection,
    // so the body can never be read to its end.
    std::expected<size_t, std::string> read(char* buf, size_t n) override {
        if (sent_) return std::unexpected("connection reset");
        sent_ = true;
        std::string part = R"({"name":"x")";
        n = std::min(n, part.size());
        std::copy_n(part.data(), n, buf);
        return n;
    }

private:
    bool sent_ = false;
};

TEST(FrameHelpers, ReadJSONLenient) {
    struct Case {
        std::string body;
        std::string name;
        int64_t count;
    };
    // Each case returns true and sends nothing: a mismatch keeps what decoded, while broken, empty
    // or over-1 MiB bodies leave the target as if the body were empty.
    std::vector<Case> cases = {
        {R"({"name":"x","count":3})", "x", 3},
        {R"({"name":"x","count":"3"})", "x", 0},  // what decodes stays
        {R"({"name":)", "", 0},
        {"", "", 0},
        {"{\"name\":\"" + std::string(1 << 20, 'a') + "\"}", "", 0},  // over 1 MiB: as if empty
    };
    for (const auto& c : cases) {
        Request req = makeRequest("POST", "/x", c.body);
        MemoryResponse res;
        Body b;
        EXPECT_TRUE(readJSONLenient(req, res, b)) << c.body.substr(0, 40);
        EXPECT_FALSE(res.started());
        EXPECT_EQ(b.Name, c.name);
        EXPECT_EQ(b.Count, c.count);
    }

    // A body that never arrived whole changes nothing: the handler stops.
    Request req = makeRequest("POST", "/x");
    req.body = std::make_shared<CutBody>();
    MemoryResponse res;
    Body b;
    // Only a failed read stops the handler: a 400 with kBadInput is written and the target stays
    // untouched, although the first chunk held a name.
    EXPECT_FALSE(readJSONLenient(req, res, b));
    EXPECT_EQ(res.status(), 400);
    EXPECT_EQ(res.body, "{\"error\":\"Ungültige Angaben\"}\n");
    EXPECT_EQ(b.Name, "");
}

TEST(FrameHelpers, CleanPath) {
    // An empty path becomes "/", and ".." never climbs above the root.
    EXPECT_EQ(cleanPath(""), "/");
    EXPECT_EQ(cleanPath("/"), "/");
    EXPECT_EQ(cleanPath("/a//b"), "/a/b");
    EXPECT_EQ(cleanPath("/a/./b/../c/"), "/a/c/");
    EXPECT_EQ(cleanPath("/../.."), "/");
}

}  // namespace
}  // namespace kvl
