#pragma once
// The client for every outgoing HTTP request of the server (provider, TMDB,
// cloud service, UPnP, RDAP, update download), over libcurl.
//
// Promises:
// - Error messages never contain the URL or any part of it: provider URLs
//   carry user name and password in path and query, and errors end up in the
//   event log.
// - No User-Agent and no Accept-Encoding of its own; the caller's headers are
//   sent as given. Only http and https are spoken, redirects included.
// - A stop request through `stop` ends the call promptly, also while it waits
//   for a connection or for bytes of a stalled transfer.
//
// Thread-safety: httpRequest may be called from any number of threads at once;
// each call owns its own transfer. The options are only read.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/http.h"

namespace kvl {

enum class HttpErrorKind {
    Setup,          // the request could not be prepared (bad URL, unsupported scheme)
    Resolve,        // host name unknown
    Connect,        // no connection (refused, unreachable)
    Tls,            // TLS handshake or certificate check failed
    Timeout,        // the whole-request or connect time-out passed
    Cancelled,      // the stop token was triggered
    TooManyRedirects,
    Aborted,        // the caller's onHead or sink ended the transfer
    Transfer,       // the connection broke or the peer spoke no valid HTTP
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Transfer;
    std::string message;  // German, never with the URL
};

struct HttpRequestOptions {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;  // sent when non-empty, or always for POST and PUT

    // Whole request, connect to last body byte; 0 = no limit.
    std::chrono::milliseconds timeout{0};
    // Connect alone (after name resolution); 0 = libcurl's default.
    std::chrono::milliseconds connectTimeout{30000};
    // Cap on body bytes read. Bytes beyond it are dropped, the transfer ends
    // and the result is marked `truncated`.
    uint64_t maxBytes = std::numeric_limits<uint64_t>::max();

    // Called once with the final response head (after redirects), before the
    // first body byte reaches `sink` or `body`. Returning false ends the
    // transfer there without an error; the result then has an empty body.
    std::function<bool(int status, const Headers& headers)> onHead;
    // When set, body bytes go here as they arrive instead of into
    // HttpResult::body. Returning false ends the transfer; the result carries
    // HttpErrorKind::Aborted in `bodyError`.
    std::function<bool(std::string_view chunk)> sink;

    std::stop_token stop;
    bool verifyTLS = true;
    int maxRedirects = 10;
};

struct HttpResult {
    int status = 0;
    Headers headers;        // of the final response
    std::string body;       // empty when a sink took the bytes
    uint64_t bodyBytes = 0;  // body bytes handed to the body or the sink
    bool truncated = false;  // maxBytes was reached and the rest dropped
    // Set when the body ended early after the head had arrived: a broken
    // connection, the time-out, a stop request or the sink refusing more.
    std::optional<HttpError> bodyError;
};

// Performs one request. Fails (returns HttpError) only when no response head
// arrived; a status code of any value is a result, not an error.
std::expected<HttpResult, HttpError> httpRequest(const HttpRequestOptions& options);

// Shorthand for a GET with a time-out and a body cap.
std::expected<HttpResult, HttpError> httpGet(std::string url, std::chrono::milliseconds timeout,
                                             uint64_t maxBytes, std::stop_token stop = {});

}  // namespace kvl
