// fake-provider: stands in for an IPTV provider (player API, live and archive
// streams) in development, tests and demos. One thread per connection, plain
// blocking I/O: it serves a handful of clients at a time.

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "api.h"
#include "config.h"

namespace fakeprovider {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

class App {
public:
    explicit App(std::shared_ptr<const Config> cfg) : cfg_(std::move(cfg)) {
        if (!cfg_->logFile.empty()) {
            log_ = std::fopen(cfg_->logFile.c_str(), "a");
            if (!log_) std::cerr << "fake-provider: cannot open log file " << cfg_->logFile << "\n";
        }
    }

    std::shared_ptr<const Config> config() {
        std::lock_guard lock(mu_);
        return cfg_;
    }

    // Applies a changed configuration; the start-up values stay.
    std::expected<std::shared_ptr<const Config>, std::string> apply(json::object raw) {
        std::lock_guard lock(mu_);
        for (const char* key : {"port", "bind", "log_file"}) {
            if (auto it = cfg_->raw.find(key); it != cfg_->raw.end()) {
                raw[key] = it->value();
            } else {
                raw.erase(key);
            }
        }
        auto next = Config::build(std::move(raw), cfg_.get());
        if (next) cfg_ = *next;
        return next;
    }

    void record(const Request& req) {
        using namespace std::chrono;
        const auto now = system_clock::now();
        const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
        std::time_t secs = std::time_t(ms / 1000);
        std::tm tm{};
        gmtime_r(&secs, &tm);
        json::object entry{
            {"time", fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000)},
            {"method", std::string(req.method_string())},
            {"path", maskPassword(req.target())}};
        if (auto ua = req.find(http::field::user_agent); ua != req.end()) {
            entry["user_agent"] = std::string(ua->value());
        } else {
            entry["user_agent"] = nullptr;
        }
        const std::string line = json::serialize(entry);
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(entry));
        if (log_) {
            std::fputs(line.c_str(), log_);
            std::fputc('\n', log_);
            std::fflush(log_);
        }
    }

    std::string requestsJson() {
        std::lock_guard lock(mu_);
        return json::serialize(requests_);
    }

    void reset() {
        std::lock_guard lock(mu_);
        requests_.clear();
        counters_.clear();
    }

    // 1-based number of this request for the kind and channel.
    int countRequest(const std::string& key) {
        std::lock_guard lock(mu_);
        return ++counters_[key];
    }

    std::atomic<int> openStreams{0};
    int port = 0;

private:
    std::mutex mu_;
    std::shared_ptr<const Config> cfg_;
    json::array requests_;
    std::map<std::string, int> counters_;
    std::FILE* log_ = nullptr;
};

bool sendResponse(tcp::socket& sock, const Request& req, http::status status, std::string body,
                  std::string_view type = "application/json") {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    beast::error_code ec;
    http::write(sock, res, ec);
    return !ec && req.keep_alive();
}

std::string errorJson(std::string_view msg) { return json::serialize(json::object{{"error", msg}}); }

bool writeAll(tcp::socket& sock, std::string_view data) {
    beast::error_code ec;
    asio::write(sock, asio::buffer(data.data(), data.size()), ec);
    return !ec;
}

// Holds the connection open without sending until the client goes away.
void waitForClose(tcp::socket& sock) {
    char buf[512];
    beast::error_code ec;
    while (!ec) sock.read_some(asio::buffer(buf), ec);
}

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

bool isArchiveStart(const std::string& s) {
    // YYYY-MM-DD:HH-MM
    static constexpr std::string_view kShape = "dddd-dd-dd:dd-dd";
    if (s.size() != kShape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i]) return false;
    }
    return true;
}

bool applies(int first, int index) { return first <= 0 || index <= first; }

// /live/U/P/<channel>.ts and /timeshift/U/P/<minutes>/<start>/<channel>.ts
bool serveStream(App& app, tcp::socket& sock, const Request& req, std::string_view rawPath) {
    auto cfg = app.config();
    const auto segs = pathSegments(rawPath);
    const bool live = segs.size() == 5 && segs[1] == "live";
    const bool archive = segs.size() == 7 && segs[1] == "timeshift";
    const std::string& file = segs.back();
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

    uint64_t limit = UINT64_MAX;
    if (k.totalBytes > 0) limit = k.totalBytes;
    if (archive && cfg->clip->bytesPerSecond() > 0) {
        limit = std::min<uint64_t>(limit, uint64_t(minutes) * 60 * cfg->clip->bytesPerSecond());
    }
    if (k.dropAfter > 0 && applies(k.dropFirst, index)) limit = std::min(limit, k.dropAfter);
    const bool stall = k.stall && applies(k.stallFirst, index);
    const int64_t rate = k.rate < 0 ? int64_t(cfg->clip->bytesPerSecond()) : k.rate;

    app.openStreams++;
    struct Closer {
        App& app;
        ~Closer() { app.openStreams--; }
    } closer{app};

    if (!writeAll(sock, "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nCache-Control: no-cache\r\n"
                        "Connection: close\r\n\r\n")) {
        return false;
    }
    ClipStream stream(cfg->clip);
    std::string pending;
    uint64_t sent = 0;
    const auto began = std::chrono::steady_clock::now();
    const size_t step = rate > 0 ? size_t(std::clamp<int64_t>(rate / 20, 188, 256 * 1024)) : 64 * 1024;
    while (sent < limit) {
        if (stall && sent >= k.stallAfter) {
            waitForClose(sock);
            return false;
        }
        uint64_t n = std::min<uint64_t>(step, limit - sent);
        if (stall) n = std::min(n, k.stallAfter - sent);
        if (pending.size() < n) stream.next(pending, n - pending.size());
        if (!writeAll(sock, std::string_view(pending).substr(0, n))) return false;
        pending.erase(0, n);
        sent += n;
        if (rate > 0) {
            std::this_thread::sleep_until(began + std::chrono::microseconds(int64_t(sent * 1000000 / uint64_t(rate))));
        }
    }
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
    if (cfg->apiDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cfg->apiDelayMs));
    if (cfg->apiDrop) return false;
    ApiContext ctx;
    ctx.now = std::time(nullptr);
    ctx.openStreams = app.openStreams.load();
    ctx.port = app.port;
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
    if (path == "/_control" && method == http::verb::get) {
        return sendResponse(sock, req, http::status::ok, json::serialize(app.config()->raw));
    }
    if (path == "/_control" && (method == http::verb::post || method == http::verb::put)) {
        boost::system::error_code ec;
        json::value patch = json::parse(req.body(), ec);
        if (ec || !patch.is_object()) {
            return sendResponse(sock, req, http::status::bad_request, errorJson("body must be a JSON object"));
        }
        json::object raw = method == http::verb::post ? app.config()->raw : json::object();
        mergeInto(raw, patch.as_object());
        auto applied = app.apply(std::move(raw));
        if (!applied) return sendResponse(sock, req, http::status::bad_request, errorJson(applied.error()));
        return sendResponse(sock, req, http::status::ok, json::serialize((*applied)->raw));
    }
    return sendResponse(sock, req, http::status::not_found, errorJson("unknown control endpoint"));
}

// Answers one request; false when the connection is to be closed.
bool handle(App& app, tcp::socket& sock, const Request& req) {
    const std::string_view target = req.target();
    const auto q = target.find('?');
    const std::string_view rawPath = target.substr(0, q);
    const std::string_view rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (rawPath.starts_with("/_")) return serveControl(app, sock, req, rawPath);
    app.record(req);
    if (rawPath == "/player_api.php") return serveApi(app, sock, req, rawQuery);
    if (rawPath.starts_with("/live/") || rawPath.starts_with("/timeshift/")) {
        return serveStream(app, sock, req, rawPath);
    }
    return sendResponse(sock, req, http::status::not_found, "", "text/plain");
}

void session(App& app, tcp::socket sock) {
    beast::flat_buffer buf;
    beast::error_code ec;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        http::read(sock, buf, parser, ec);
        if (ec) break;
        if (!handle(app, sock, parser.get())) break;
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

std::expected<json::object, std::string> readConfigFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::unexpected("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    json::value v = json::parse(ss.str(), ec);
    if (ec) return std::unexpected(path + ": " + ec.message());
    if (!v.is_object()) return std::unexpected(path + ": the configuration must be a JSON object");
    return v.as_object();
}

int run(int argc, char** argv) {
    std::string configPath;
    std::optional<int> port;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--config" && i + 1 < argc) {
            configPath = argv[++i];
        } else if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: fake-provider [--config file.json] [--port N]\n";
            return 2;
        }
    }
    json::object raw;
    if (!configPath.empty()) {
        auto file = readConfigFile(configPath);
        if (!file) {
            std::cerr << "fake-provider: " << file.error() << "\n";
            return 1;
        }
        raw = std::move(*file);
    }
    if (port) raw["port"] = *port;
    auto cfg = Config::build(std::move(raw), nullptr);
    if (!cfg) {
        std::cerr << "fake-provider: " << cfg.error() << "\n";
        return 1;
    }
    if (!(*cfg)->clip) {
        std::cerr << "fake-provider: no clip at " << defaultClipPath() << "; streams answer 503\n";
    }

    std::signal(SIGPIPE, SIG_IGN);
    App app(*cfg);
    asio::io_context io;
    tcp::acceptor acceptor(io);
    try {
        tcp::endpoint ep(asio::ip::make_address((*cfg)->bind), static_cast<unsigned short>((*cfg)->port));
        acceptor.open(ep.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
    } catch (const std::exception& e) {
        std::cerr << "fake-provider: cannot listen: " << e.what() << "\n";
        return 1;
    }
    app.port = acceptor.local_endpoint().port();
    std::cout << "FAKE_PROVIDER_READY http://127.0.0.1:" << app.port << std::endl;

    for (;;) {
        beast::error_code ec;
        tcp::socket sock(io);
        acceptor.accept(sock, ec);
        if (ec) continue;
        sock.set_option(tcp::no_delay(true), ec);
        std::thread([&app, s = std::move(sock)]() mutable { session(app, std::move(s)); }).detach();
    }
}

}  // namespace
}  // namespace fakeprovider

int main(int argc, char** argv) { return fakeprovider::run(argc, argv); }
