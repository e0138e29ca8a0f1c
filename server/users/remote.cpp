/*
 * Decides whether a request comes from outside the home network and gates what such a request may
 * reach. realIP picks the client address, believing forwarding headers only from a private peer.
 * isExternal combines that address with a Host header naming the configured remote host.
 * remoteGate then refuses, in fixed order, on remote access switched off, missing HTTPS, non-app
 * requests and home-only paths, and sets HSTS on what passes. sameOrigin is a separate check for
 * write requests. handleReach reports the remote switch and the last port test as JSON.
 */
#include "users/remote.h"

#include <arpa/inet.h>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cstring>

#include "http/frame.h"

namespace kvl {

namespace {

std::string_view trimWhite(std::string_view s) {
    auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// Takes four bytes in network order and tests prefixes with masks. 172.31 gives 31 & 0xf0 = 16 and
// is private, while 172.32 gives 32. 100.127 gives 127 & 0xc0 = 64, while 100.128 and 100.63 fall
// outside.
bool privateIPv4(const unsigned char* a) {
    return a[0] == 127 ||                               // loopback
           a[0] == 10 ||                                // 10/8
           (a[0] == 172 && (a[1] & 0xf0) == 16) ||      // 172.16/12
           (a[0] == 192 && a[1] == 168) ||              // 192.168/16
           (a[0] == 169 && a[1] == 254) ||              // link-local
           (a[0] == 100 && (a[1] & 0xc0) == 64) ||      // shared address space (CGNAT)
           (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);  // unspecified
}

// The host of a Host header without its port; the whole value when it has none.
std::string_view hostWithoutPort(std::string_view host) {
    // A bracketed IPv6 host loses its brackets and port: "[2001:db8::5]:8443" gives "2001:db8::5".
    // A closing bracket followed by anything but a colon leaves the value unchanged.
    if (startsWith(host, "[")) {
        auto close = host.find(']');
        if (close != std::string_view::npos && (close + 1 == host.size() || host[close + 1] == ':'))
            return host.substr(1, close - 1);
        return host;
    }
    auto colon = host.find(':');
    // Only a single colon is taken as a port separator. An unbracketed IPv6 text has several
    // colons and is returned whole.
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
        return host.substr(0, colon);
    return host;
}

}  // namespace

bool isPrivateIP(std::string_view text) {
    std::string s(trimWhite(text));
    // 16 bytes hold an IPv6 address; the IPv4 parse writes only the first 4.
    unsigned char a[16];
    if (inet_pton(AF_INET, s.c_str(), a) == 1) return privateIPv4(a);
    // Text that is no address counts as private: a host name, "[::1]" with brackets, or an address
    // with a zone suffix.
    if (inet_pton(AF_INET6, s.c_str(), a) != 1) return true;
    static constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped address (::ffff:a.b.c.d) is judged by its embedded four bytes, so it follows
    // the IPv4 ranges above.
    if (std::memcmp(a, kMapped.data(), kMapped.size()) == 0) return privateIPv4(a + 12);
    static constexpr std::array<unsigned char, 16> kZero{};
    bool zeroTo15 = std::memcmp(a, kZero.data(), 15) == 0;
    if (zeroTo15 && (a[15] == 0 || a[15] == 1)) return true;   // :: and ::1
    // The mask keeps the top seven bits, so both fc and fd in the first byte match.
    if ((a[0] & 0xfe) == 0xfc) return true;                    // fc00::/7
    // Matches fe80 through febf. fec0 has 0xc0 in the masked bits and stays public.
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;    // fe80::/10
    return false;
}

namespace {

// The text when it is an IP address (so it can key tables), else "".
std::string asIP(std::string_view text) {
    std::string s(trimWhite(text));
    unsigned char buf[16];
    // No textual IP address is longer than 45 characters, so longer text is rejected without
    // parsing. The trimmed text is returned as written, not converted to a canonical form.
    if (s.size() > 45) return {};
    if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) return s;
    return {};
}

}  // namespace

std::string realIP(const Request& req) {
    // Forwarding headers count only when the direct peer is private. A public peer's headers are
    // ignored entirely.
    if (isPrivateIP(req.peerHost)) {
        if (req.headers.has("X-Forwarded-For")) {
            std::string v = req.header("X-Forwarded-For");
            // Only the last element is taken, the one the nearest proxy appended. Earlier elements
            // come from further away and are never looked at.
            auto comma = v.rfind(',');
            std::string_view last = comma == std::string::npos ? std::string_view(v) : std::string_view(v).substr(comma + 1);
            // When X-Forwarded-For is present but its last element is not an address, the peer is
            // used and X-Real-IP is not consulted.
            if (auto ip = asIP(last); !ip.empty()) return ip;
        } else if (auto ip = asIP(req.header("X-Real-IP")); !ip.empty()) {
            return ip;
        }
    }
    return req.peerHost;
}

std::string remoteHost(std::string_view remoteUrl) {
    // A text without a scheme, such as a bare host name, parses as a relative reference with no
    // host and yields "". Unparsable text also yields "".
    auto url = boost::urls::parse_uri_reference(remoteUrl);
    return url ? std::string(url->host_address()) : std::string();
}

bool isExternal(const Settings& settings, const Request& req) {
    // A public client is external whatever its Host header says.
    if (!isPrivateIP(realIP(req))) return true;
    std::string remote = remoteHost(settings.RemoteURL);
    if (remote.empty()) return false;
    std::string host = req.header("Host");
    // A home-network client using the remote host name, with any port and in any letter case, is
    // also treated as external, so it must pass the same gate.
    return equalFoldAscii(hostWithoutPort(host), remote);
}

bool isExternal(Store& st, const Request& req) {
    // Only RemoteURL is copied inside the Read. The decision itself runs after the read returns.
    Settings s = st.Read([](const Data& d) {
        Settings copy;
        copy.RemoteURL = d.Settings.RemoteURL;
        return copy;
    });
    return isExternal(s, req);
}

bool isHTTPS(const Request& req) {
    if (req.tls) return true;
    // Only a proxy inside the home network may tell us the client used TLS.
    if (!isPrivateIP(req.peerHost)) return false;
    // Values compare ignoring ASCII case, so "HTTPS" and "On" count. The peer check above keeps
    // these headers from a public client from mattering.
    return equalFoldAscii(req.header("X-Forwarded-Proto"), "https") || equalFoldAscii(req.header("X-Forwarded-Ssl"), "on");
}

bool appRequest(const Request& req) {
    if (req.path == "/api/info") return true;
    std::string auth = req.header("Authorization");
    // A bearer header with an empty token still counts. Whether the token is valid is left to
    // later handling.
    if (auth.size() >= 7 && startsWith(auth, "Bearer ")) return true;
    // An empty token value does not count.
    return !req.query("token").empty();
}

bool blockedRemotely(const Request& req) {
    std::string_view p = req.path;
    // Prefixes also match longer names: /api/pair covers /api/pair-requests, and /api/backup
    // covers /api/backups.
    for (std::string_view prefix : {"/api/setup", "/api/pair", "/api/login-users", "/api/update", "/api/backup", "/api/account"})
        if (startsWith(p, prefix)) return true;
    // Exact matches only, so /api/settings/x is not blocked by this list.
    for (std::string_view exact : {"/api/choose-folder", "/api/settings", "/api/remote/test", "/api/restart", "/api/porttest",
                                   "/api/restore", "/api/users"})
        if (p == exact) return true;
    // Everything below a single user stays home-only except its photo.
    if (startsWith(p, "/api/users/") && !endsWith(p, "/photo")) return true;
    if (startsWith(p, "/api/devices/") && req.method == "DELETE") return true;
    return false;
}

bool sameOrigin(const Request& req) {
    // Reading methods pass without further checks.
    if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return true;
    std::string source = req.header("Origin");
    // An absent or "null" Origin falls back to the Referer.
    if (source.empty() || source == "null") source = req.header("Referer");
    if (!source.empty()) {
        auto url = boost::urls::parse_uri_reference(source);
        if (!url) return false;
        // Scheme and path are ignored; host and port must equal the Host header, ignoring ASCII
        // case. An Origin without a port therefore fails against a Host that has one, and
        // unparsable text is refused.
        return equalFoldAscii(url->encoded_host_and_port(), req.header("Host"));
    }
    std::string site = req.header("Sec-Fetch-Site");
    // With neither Origin nor Referer, only an absent, empty or "same-origin" Sec-Fetch-Site
    // passes; "same-site" is refused.
    return site.empty() || site == "same-origin";
}

// A self-contained German page with inline styles and no links or external resources.
const std::string_view kNoticePage =
    "<!DOCTYPE html>\n"
    "<html lang=\"de\" translate=\"no\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"google\" content=\"notranslate\">\n"
    "<title>Kavolin Media Server</title>\n"
    "</head>\n"
    "<body style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#0B0A12;color:#EDEDF5;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,Helvetica,Arial,"
    "sans-serif;font-size:16px;line-height:1.6\">\n"
    "<div style=\"max-width:440px;padding:24px;text-align:center\">\n"
    "<div style=\"font-size:20px;font-weight:700;margin-bottom:8px\">Nur im Heimnetz erreichbar</div>\n"
    "<div style=\"color:#9A9AB0\">Die Weboberfläche des Kavolin Media Servers kann nur im Heimnetz geöffnet werden. "
    "Unterwegs nutzt du die Kavolin-App.</div>\n"
    "</div>\n"
    "</body>\n"
    "</html>\n";

bool remoteGate(Store& st, Request& req, Response& res) {
    // A single Read copies both fields the gate needs.
    Settings s = st.Read([](const Data& d) {
        Settings copy;
        copy.RemoteOn = d.Settings.RemoteOn;
        copy.RemoteURL = d.Settings.RemoteURL;
        return copy;
    });
    // Requests from inside the home network pass with no header set.
    if (!isExternal(s, req)) return true;
    if (!s.RemoteOn) {
        fail(res, 403, "Fernzugriff ist ausgeschaltet");
        return false;
    }
    if (!isHTTPS(req)) {
        fail(res, 403, "Von unterwegs nur über HTTPS erreichbar");
        return false;
    }
    // Non-app requests get a JSON refusal under /api/ and the HTML notice page everywhere else.
    if (!appRequest(req)) {
        if (startsWith(req.path, "/api/")) {
            fail(res, 403, "Nur im Heimnetz möglich");
        } else {
            res.setHeader("Content-Type", "text/html; charset=utf-8");
            res.send(403, std::string(kNoticePage));
        }
        return false;
    }
    // Checked after the app test, so even a bearer request cannot reach home-only paths from
    // outside.
    if (blockedRemotely(req)) {
        fail(res, 403, "Nur im Heimnetz möglich");
        return false;
    }
    // HSTS goes only on accepted outside requests, which by this point are known to be HTTPS.
    res.setHeader("Strict-Transport-Security", "max-age=31536000");
    return true;
}

void handleReach(Store& st, PortTests* portTests, Request&, Response& res) {
    bool remoteOn = st.Read([](const Data& d) { return d.Settings.RemoteOn; });
    // Without a port-test source the state is default: nothing verified and a zero check time.
    PortTestState pt = portTests ? portTests->lastPortTest() : PortTestState{};
    boost::json::object o;
    o["remoteOn"] = remoteOn;
    // Reachable requires both that remote access is on and that at least one address was reached
    // from outside.
    o["reachable"] = remoteOn && !pt.verified.empty();
    o["checked"] = pt.checked.rfc3339();
    writeJSON(res, 200, boost::json::value(std::move(o)));
}

}  // namespace kvl
