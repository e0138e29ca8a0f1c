// fake-cloud: stands in for the vendor cloud service (endpoint reports, port
// checks from outside, update checks, consent logs, diagnostics reports), the
// public IPv4 echo service and an RDAP service, in development, tests and
// demos.

#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "config_json.h"
#include "serve.h"
#include "service.h"

namespace fakecloud {
namespace {

using namespace fakecommon;

// Builds a body of exactly `size` bytes: a JSON object whose only string member is padded with
// 'x'. The 8-byte head and the 2-byte tail are counted in, so 20 gives {"pad":" plus 10 x plus "}.
// Sizes up to 10 leave no room for the wrapper and come back as that many spaces.
std::string padded(int64_t size) {
    constexpr std::string_view kHead = R"({"pad":")", kTail = R"("})";
    if (size <= int64_t(kHead.size() + kTail.size())) return std::string(size_t(size), ' ');
    return std::string(kHead) + std::string(size_t(size) - kHead.size() - kTail.size(), 'x') + std::string(kTail);
}

// Writes its own header and then streams the file in 64 KiB blocks, so a large archive is never
// held in memory. Opening at the end (ios::ate) lets tellg give the size for Content-Length before
// the stream is rewound.
bool sendFile(tcp::socket& sock, const Request& req, const std::string& path, const std::string& type) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return sendResponse(sock, req, http::status::not_found, errorJson("no such archive"));
    const auto size = static_cast<uint64_t>(in.tellg());
    in.seekg(0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                             "\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    // A HEAD request gets the header only.
    if (!writeAll(sock, head) || req.method() == http::verb::head) return false;
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        if (in.gcount() > 0 && !writeAll(sock, std::string_view(buf.data(), size_t(in.gcount())))) return false;
    }
    // Returns false after the body as well, because the header announced Connection: close and the
    // caller closes the socket.
    return false;
}

// Handles the test endpoints under "/_": the request log, the stored state, a reset, and reading
// or changing the configuration. A change goes through Service::apply, so a configuration that
// fails to build is refused and the current one stays. On success the merged raw JSON is handed
// back for the answer.
bool serveControl(Service& svc, tcp::socket& sock, const Request& req, std::string_view path) {
    const auto method = req.method();
    if (path == "/_requests" && method == http::verb::get) {
        return sendResponse(sock, req, http::status::ok, svc.requestsJson());
    }
    if (path == "/_state" && method == http::verb::get) {
        return sendResponse(sock, req, http::status::ok, svc.stateJson());
    }
    if (path == "/_reset" && method == http::verb::post) {
        svc.reset();
        return sendResponse(sock, req, http::status::ok, R"({"ok":true})");
    }
    // No method check here: the request goes to serveConfigControl whatever its method.
    if (path == "/_control") {
        return serveConfigControl(sock, req, svc.config()->raw,
                                  [&svc](json::object raw) -> std::expected<json::object, std::string> {
                                      auto applied = svc.apply(std::move(raw));
                                      if (!applied) return std::unexpected(applied.error());
                                      return (*applied)->raw;
                                  });
    }
    return sendResponse(sock, req, http::status::not_found, errorJson("unknown control endpoint"));
}

std::string headerValue(const Request& req, http::field f) {
    auto it = req.find(f);
    return it == req.end() ? std::string() : std::string(it->value());
}

// Answers one request; false when the connection is to be closed.
bool handle(Service& svc, tcp::socket& sock, const Request& req) {
    const std::string_view target = req.target();
    const auto q = target.find('?');
    // When there is no '?', substr with npos keeps the whole target as the path.
    const std::string path(target.substr(0, q));
    // Control paths are neither recorded nor counted, so polling them never shifts a route's
    // "first" count.
    if (path.starts_with("/_")) return serveControl(svc, sock, req, path);

    Call c;
    c.method = std::string(req.method_string());
    c.path = path;
    c.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
    if (auto it = req.find("apikey"); it != req.end()) c.apikey = std::string(it->value());
    c.authorization = headerValue(req, http::field::authorization);
    c.host = headerValue(req, http::field::host);
    c.body = req.body();
    beast::error_code ec;
    // With the error_code overload, a failure to read the peer leaves ec set and the peer text
    // empty. An IPv4 client on a dual-stack socket appears as ::ffff:a.b.c.d and is turned back
    // into a.b.c.d.
    auto peer = sock.remote_endpoint(ec).address();
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) peer = peer.to_v6().to_v4();
    c.peer = ec ? "" : peer.to_string();

    const std::string route = Service::routeOf(c.method, c.path);
    // Every call is logged before routing, unknown paths included. n is this route's count with
    // this call included.
    const int n = svc.record(c, route);
    if (route.empty()) return sendResponse(sock, req, http::status::not_found, errorJson("unknown route"));

    const RouteKnobs k = svc.config()->knobs(route);
    // With first = 0 the knobs apply to every request. With first = 2, the 1st and 2nd requests
    // are altered and the 3rd is answered normally.
    if (k.first <= 0 || n <= k.first) {
        if (k.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(k.delayMs));
        // Dropping writes nothing and closes the connection, after the optional delay.
        if (k.drop) return false;
        if (k.replacesAnswer()) {
            const int status = k.status > 0 ? k.status : 200;
            // Body precedence: the configured body, else padding to `oversize` bytes, else an
            // error object for statuses of 400 and above, else an empty object. A Location knob
            // alone therefore yields 200 with "{}".
            std::string body = k.body ? *k.body
                               : k.oversize > 0 ? padded(k.oversize)
                               : status >= 400  ? errorJson("fake failure")
                                                : "{}";
            ExtraHeaders extra;
            if (!k.location.empty()) extra.emplace_back("Location", k.location);
            return sendResponse(sock, req, http::status(status), std::move(body), "application/json", extra);
        }
    }
    Reply r = svc.answer(c, route);
    // A reply that names a file is streamed from disk; the body and status of such a reply are not
    // used.
    if (!r.file.empty()) return sendFile(sock, req, r.file, r.type);
    return sendResponse(sock, req, http::status(r.status), std::move(r.body), r.type);
}

int run(int argc, char** argv) {
    auto raw = startConfig(argc, argv, "fake-cloud");
    // The error value of startConfig is returned as the exit status.
    if (!raw) return raw.error();
    auto cfg = Config::build(std::move(*raw));
    if (!cfg) {
        std::cerr << "fake-cloud: " << cfg.error() << "\n";
        return 1;
    }

    Service svc(*cfg);
    ServeOptions opt;
    opt.bind = (*cfg)->bind;
    opt.port = (*cfg)->port;
    // Request bodies are limited to 1 MiB.
    opt.bodyLimit = 1 << 20;
    // Prints the endpoint actually bound, in brackets for IPv6, so the printed URL parses.
    opt.onListening = [](const tcp::endpoint& ep) {
        const auto a = ep.address();
// GCC 12 reports a -Wrestrict overlap inside libstdc++ for `"[" + std::string`
// that cannot happen (GCC bug 105651).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
        std::cout << "FAKE_CLOUD_READY http://" << host << ":" << ep.port() << std::endl;
    };
    opt.handle = [&svc](tcp::socket& sock, const Request& req) { return handle(svc, sock, req); };
    return serve("fake-cloud", opt);
}

}  // namespace
}  // namespace fakecloud

int main(int argc, char** argv) { return fakecloud::run(argc, argv); }
