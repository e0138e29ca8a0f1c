#pragma once
// What a request handler sees of HTTP: a parsed request head with a body it
// reads itself, and a response it fills. No Asio or Beast here, so the areas
// compile fast and handlers can be tested with MemoryResponse.
//
// Threading: a handler runs on a pool thread and may block (provider calls,
// password hashing); one Request/Response pair is used by one thread at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvl {

bool equalFoldAscii(std::string_view a, std::string_view b);

// Header fields with names compared without regard to case; order kept.
class Headers {
public:
    std::string get(std::string_view name) const;  // first value or ""
    bool has(std::string_view name) const;
    std::vector<std::string> all(std::string_view name) const;
    void set(std::string_view name, std::string value);  // replaces all values
    void add(std::string_view name, std::string value);
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& list() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Where a handler reads the request body from.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads up to `n` bytes; 0 at the end of the body; an error text when the
    // connection failed.
    virtual std::expected<size_t, std::string> read(char* buf, size_t n) = 0;
};

// A body held in memory (tests, and bodies already read with the head).
class StringBody : public BodySource {
public:
    explicit StringBody(std::string s) : s_(std::move(s)) {}
    std::expected<size_t, std::string> read(char* buf, size_t n) override;

private:
    std::string s_;
    size_t pos_ = 0;
};

struct Request {
    std::string method;     // as sent, e.g. "GET"
    std::string target;     // raw request target, e.g. "/api/x?token=a"
    std::string path;       // percent-decoded path
    std::string rawQuery;   // after "?", undecoded
    Headers headers;
    std::string remoteAddr; // direct peer, "1.2.3.4:5678" or "[::1]:5678"
    std::string peerHost;   // host part of remoteAddr
    bool tls = false;
    std::map<std::string, std::string> params;  // {name} path segments
    std::shared_ptr<BodySource> body;
    size_t bodyLimit = 0;  // the route's cap on readBody; 0: the reader's own

    std::string header(std::string_view name) const { return headers.get(name); }
    std::string param(std::string_view name) const;
    // First value of a query parameter, decoded; "" when absent.
    std::string query(std::string_view name) const;
    bool hasQuery(std::string_view name) const;
    // Value of the first cookie with that name, or "".
    std::string cookie(std::string_view name) const;

    // Reads the body up to `limit` bytes (and at most bodyLimit when set).
    // When the body is longer, answers the first bytes and sets `truncated`.
    struct Body {
        std::string bytes;
        bool truncated = false;
    };
    std::expected<Body, std::string> readBody(size_t limit);
};

// Splits a query string at "&" into decoded name/value pairs, in order. A
// pair with a ";" or a broken escape is dropped; "+" stands for a space.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);
// Decodes %XX escapes (and "+" as a space when asked). A broken escape is
// kept as it stands.
std::string percentDecode(std::string_view s, bool plusIsSpace);
// The same, but answers nullopt for a broken escape ("%zz", "%4").
std::optional<std::string> tryPercentDecode(std::string_view s, bool plusIsSpace);

// One answer per request: after the first send/sendFile/beginStream further
// ones are ignored. A handler that answers nothing gets 200 with an empty
// body. A `Connection: close` header set by the handler ends the connection
// after the answer.
class Response {
public:
    virtual ~Response() = default;

    Headers& headers() { return headers_; }
    const Headers& headers() const { return headers_; }
    void setHeader(std::string_view n, std::string v) { headers_.set(n, std::move(v)); }

    // Whole body at once; sets Content-Length, and a sniffed Content-Type
    // when none is set. For HEAD requests the layer sends the head only.
    virtual void send(int status, std::string body) = 0;
    // `prefix` then `length` bytes of `fd` from `offset` (sendfile on plain
    // sockets). The fd stays owned by the caller.
    virtual void sendFile(int status, int fd, uint64_t offset, uint64_t length, std::string prefix = {}) = 0;
    // Streaming: the head now (with Content-Length when known, else chunked),
    // then the pieces. `write` answers false once the client is gone, after
    // more than the announced length, and for HEAD requests (no body).
    virtual bool beginStream(int status, std::optional<uint64_t> contentLength) = 0;
    virtual bool write(std::string_view data) = 0;
    // Within a stream: `length` bytes of `fd` from `offset` (sendfile on plain
    // sockets). The default reads the file and calls write().
    virtual bool writeFile(int fd, uint64_t offset, uint64_t length);
    virtual void endStream() = 0;

    bool started() const { return status_ != 0; }
    int status() const { return status_; }

protected:
    Headers headers_;
    int status_ = 0;
};

// Captures what a handler answered (unit tests, internal calls).
class MemoryResponse : public Response {
public:
    void send(int status, std::string body) override;
    void sendFile(int status, int fd, uint64_t offset, uint64_t length, std::string prefix = {}) override;
    bool beginStream(int status, std::optional<uint64_t> contentLength) override;
    bool write(std::string_view data) override;
    void endStream() override;

    std::string body;
};

using Handler = std::function<void(Request&, Response&)>;

// Builds a request for tests: "GET /path?x=1" with a peer and headers.
Request makeRequest(std::string method, std::string target, std::string body = {},
                    std::string remoteAddr = "127.0.0.1:40000");

}  // namespace kvl
