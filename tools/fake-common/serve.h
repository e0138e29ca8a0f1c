#pragma once
// The HTTP side of the fake services: one thread per connection, plain
// blocking I/O, enough for the handful of clients a test or demo brings.

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <boost/json.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakecommon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

// Answers one request with a complete body; false when the connection is to
// be closed afterwards (an error, or the client asked for it).
using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;
bool sendResponse(tcp::socket& sock, const Request& req, http::status status, std::string body,
                  std::string_view type = "application/json", const ExtraHeaders& extra = {});
bool writeAll(tcp::socket& sock, std::string_view data);
// Holds the connection open without sending until the client goes away.
void waitForClose(tcp::socket& sock);

// {"error": msg} as JSON text.
std::string errorJson(std::string_view msg);

// GET /_control answers `current`; POST merges the body into it, PUT
// replaces it, and both hand the result to `apply`, which answers the
// configuration now in force or why it was refused (400, nothing changes).
using ApplyConfig = std::function<std::expected<boost::json::object, std::string>(boost::json::object)>;
bool serveConfigControl(tcp::socket& sock, const Request& req, const boost::json::object& current,
                        const ApplyConfig& apply);

struct ServeOptions {
    std::string bind = "127.0.0.1";
    int port = 0;                    // 0 = any free port
    size_t bodyLimit = 16u << 20;    // larger request bodies end the connection
    // Called once the socket listens, with its address (print the ready line here).
    std::function<void(const tcp::endpoint&)> onListening;
    // Answers one request; false closes the connection.
    std::function<bool(tcp::socket&, const Request&)> handle;
};

// Listens and serves for ever; answers an exit status only when it cannot
// listen (the reason is written to standard error, after `name`).
int serve(const std::string& name, const ServeOptions& opt);

}  // namespace fakecommon
