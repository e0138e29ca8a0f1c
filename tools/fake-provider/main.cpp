// fake-provider: stands in for an IPTV provider (player API, live and archive
// streams) in development, tests and demos. One thread per connection, plain
// blocking I/O: it serves a handful of clients at a time.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "api.h"
#include "config.h"
#include "request_log.h"
#include "serve.h"
#include "url_text.h"

namespace fakeprovider {
namespace {

using namespace fakecommon;

// Holds the state shared by all connection threads: the current Config, swapped as a whole under
// mu_; the request log; and the count of streams being sent.
class App {
public:
    explicit App(std::shared_ptr<const Config> cfg) : cfg_(cfg), log_("fake-provider", cfg->logFile) {}

    // Returns a shared_ptr copy taken under the lock, so a caller keeps one consistent Config for
    // as long as it holds it, even if apply() swaps cfg_ meanwhile.
    std::shared_ptr<const Config> config() {
        std::lock_guard lock(mu_);
        return cfg_;
    }

    // Applies a changed configuration; the start-up values stay.
    std::expected<std::shared_ptr<const Config>, std::string> apply(json::object raw) {
        std::lock_guard lock(mu_);
        // The listener and the log file are already set up, so these three keys are held at their
        // running values and a change to them has no effect.
        keepStartKeys(raw, cfg_->raw, {"port", "bind", "log_file"});
        // Passing the current Config as `previous` lets build reuse the loaded clip when its path
        // is unchanged.
        auto next = Config::build(std::move(raw), cfg_.get());
        // On a build error cfg_ stays as it was and the caller gets the error message.
        if (next) cfg_ = *next;
        return next;
    }

    // Logs time, method, target with the password masked, and the User-Agent (JSON null when
    // absent); the log's count() is what countRequest uses.
    void record(const Request& req) {
        json::object entry{{"time", utcStamp()},
                           {"method", std::string(req.method_string())},
                           {"path", maskPassword(req.target())}};
        if (auto ua = req.find(http::field::user_agent); ua != req.end()) {
            entry["user_agent"] = std::string(ua->value());
        } else {
            entry["user_agent"] = nullptr;
        }
        log_.add(std::move(entry));
    }

    std::string requestsJson() { return log_.json(); }

    void reset() { log_.clear(); }

    // 1-based number of this request for the kind and channel.
    int countRequest(const std::string& key) { return log_.count(key); }

    std::atomic<int> openStreams{0};
    int port = 0;

private:
    std::mutex mu_;
    std::shared_ptr<const Config> cfg_;  // guarded by mu_
    RequestLog log_;
};

// Splits on every '/', keeping empty segments: "/live/u/p/7.ts" gives ["", "live", "u", "p",
// "7.ts"], and a trailing slash adds an empty last segment. Each segment is decoded only after
// splitting, so an encoded slash stays inside its segment.
std::vector<std::string> pathSegments(std::string_view path) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= path.size()) {
        auto slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        out.push_back(percentDecode(path.substr(pos, slash - pos), false));
        pos = slash + 1;
    }
    return out;
}

// Checks the shape only, digits and separators, not ranges, so "9999-99-99:99-99" passes.
bool isArchiveStart(const std::string& s) {
    // YYYY-MM-DD:HH-MM
    static constexpr std::string_view kShape = "dddd-dd-dd:dd-dd";
    if (s.size() != kShape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i]) return false;
    }
    return true;
}

// first <= 0 applies to every request; otherwise only to requests 1..first, e.g. first = 2 hits
// requests 1 and 2 but not 3.
bool applies(int first, int index) { return first <= 0 || index <= first; }

// /live/U/P/<channel>.ts and /timeshift/U/P/<minutes>/<start>/<channel>.ts
bool serveStream(App& app, tcp::socket& sock, const Request& req, std::string_view rawPath) {
    auto cfg = app.config();
    const auto segs = pathSegments(rawPath);
    // The counts include the empty segment before the leading slash: live has 5 segments,
    // timeshift 7.
    const bool live = segs.size() == 5 && segs[1] == "live";
    const bool archive = segs.size() == 7 && segs[1] == "timeshift";
    const std::string& file = segs.back();
    // At least four characters, so the id before ".ts" is never empty.
    if ((!live && !archive) || file.size() < 4 || file.substr(file.size() - 3) != ".ts") {
        sendResponse(sock, req, http::status::not_found, "", "text/plain");
        return false;
    }
    if (segs[2] != cfg->username || segs[3] != cfg->password) {
        sendResponse(sock, req, http::status::unauthorized, "", "text/plain");
        return false;
    }
    int64_t minutes = 0;
    if (archive) {
        try {
            // stoll takes leading digits ("30x" gives 30); text without a number throws and
            // becomes -1, which is rejected below.
            minutes = std::stoll(segs[4]);
        } catch (...) {
            minutes = -1;
        }
        if (minutes <= 0 || !isArchiveStart(segs[5])) {
            sendResponse(sock, req, http::status::bad_request, "", "text/plain");
            return false;
        }
    }
    const std::string id = file.substr(0, file.size() - 3);
    if (!cfg->channel(id)) {
        sendResponse(sock, req, http::status::not_found, "", "text/plain");
        return false;
    }
    const std::string kind = live ? "live" : "timeshift";
    // Counted only after path, credentials and channel are checked, so 404 and 401 answers do not
    // advance the "first" counts, while error answers below do.
    const int index = app.countRequest(kind + "/" + id);
    const Knobs k = cfg->knobs(kind, id);

    if (k.errorStatus > 0 && applies(k.errorFirst, index)) {
        sendResponse(sock, req, http::status(k.errorStatus), "", "text/plain");
        return false;
    }
    if (!cfg->clip) {
        sendResponse(sock, req, http::status::service_unavailable, "no clip configured\n", "text/plain");
        return false;
    }

    // The body limit is the smallest of totalBytes, the archive length at the clip's rate, and
    // dropAfter when it applies. Example: 2 minutes at 500000 B/s caps an archive at 60000000
    // bytes.
    uint64_t limit = UINT64_MAX;
    if (k.totalBytes > 0) limit = k.totalBytes;
    if (archive && cfg->clip->bytesPerSecond() > 0) {
        limit = std::min<uint64_t>(limit, uint64_t(minutes) * 60 * cfg->clip->bytesPerSecond());
    }
    if (k.dropAfter > 0 && applies(k.dropFirst, index)) limit = std::min(limit, k.dropAfter);
    const bool stall = k.stall && applies(k.stallFirst, index);
    // -1 takes the clip's own rate; 0 stays 0 and means no pacing below.
    const int64_t rate = k.rate < 0 ? int64_t(cfg->clip->bytesPerSecond()) : k.rate;

    // Closer decrements on every return path after this point, including failed writes.
    app.openStreams++;
    struct Closer {
        App& app;
        ~Closer() { app.openStreams--; }
    } closer{app};

    // The head has no Content-Length; the client sees the end of the body only when the connection
    // closes.
    if (!writeAll(sock, "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nCache-Control: no-cache\r\n"
                        "Connection: close\r\n\r\n")) {
        return false;
    }
    ClipStream stream(cfg->clip);
    std::string pending;
    uint64_t sent = 0;
    const auto began = std::chrono::steady_clock::now();
    // Paced streams write about 50 ms of data per step, clamped to 188 bytes..256 KiB: 1000000 B/s
    // gives 50000-byte steps. Unpaced streams use 64 KiB.
    const size_t step = rate > 0 ? size_t(std::clamp<int64_t>(rate / 20, 188, 256 * 1024)) : 64 * 1024;
    while (sent < limit) {
        // Once stallAfter bytes are out (0 means right after the head), nothing more is sent until
        // the client closes.
        if (stall && sent >= k.stallAfter) {
            waitForClose(sock);
            return false;
        }
        uint64_t n = std::min<uint64_t>(step, limit - sent);
        // Caps the step so exactly stallAfter bytes go out before the stall.
        if (stall) n = std::min(n, k.stallAfter - sent);
        // pending carries over bytes from earlier rounds; only the shortfall is requested from the
        // clip stream.
        if (pending.size() < n) stream.next(pending, n - pending.size());
        if (!writeAll(sock, std::string_view(pending).substr(0, n))) return false;
        pending.erase(0, n);
        sent += n;
        if (rate > 0) {
            // Sleeps until an absolute time measured from `began`, so delays do not add up:
            // 2000000 bytes sent at 1000000 B/s waits until 2 s after the start.
            std::this_thread::sleep_until(began + std::chrono::microseconds(int64_t(sent * 1000000 / uint64_t(rate))));
        }
    }
    // Half-closes so the client reads end of stream; returning false then closes the connection.
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    return false;
}

// "name:port" or "[v6]:port" without the port.
std::string hostOnly(std::string_view host) {
    const auto colon = host.rfind(':');
    const auto bracket = host.rfind(']');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && bracket > colon)) {
        return std::string(host);
    }
    return std::string(host.substr(0, colon));
}

bool serveApi(App& app, tcp::socket& sock, const Request& req, std::string_view rawQuery) {
    auto cfg = app.config();
    // The delay comes first, so apiDrop closes the connection without an answer only after the
    // configured wait.
    if (cfg->apiDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cfg->apiDelayMs));
    if (cfg->apiDrop) return false;
    ApiContext ctx;
    ctx.now = std::time(nullptr);
    ctx.openStreams = app.openStreams.load();
    ctx.port = app.port;
    // Used when the request has no Host header.
    ctx.host = "127.0.0.1";
    if (auto h = req.find(http::field::host); h != req.end()) ctx.host = hostOnly(h->value());
    return sendResponse(sock, req, http::status::ok, playerApi(*cfg, parseQuery(rawQuery), ctx));
}

bool serveControl(App& app, tcp::socket& sock, const Request& req, std::string_view path) {
    const auto method = req.method();
    if (path == "/_requests" && method == http::verb::get) {
        return sendResponse(sock, req, http::status::ok, app.requestsJson());
    }
    if (path == "/_reset" && method == http::verb::post) {
        app.reset();
        return sendResponse(sock, req, http::status::ok, R"({"ok":true})");
    }
    if (path == "/_status" && method == http::verb::get) {
        return sendResponse(sock, req, http::status::ok,
                            json::serialize(json::object{{"open_streams", app.openStreams.load()}}));
    }
    // Every method on /_control goes to serveConfigControl, whose callback applies the new JSON
    // and answers with the merged configuration.
    if (path == "/_control") {
        return serveConfigControl(sock, req, app.config()->raw,
                                  [&app](json::object raw) -> std::expected<json::object, std::string> {
                                      auto applied = app.apply(std::move(raw));
                                      if (!applied) return std::unexpected(applied.error());
                                      return (*applied)->raw;
                                  });
    }
    return sendResponse(sock, req, http::status::not_found, errorJson("unknown control endpoint"));
}

// Answers one request; false when the connection is to be closed.
bool handle(App& app, tcp::socket& sock, const Request& req) {
    const std::string_view target = req.target();
    const auto q = target.find('?');
    const std::string_view rawPath = target.substr(0, q);
    const std::string_view rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    // Control requests are handled before record(), so they never show up in /_requests or in the
    // stream counts.
    if (rawPath.starts_with("/_")) return serveControl(app, sock, req, rawPath);
    app.record(req);
    if (rawPath == "/player_api.php") return serveApi(app, sock, req, rawQuery);
    if (rawPath.starts_with("/live/") || rawPath.starts_with("/timeshift/")) {
        return serveStream(app, sock, req, rawPath);
    }
    return sendResponse(sock, req, http::status::not_found, "", "text/plain");
}

int run(int argc, char** argv) {
    auto raw = startConfig(argc, argv, "fake-provider");
    // startConfig's error value is the process exit code.
    if (!raw) return raw.error();
    auto cfg = Config::build(std::move(*raw), nullptr);
    if (!cfg) {
        std::cerr << "fake-provider: " << cfg.error() << "\n";
        return 1;
    }
    // A missing clip is not fatal: the API still works and streams answer 503.
    if (!(*cfg)->clip) {
        std::cerr << "fake-provider: no clip at " << defaultClipPath() << "; streams answer 503\n";
    }

    App app(*cfg);
    ServeOptions opt;
    opt.bind = (*cfg)->bind;
    opt.port = (*cfg)->port;
    // Takes the port from the bound endpoint, so a configured port of 0 reports the port the OS
    // chose; the READY line tells the waiting process where to connect.
    opt.onListening = [&app](const tcp::endpoint& ep) {
        app.port = ep.port();
        std::cout << "FAKE_PROVIDER_READY http://127.0.0.1:" << app.port << std::endl;
    };
    opt.handle = [&app](tcp::socket& sock, const Request& req) { return handle(app, sock, req); };
    return serve("fake-provider", opt);
}

}  // namespace
}  // namespace fakeprovider

int main(int argc, char** argv) { return fakeprovider::run(argc, argv); }
