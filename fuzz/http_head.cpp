// A request as the HTTP/1.1 listener reads it: Beast's parser with the web
// listener's head limit, the Request the handlers see (fillRequest), then the
// whole frame — host check, CORS, remote gate, caller lookup by cookie or
// token, path cleaning, routing — over the users area's routes on a small
// state. The first byte picks the peer, whether the connection is TLS, and
// in what pieces the bytes arrive.
// No answer may be a 500 (an exception in a handler), and no redirect may
// lead to another host.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "http/frame.h"
#include "http/http.h"
#include "http/listener.h"
#include "http/request_head.h"
#include "users/users.h"

namespace http = boost::beast::http;

namespace {

struct World {
    std::unique_ptr<kvl::Store> st;
    std::unique_ptr<kvl::users::Area> users;
    kvl::Router router;
    kvl::Handler frame;
};

World& world() {
    static World* w = [] {
        auto* w = new World;
        // Handlers that save (photos, sessions) write below a folder of their own.
        char dir[] = "/tmp/kvl-fuzz-http-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        kvl::Data d;
        d.Settings.SetupDone = true;
        d.Settings.RemoteURL = "https://zuhause.example.org:8443";
        kvl::User admin;
        admin.ID = "u1";
        admin.Name = "Admin";
        admin.Admin = true;
        admin.UserID = "a1";
        d.Users.push_back(admin);
        kvl::Session s;
        s.Token = "s3ss10n";
        s.UserID = "u1";
        s.Expires = kvl::Time::fromUnix(4102444800);  // 2100
        d.Sessions.push_back(s);
        kvl::Device dev;
        dev.ID = "d1";
        dev.Name = "Telefon";
        dev.Token = "d3v1c3";
        d.Devices.push_back(dev);
        w->st = std::make_unique<kvl::Store>(std::filesystem::path(dir) / "data.json", std::move(d));
        w->users = std::make_unique<kvl::users::Area>(
            *w->st, nullptr, kvl::users::Options{.passwordIterations = 1, .failureDelay = std::chrono::milliseconds(0)});
        w->users->registerRoutes(w->router);
        w->router.handle("GET", "/api/echo/{id}", [](kvl::Request& req, kvl::Response& res) {
            res.send(200, req.param("id") + req.query("q") + req.cookie("kvl_session"));
        });
        w->router.allowCrossOrigin("/api/echo/", kvl::PathMatch::Prefix);
        w->router.fallback([](kvl::Request&, kvl::Response& res) { kvl::notFound(res); });
        w->frame = kvl::makeFrame(w->router, w->users.get());
        return w;
    }();
    return *w;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// A redirect stays on this server: read the way browsers read it ("\\" as
// "/", tabs and line breaks dropped), it names no scheme and does not begin
// with "//".
bool sameHostLocation(std::string_view location) {
    std::string seen;
    for (char c : location) {
        if (c == '\t' || c == '\r' || c == '\n') continue;
        seen.push_back(c == '\\' ? '/' : c);
    }
    auto colon = seen.find(':');
    bool scheme = colon != std::string::npos && colon < seen.find_first_of("/?#");
    return !scheme && !seen.starts_with("//");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* peers[] = {"127.0.0.1:40000", "192.168.1.20:40000", "203.0.113.5:40000", "[::1]:40000",
                                  "[2001:db8::5]:40000", "100.64.1.1:40000", "[fe80::1]:40000", "10.0.0.2:40000"};
    const uint8_t pick = data[0];
    ++data;
    --size;

    http::request_parser<http::string_body> parser;
    parser.header_limit(std::uint32_t(kvl::webListenerLimits().headerLimit));
    parser.body_limit(64 * 1024);
    parser.eager(true);
    boost::beast::error_code ec;
    // As the listener's read loop feeds the parser: after "need more" the
    // next call gets the unconsumed bytes and at least one more piece (the
    // parser counts on that).
    const size_t piece = size_t{1} << (pick >> 4);
    size_t used = 0;
    size_t arrived = std::min(size, piece);
    while (!parser.is_done()) {
        size_t n = parser.put(boost::asio::const_buffer(data + used, arrived - used), ec);
        used += n;
        if (ec == http::error::need_more) {
            ec = {};
            if (arrived == size) break;
            arrived = std::min(size, arrived + piece);
        } else if (ec) {
            return 0;
        } else if (n == 0) {
            break;  // neither progress nor a wish for more: stuck
        }
    }
    if (!parser.is_done()) {
        if (!parser.got_some()) return 0;
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return 0;
    }

    World& w = world();
    // Each input starts with no failed logins counted, so that a lockout from
    // an earlier input does not hide the login route.
    w.users->lockout.reset();
    auto& msg = parser.get();
    kvl::Request req = kvl::makeRequest("GET", "/", {}, peers[pick & 7]);
    req.headers = {};
    req.target.clear();
    req.path.clear();
    req.rawQuery.clear();
    req.tls = (pick & 8) != 0;
    if (!kvl::fillRequest(req, msg)) return 0;
    req.body = std::make_shared<kvl::StringBody>(msg.body());

    kvl::MemoryResponse res;
    w.frame(req, res);

    check(res.status() != 500);
    if (res.headers().has("Location")) check(sameHostLocation(res.headers().get("Location")));
    return 0;
}
