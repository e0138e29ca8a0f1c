#pragma once
// The Response a handler writes to on a listener's connection: the status
// line and head, whole bodies, file ranges and streams (chunked or with a
// length), HEAD requests, and what the request body must be before the
// connection can be reused. Free of Asio: it writes through ConnCore.

#include <atomic>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "http.h"

namespace kvl {

// What a handler's Request and Response use of their connection; called on
// the handler's thread only while the connection is handed to it.
class ConnCore {
public:
    virtual ~ConnCore() = default;
    virtual bool writeAll(std::initializer_list<std::string_view> parts, bool more = false) = 0;
    virtual bool sendFileRange(int fd, uint64_t offset, uint64_t length) = 0;
    virtual std::expected<size_t, std::string> readBodySome(char* buf, size_t n) = 0;
    virtual bool bodyDone() const = 0;
    // Reads and drops the rest of the request body if it is small; true when
    // the body is fully consumed afterwards.
    virtual bool drainBody() = 0;
    virtual void responseStarted() = 0;
};

// The request body as the handler reads it; detached once the handler returned.
class ConnBody final : public BodySource {
public:
    explicit ConnBody(ConnCore& c) : c_(&c) {}
    std::expected<size_t, std::string> read(char* buf, size_t n) override;
    void detach() { active_.store(false); }

private:
    ConnCore* c_;
    std::atomic<bool> active_{true};
};

class ConnResponse final : public Response {
public:
    ConnResponse(ConnCore& c, bool headRequest, bool clientKeepAlive, bool http10)
        : c_(c), head_(headRequest), keepAlive_(clientKeepAlive), http10_(http10) {}

    void send(int status, std::string body) override;
    void sendFile(int status, int fd, uint64_t offset, uint64_t length, std::string prefix) override;
    bool beginStream(int status, std::optional<uint64_t> contentLength) override;
    bool write(std::string_view data) override;
    bool writeFile(int fd, uint64_t offset, uint64_t length) override;
    void endStream() override;

    // After the handler returned: a handler that answered nothing answers
    // 200 with an empty body, an open stream is ended.
    void finish();
    // Ends the connection after this answer.
    void closeAfter() { keepAlive_ = false; }
    bool keepAlive() const { return keepAlive_ && !failed_; }

private:
    void begin(int status);
    void settleRequestBody();
    std::optional<uint64_t> declaredLength() const;
    bool account(uint64_t n);
    bool writeSliced(std::string_view first, std::string_view body);
    void finishWrite(bool ok);
    std::string buildHead(std::optional<uint64_t> length, bool chunked);

    ConnCore& c_;
    const bool head_;
    bool keepAlive_;
    const bool http10_;
    bool streaming_ = false;
    bool chunked_ = false;
    bool ended_ = false;
    bool failed_ = false;
    std::optional<uint64_t> declared_;
    uint64_t written_ = 0;
};

// Header values compared as comma-separated tokens without regard to case.
bool hasToken(std::string_view list, std::string_view token);

}  // namespace kvl
