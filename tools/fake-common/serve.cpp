/*
 * Runs a blocking HTTP server: serve listens, then accepts connections forever and gives each to a
 * detached thread, whose session reads requests and passes each one to the handler in
 * ServeOptions. The handler writes its own reply, and its return value decides whether the
 * connection stays open. serveConfigControl answers the configuration route: GET shows the current
 * object, POST merges a patch into it, and PUT merges the patch into an empty object, then hands
 * the result to apply.
 */
#include "serve.h"

#include <csignal>

#include "config_json.h"
#include <iostream>
#include <thread>

namespace fakecommon {
namespace {

void session(const ServeOptions& opt, tcp::socket sock) {
    beast::flat_buffer buf;
    beast::error_code ec;
    for (;;) {
        // A fresh parser is made for each request; the buffer outlives it, so bytes read past one
        // request begin the next.
        http::request_parser<http::string_body> parser;
        parser.body_limit(opt.bodyLimit);
        http::read(sock, buf, parser, ec);
        if (ec) break;
        if (!opt.handle(sock, parser.get())) break;
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

}  // namespace

bool sendResponse(tcp::socket& sock, const Request& req, http::status status, std::string body,
                  std::string_view type, const ExtraHeaders& extra) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, type);
    for (const auto& [name, value] : extra) res.set(name, value);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    beast::error_code ec;
    http::write(sock, res, ec);
    // True only when the write worked and the client asked for keep-alive, which makes session
    // read another request.
    return !ec && req.keep_alive();
}

bool writeAll(tcp::socket& sock, std::string_view data) {
    beast::error_code ec;
    asio::write(sock, asio::buffer(data.data(), data.size()), ec);
    return !ec;
}

void waitForClose(tcp::socket& sock) {
    char buf[512];
    beast::error_code ec;
    while (!ec) sock.read_some(asio::buffer(buf), ec);
}

std::string errorJson(std::string_view msg) {
    return boost::json::serialize(boost::json::object{{"error", msg}});
}

bool serveConfigControl(tcp::socket& sock, const Request& req, const boost::json::object& current,
                        const ApplyConfig& apply) {
    if (req.method() == http::verb::get) return sendResponse(sock, req, http::status::ok, boost::json::serialize(current));
    if (req.method() != http::verb::post && req.method() != http::verb::put) {
        return sendResponse(sock, req, http::status::method_not_allowed, errorJson("GET, POST or PUT"));
    }
    boost::system::error_code ec;
    boost::json::value patch = boost::json::parse(req.body(), ec);
    if (ec || !patch.is_object()) {
        return sendResponse(sock, req, http::status::bad_request, errorJson("body must be a JSON object"));
    }
    // Because PUT starts from an empty object, members it omits are not carried over from the
    // current configuration.
    boost::json::object raw = req.method() == http::verb::post ? current : boost::json::object();
    mergeInto(raw, patch.as_object());
    auto applied = apply(std::move(raw));
    if (!applied) return sendResponse(sock, req, http::status::bad_request, errorJson(applied.error()));
    return sendResponse(sock, req, http::status::ok, boost::json::serialize(*applied));
}

int serve(const std::string& name, const ServeOptions& opt) {
    // Writing to a peer that has closed then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context io;
    tcp::acceptor acceptor(io);
    try {
        tcp::endpoint ep(asio::ip::make_address(opt.bind), static_cast<unsigned short>(opt.port));
        acceptor.open(ep.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
    } catch (const std::exception& e) {
        std::cerr << name << ": cannot listen: " << e.what() << "\n";
        return 1;
    }
    if (opt.onListening) opt.onListening(acceptor.local_endpoint());
    for (;;) {
        beast::error_code ec;
        tcp::socket sock(io);
        acceptor.accept(sock, ec);
        // A failed accept is skipped. Each thread holds `opt` by reference, which stays valid
        // because this loop never returns.
        if (ec) continue;
        sock.set_option(tcp::no_delay(true), ec);
        std::thread([&opt, s = std::move(sock)]() mutable { session(opt, std::move(s)); }).detach();
    }
}

}  // namespace fakecommon
