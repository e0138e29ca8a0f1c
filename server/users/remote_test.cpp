/*
 * Tests the remote-access rules with table-driven cases: private address ranges, client address
 * selection from forwarding headers, the outside decision, HTTPS detection, app and home-only path
 * detection, and the same-origin check. GateTest then runs remoteGate against the fixture's store.
 * Through the full request frame it checks refusal bodies, the notice page, security headers and
 * GET /api/reach.
 */
#include "users/remote.h"

#include <gtest/gtest.h>

#include "test_fixture.h"

namespace kvl {
namespace {

using test::HeaderList;

// Builds a request from the given peer text with an empty body, adds each header in order and sets
// the TLS flag.
Request req(std::string method, std::string target, std::string peer, const HeaderList& headers = {}, bool tls = false) {
    Request r = makeRequest(std::move(method), std::move(target), {}, std::move(peer));
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    r.tls = tls;
    return r;
}

TEST(Remote, PrivateAddresses) {
    struct Case {
        const char* ip;
        bool priv;
    } cases[] = {
        {"127.0.0.1", true},       {"127.200.1.1", true},     {"10.1.2.3", true},
        {"172.16.0.1", true},      {"172.31.255.255", true},  {"172.32.0.1", false},
        {"172.15.0.1", false},     {"192.168.1.20", true},    {"192.169.0.1", false},
        {"169.254.10.1", true},    {"100.64.0.1", true},      {"100.100.1.1", true},
        {"100.127.255.255", true}, {"100.128.0.1", false},    {"100.63.255.255", false},
        {"0.0.0.0", true},         {"8.8.8.8", false},        {"203.0.113.9", false},
        {"::1", true},             {"::", true},              {"fc00::1", true},
        {"fd12:3456::1", true},    {"fe80::1", true},         {"febf::1", true},
        {"fec0::1", false},        {"2001:db8::1", false},    {"::ffff:192.168.1.1", true},
        {"::ffff:100.64.1.1", true}, {"::ffff:8.8.8.8", false}, {" 8.8.8.8 ", false},
        {"", true},                {"kavolin.local", true},   {"1.2.3", true},
        {"[::1]", true},           {"2001:db8::1%eth0", true},
    };
    // Each masked range is probed just inside and just outside its ends: 172.15/16/31/32,
    // 100.63/64/127/128 and fe80/febf/fec0. Texts that are no plain address are also covered; all
    // of those are expected to count as private.
    for (const auto& c : cases) EXPECT_EQ(isPrivateIP(c.ip), c.priv) << c.ip;
}

TEST(Remote, ClientAddressBelievesForwardingOnlyFromTheHomeNetwork) {
    struct Case {
        const char* peer;
        HeaderList headers;
        const char* want;
    } cases[] = {
        {"192.168.1.20:5000", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.5"}}, "10.0.0.5"},
        {"203.0.113.9:5000", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.5"}}, "203.0.113.9"},
        {"192.168.1.20:5000", {{"X-Forwarded-For", " 198.51.100.4 "}}, "198.51.100.4"},
        {"192.168.1.20:5000", {{"X-Real-IP", " 198.51.100.4 "}}, "198.51.100.4"},
        {"192.168.1.20:5000", {{"X-Forwarded-For", "198.51.100.4"}, {"X-Real-IP", "10.9.9.9"}}, "198.51.100.4"},
        {"203.0.113.9:5000", {{"X-Real-IP", "10.0.0.1"}}, "203.0.113.9"},
        {"[::1]:5000", {{"X-Real-IP", "198.51.100.4"}}, "198.51.100.4"},
        {"192.168.1.20:5000", {}, "192.168.1.20"},
        {"[2001:db8::7]:443", {}, "2001:db8::7"},
        // Only an address is believed: anything else would key the lockout table.
        {"192.168.1.20:5000", {{"X-Forwarded-For", std::string(60000, 'a')}}, "192.168.1.20"},
        {"192.168.1.20:5000", {{"X-Forwarded-For", "1.2.3.4, unknown"}}, "192.168.1.20"},
        {"192.168.1.20:5000", {{"X-Real-IP", "203.0.113.7:80"}}, "192.168.1.20"},
        {"192.168.1.20:5000", {{"X-Real-IP", "2001:db8::9"}}, "2001:db8::9"},
    };
    // The expected values show the peer without its port and without IPv6 brackets. A
    // 60000-character header, a list ending in "unknown" and an address with a port all fall back
    // to the peer, since only a bare last address is accepted.
    for (const auto& c : cases) {
        Request r = req("GET", "/", c.peer, c.headers);
        EXPECT_EQ(realIP(r), c.want) << c.peer;
    }
}

TEST(Remote, FromOutside) {
    struct Case {
        const char* peer;
        const char* remoteURL;
        const char* host;
        bool external;
    } cases[] = {
        {"192.168.1.20:5000", "", "192.168.1.2:8790", false},
        {"203.0.113.9:5000", "", "example.org", true},
        {"100.100.1.1:5000", "", "x", false},
        {"100.128.0.1:5000", "", "x", true},
        {"192.168.1.20:5000", "https://home.example.net:8443", "HOME.EXAMPLE.NET:8443", true},
        {"192.168.1.20:5000", "https://home.example.net:8443", "home.example.net", true},
        {"192.168.1.20:5000", "https://home.example.net:8443", "kavolin.local", false},
        {"192.168.1.20:5000", "home.example.net", "home.example.net", false},  // no host in that URL
        {"192.168.1.20:5000", "https://[::1", "x", false},                      // does not parse
        {"192.168.1.20:5000", "https://[2001:db8::5]:8443", "[2001:db8::5]:8443", true},
    };
    for (const auto& c : cases) {
        Settings s;
        s.RemoteURL = c.remoteURL;
        Request r = req("GET", "/", c.peer, {{"Host", c.host}});
        EXPECT_EQ(isExternal(s, r), c.external) << c.peer << " " << c.remoteURL << " " << c.host;
    }
}

TEST(Remote, HTTPSFromTLSOrAProxyInTheHomeNetworkOnly) {
    struct Case {
        const char* peer;
        bool tls;
        HeaderList headers;
        bool https;
    } cases[] = {
        {"203.0.113.9:5000", true, {}, true},
        {"192.168.1.20:5000", false, {}, false},
        {"192.168.1.20:5000", false, {{"X-Forwarded-Proto", "HTTPS"}}, true},
        {"192.168.1.20:5000", false, {{"X-Forwarded-Ssl", "On"}}, true},
        {"192.168.1.20:5000", false, {{"X-Forwarded-Proto", "http"}}, false},
        // A client outside claiming TLS by a header over plain HTTP.
        {"203.0.113.9:5000", false, {{"X-Forwarded-Proto", "https"}}, false},
        {"203.0.113.9:5000", false, {{"X-Forwarded-Ssl", "on"}}, false},
    };
    for (const auto& c : cases) {
        Request r = req("GET", "/", c.peer, c.headers, c.tls);
        // A private peer's forwarding headers are believed in any letter case and a public peer's
        // never. A TLS connection counts whatever the peer is.
        EXPECT_EQ(isHTTPS(r), c.https) << c.peer;
    }
}

TEST(Remote, AppRequestsAndHomeOnlyPaths) {
    struct Case {
        const char* method;
        const char* target;
        HeaderList headers;
        bool app;
        bool blocked;
    } cases[] = {
        {"GET", "/api/info", {}, true, false},
        {"GET", "/api/recordings", {{"Authorization", "Bearer x"}}, true, false},
        {"GET", "/api/recordings", {{"Authorization", "Bearer "}}, true, false},
        {"GET", "/api/recordings", {{"Authorization", "Bearer"}}, false, false},
        {"GET", "/api/recordings", {{"Authorization", "Basic abc"}}, false, false},
        {"GET", "/api/recordings?token=abc", {}, true, false},
        {"GET", "/api/recordings?token=", {}, false, false},
        {"GET", "/api/pair-requests", {}, false, true},
        {"POST", "/api/pair/sibling", {}, false, true},
        {"POST", "/api/pair/known", {}, false, true},  // it hands out tokens
        {"GET", "/api/backups", {}, false, true},
        {"POST", "/api/account/release", {}, false, true},
        {"GET", "/api/setup/state", {}, false, true},
        {"GET", "/api/login-users/abc/photo", {}, false, true},
        {"GET", "/api/settings", {}, false, true},
        {"GET", "/api/settings/x", {}, false, false},
        {"GET", "/api/users", {}, false, true},
        {"PATCH", "/api/users/abc", {}, false, true},
        {"GET", "/api/users/abc/photo", {}, false, false},
        {"DELETE", "/api/devices/x", {}, false, true},
        {"GET", "/api/devices/x", {}, false, false},
        {"GET", "/api/devices", {}, false, false},
        {"POST", "/api/restart", {}, false, true},
        {"GET", "/api/status", {}, false, false},
    };
    // Every case uses a public peer, though neither function looks at the peer. "Bearer " with
    // nothing after it counts as an app request, while "Bearer" without the space and an empty
    // token query do not.
    for (const auto& c : cases) {
        Request r = req(c.method, c.target, "203.0.113.9:1", c.headers);
        // The app and blocked answers are independent: /api/pair/known is blocked even though a
        // real app could call it.
        EXPECT_EQ(appRequest(r), c.app) << c.method << " " << c.target;
        EXPECT_EQ(blockedRemotely(r), c.blocked) << c.method << " " << c.target;
    }
}

TEST(Remote, SameOrigin) {
    struct Case {
        const char* method;
        HeaderList headers;
        bool pass;
    } cases[] = {
        {"GET", {{"Origin", "https://evil.example"}}, true},
        {"HEAD", {{"Origin", "https://evil.example"}}, true},
        {"OPTIONS", {{"Origin", "https://evil.example"}}, true},
        {"POST", {{"Origin", "http://kavolin.local:8790"}}, true},
        {"POST", {{"Origin", "http://KAVOLIN.local:8790"}}, true},
        {"POST", {{"Origin", "http://kavolin.local"}}, false},
        {"POST", {{"Origin", "https://evil.example"}}, false},
        {"POST", {{"Origin", "null"}, {"Referer", "http://kavolin.local:8790/#/users"}}, true},
        {"POST", {{"Origin", "null"}, {"Referer", "http://evil.example/"}}, false},
        {"POST", {{"Referer", "http://kavolin.local:8790/x"}}, true},
        {"POST", {{"Origin", "http://[bad"}}, false},
        {"POST", {}, true},
        {"POST", {{"Sec-Fetch-Site", "same-origin"}}, true},
        {"POST", {{"Sec-Fetch-Site", ""}}, true},
        {"POST", {{"Sec-Fetch-Site", "cross-site"}}, false},
        {"DELETE", {{"Sec-Fetch-Site", "same-site"}}, false},
    };
    for (const auto& c : cases) {
        // Every case uses the same path and a private peer, because sameOrigin looks only at
        // method and headers.
        Request r = req(c.method, "/api/users", "192.168.1.20:1", c.headers);
        // Host is set after the case headers, to the same host and port each time, so every Origin
        // or Referer is judged against it.
        r.headers.set("Host", "kavolin.local:8790");
        // The message names the case by its index in the table.
        EXPECT_EQ(sameOrigin(r), c.pass) << c.method << " case " << (&c - cases);
    }
}

// Reuses the users fixture, which provides the store st, the request helpers request, call, run
// and asAdmin, addDevice and the portTests double used below.
class GateTest : public test::UsersTest {};

TEST_F(GateTest, OutsideRequests) {
    struct Case {
        const char* method;
        const char* target;
        bool remoteOn;
        bool tls;
        HeaderList headers;
        bool pass;
        // Empty for passing cases.
        const char* error;  // "" = no JSON error; "page" = the notice page
    } cases[] = {
        {"GET", "/api/recordings", false, true, {{"Authorization", "Bearer t"}}, false, "Fernzugriff ist ausgeschaltet"},
        {"GET", "/api/recordings", true, false, {{"Authorization", "Bearer t"}}, false,
         "Von unterwegs nur über HTTPS erreichbar"},
        {"GET", "/api/recordings", true, false, {{"Authorization", "Bearer t"}, {"X-Forwarded-Proto", "https"}}, false,
         "Von unterwegs nur über HTTPS erreichbar"},
        {"GET", "/", true, true, {}, false, "page"},
        {"GET", "/app.js", true, true, {}, false, "page"},
        {"GET", "/api/status", true, true, {}, false, "Nur im Heimnetz möglich"},
        {"GET", "/api/info", true, true, {}, true, ""},
        {"GET", "/api/recordings", true, true, {{"Authorization", "Bearer t"}}, true, ""},
        {"GET", "/api/recordings?token=t", true, true, {}, true, ""},
        {"DELETE", "/api/devices/x", true, true, {{"Authorization", "Bearer t"}}, false, "Nur im Heimnetz möglich"},
        {"GET", "/api/users/abc/photo", true, true, {{"Authorization", "Bearer t"}}, true, ""},
        {"GET", "/api/users", true, true, {{"Authorization", "Bearer t"}}, false, "Nur im Heimnetz möglich"},
        {"GET", "/api/login-users", true, true, {{"Authorization", "Bearer t"}}, false, "Nur im Heimnetz möglich"},
        {"POST", "/api/pair/known", true, true, {{"Authorization", "Bearer t"}}, false, "Nur im Heimnetz möglich"},
    };
    // Each case rewrites RemoteOn before calling the gate, so no case depends on an earlier one.
    // The third case shows that X-Forwarded-Proto from the outside peer is not taken as HTTPS.
    for (const auto& c : cases) {
        st.Do([&](Data& d) { d.Settings.RemoteOn = c.remoteOn; });
        // kOutsidePeer makes every request external, so the whole gate runs.
        Request r = request(c.method, c.target, {}, c.headers, test::kOutsidePeer);
        r.tls = c.tls;
        MemoryResponse res;
        bool passed = remoteGate(st, r, res);
        std::string where = std::string(c.method) + " " + c.target;
        EXPECT_EQ(passed, c.pass) << where;
        if (c.pass) {
            // A passing gate starts no response and adds only the HSTS header.
            EXPECT_FALSE(res.started()) << where;
            EXPECT_EQ(res.headers().get("Strict-Transport-Security"), "max-age=31536000") << where;
            continue;
        }
        EXPECT_EQ(res.status(), 403) << where;
        // Refusals never carry HSTS, whatever step refused them.
        EXPECT_FALSE(res.headers().has("Strict-Transport-Security")) << where;
        if (std::string_view(c.error) == "page") {
            EXPECT_EQ(res.headers().get("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(res.body, kNoticePage);
        } else {
            // The JSON shape that fail writes for a refusal, with a trailing newline.
            EXPECT_EQ(res.body, std::string("{\"error\":\"") + c.error + "\"}\n") << where;
        }
    }
}

TEST_F(GateTest, InsideRequestsPassUnchanged) {
    // A home-network request to a home-only path passes the gate untouched and gets no HSTS.
    Request r = request("GET", "/api/settings", {}, {}, test::kLanPeer);
    MemoryResponse res;
    EXPECT_TRUE(remoteGate(st, r, res));
    EXPECT_FALSE(res.started());
    EXPECT_FALSE(res.headers().has("Strict-Transport-Security"));
}

TEST_F(GateTest, LanRequestByTheRemoteHostNameMustPassTheGate) {
    st.Do([](Data& d) {
        d.Settings.RemoteOn = true;
        d.Settings.RemoteURL = "https://home.example.net:8443";
    });
    // A home-network peer naming the remote host counts as external. Without a token it is refused
    // as a non-app request.
    Request plain = request("GET", "/api/me", {}, {{"Host", "HOME.example.NET:8443"}}, test::kLanPeer);
    MemoryResponse res;
    EXPECT_FALSE(remoteGate(st, plain, res));
    EXPECT_EQ(res.status(), 403);

    std::string token = addDevice("d1");
    // With a device token, and X-Forwarded-Proto believed because the peer is private, the same
    // request passes the whole frame and gets HSTS.
    auto a = call("GET", "/api/me", {}, {{"Host", "HOME.example.NET:8443"}, {"Authorization", "Bearer " + token},
                                         {"X-Forwarded-Proto", "https"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Strict-Transport-Security"), "max-age=31536000");
}

TEST_F(GateTest, NoticePageThroughTheFrameCarriesSecurityHeaders) {
    st.Do([](Data& d) { d.Settings.RemoteOn = true; });
    Request r = request("GET", "/", {}, {}, test::kOutsidePeer);
    r.tls = true;
    // run sends the request through the frame, so headers the frame adds, such as X-Frame-Options,
    // appear even on the gate's refusal.
    auto a = run(r);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, kNoticePage);
    EXPECT_EQ(a.header("X-Frame-Options"), "DENY");
    EXPECT_NE(a.body.find("<html lang=\"de\""), std::string::npos);
    EXPECT_NE(a.body.find("Nur im Heimnetz erreichbar"), std::string::npos);
    EXPECT_NE(a.body.find("#0B0A12"), std::string::npos);
    // The page must load nothing: it may contain no src or href attributes.
    EXPECT_EQ(a.body.find("src="), std::string::npos);
    EXPECT_EQ(a.body.find("href="), std::string::npos);
}

TEST_F(GateTest, DeviceFromOutsideOverTLSIsServedWithHSTS) {
    st.Do([](Data& d) { d.Settings.RemoteOn = true; });
    std::string token = addDevice("d1");
    Request r = request("GET", "/api/me", {}, {{"Authorization", "Bearer " + token}}, test::kOutsidePeer);
    r.tls = true;
    // A device token over TLS from outside reaches /api/me and gets HSTS along with the normal
    // answer.
    auto a = run(r);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Strict-Transport-Security"), "max-age=31536000");
    EXPECT_EQ(a.body, "{\"id\":\"d1\",\"name\":\"Wohnzimmer\",\"profile\":\"Profil d1\",\"type\":\"device\"}\n");
}

TEST_F(GateTest, ReachReportsThePortTest) {
    auto a = asAdmin("GET", "/api/reach");
    // Before any port test the check time is zero and the server is not reachable.
    EXPECT_EQ(a.body, "{\"checked\":\"0001-01-01T00:00:00Z\",\"reachable\":false,\"remoteOn\":false}\n");

    Time when = Time::fromUnix(1700000000).inUTC();
    portTests.state = PortTestState{{"198.51.100.4"}, when};
    a = asAdmin("GET", "/api/reach");
    // A verified address alone is not enough while RemoteOn is off.
    EXPECT_EQ(a.body, "{\"checked\":\"2023-11-14T22:13:20Z\",\"reachable\":false,\"remoteOn\":false}\n");

    st.Do([](Data& d) { d.Settings.RemoteOn = true; });
    a = asAdmin("GET", "/api/reach");
    // Remote on plus one verified address gives reachable.
    EXPECT_EQ(a.body, "{\"checked\":\"2023-11-14T22:13:20Z\",\"reachable\":true,\"remoteOn\":true}\n");

    portTests.state = PortTestState{{}, when};
    a = asAdmin("GET", "/api/reach");
    // With RemoteOn on but the verified list emptied, reachable turns false again.
    EXPECT_EQ(a.body, "{\"checked\":\"2023-11-14T22:13:20Z\",\"reachable\":false,\"remoteOn\":true}\n");
    // Without signing in, the endpoint answers 401.
    EXPECT_EQ(call("GET", "/api/reach").status, 401);
}

}  // namespace
}  // namespace kvl
