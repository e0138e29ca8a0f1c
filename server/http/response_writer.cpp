/*
 * Writes a handler's answer on an HTTP/1.1 connection: every kind of answer calls begin, settles
 * the request body, builds the head from the handler's headers with buildHead, then writes through
 * ConnCore. Whole bodies go out with a Content-Length, file ranges by sendFileRange, and streams
 * either chunked or against a declared length, which account enforces byte by byte. The first
 * answer wins, and later send calls are ignored. A HEAD request gets the same head with no body.
 * Failed writes and short streams set failed_, which makes keepAlive() report that the connection
 * must close.
 */
#include "response_writer.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "static_files.h"

namespace kvl {

namespace http = boost::beast::http;

namespace {

// Large bodies leave in slices of this size.
constexpr size_t kWriteSlice = 256 * 1024;

// 1xx, 204 and 304 answers never carry a body or a Content-Length.
bool allowsBody(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string reasonPhrase(int status) {
    std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
    // A status Beast has no usable phrase for, such as 799, is sent as "799 status code 799".
    if (r.empty() || r.front() == '<') return "status code " + std::to_string(status);
    return std::string(r);
}

bool isTokenChar(unsigned char c) {
    // Control bytes, space, DEL and every non-ASCII byte are never part of a token.
    if (c <= 0x20 || c >= 0x7f) return false;
    static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
    return kSeparators.find(char(c)) == std::string_view::npos;
}

// A header name that fails this check is dropped from the head rather than sent.
bool validHeaderName(std::string_view n) {
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// A header value on one line: a handler's CR or LF must not start a new
// header or the body.
std::string oneLine(std::string_view v) {
    std::string out(v);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
}


}  // namespace

// Each comma-separated element is trimmed of spaces and tabs and compared case-insensitively, so
// "keep-alive, Close" holds the token "close"; an empty element matches nothing.
bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view t = list.substr(0, comma);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        if (equalFoldAscii(t, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::expected<size_t, std::string> ConnBody::read(char* buf, size_t n) {
    // After detach the handler's body reader fails instead of touching a connection that has moved
    // on.
    if (!active_.load()) return std::unexpected(std::string("request already finished"));
    // A zero-byte read returns at once without asking the connection.
    if (n == 0) return size_t(0);
    return c_->readBodySome(buf, n);
}

void ConnResponse::send(int status, std::string body) {
    if (started()) return;
    begin(status);
    // A status that allows no body drops it, even if the handler passed one.
    if (!allowsBody(status_)) body.clear();
    if (allowsBody(status_) && !body.empty() && !headers_.has("Content-Type"))
        headers_.set("Content-Type", sniffContentType(body));
    std::optional<uint64_t> length;
    if (allowsBody(status_)) length = body.size();
    // A HEAD answer has no body to measure, so the handler's own Content-Length, if it is valid,
    // tells the client the size a GET would get.
    if (head_ && body.empty() && allowsBody(status_)) {
        if (auto given = declaredLength()) length = given;
    }
    // This must come before buildHead because it may clear keepAlive_, which the head then
    // announces as "Connection: close".
    settleRequestBody();
    std::string h = buildHead(length, false);
    // The head and the body are written together when the body is small, otherwise the body is
    // sent in slices.
    bool ok = head_ || body.empty() ? c_.writeAll({h}) : writeSliced(h, body);
    finishWrite(ok);
}

void ConnResponse::sendFile(int status, int fd, uint64_t offset, uint64_t length, std::string prefix) {
    if (started()) return;
    begin(status);
    bool body = allowsBody(status_);
    settleRequestBody();
    // The Content-Length covers the prefix bytes plus the file range.
    std::string h = buildHead(body ? std::optional<uint64_t>(prefix.size() + length) : std::nullopt, false);
    bool ok;
    if (head_ || !body) {
        ok = c_.writeAll({h});
    } else {
        // The head and prefix go out with more set, so they can share packets with the file bytes
        // that follow at once.
        ok = c_.writeAll({h, prefix}, true) && c_.sendFileRange(fd, offset, length);
    }
    finishWrite(ok);
}

bool ConnResponse::beginStream(int status, std::optional<uint64_t> contentLength) {
    if (started()) return false;
    begin(status);
    streaming_ = true;
    bool body = allowsBody(status_);
    if (!body) contentLength.reset();
    declared_ = contentLength;
    // With no length known, an HTTP/1.0 client only learns where the body ends when the connection
    // closes, while HTTP/1.1 uses chunks.
    if (body && !contentLength && !head_) {
        if (http10_) {
            keepAlive_ = false;  // the end of the body is the end of the connection
        } else {
            chunked_ = true;
        }
    }
    std::string h = buildHead(contentLength, chunked_);
    if (!c_.writeAll({h})) failed_ = true;
    // With no body to send, the stream is already ended, so later write calls return false.
    if (!body || head_) ended_ = true;
    return !failed_;
}

bool ConnResponse::write(std::string_view data) {
    // Writing without beginStream starts a 200 stream with no declared length.
    if (!started()) beginStream(200, std::nullopt);
    if (!streaming_ || ended_ || failed_) return false;
    // An empty chunk would be read as the end of a chunked body, so empty data writes nothing.
    if (data.empty()) return true;
    // Bytes beyond the declared Content-Length fail before any of them are written.
    if (!account(data.size())) return false;
    bool ok;
    if (chunked_) {
        char size[32];
        // Each chunk is its size in hex, a CRLF, the data and a CRLF; 300 bytes give "12c\r\n".
        int k = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        ok = c_.writeAll({std::string_view(size, size_t(k)), data, "\r\n"});
    } else {
        ok = writeSliced({}, data);
    }
    if (!ok) failed_ = true;
    return ok;
}

bool ConnResponse::writeFile(int fd, uint64_t offset, uint64_t length) {
    if (!started()) beginStream(200, std::nullopt);
    if (!streaming_ || ended_ || failed_) return false;
    if (length == 0) return true;
    if (!account(length)) return false;
    bool ok;
    if (chunked_) {
        char size[32];
        // The chunk size line is sent with more set so it can travel with the file bytes.
        int k = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(length));
        ok = c_.writeAll({std::string_view(size, size_t(k))}, true) && c_.sendFileRange(fd, offset, length) &&
             c_.writeAll({"\r\n"});
    } else {
        ok = c_.sendFileRange(fd, offset, length);
    }
    if (!ok) failed_ = true;
    return ok;
}

void ConnResponse::endStream() {
    if (!streaming_ || ended_) return;
    ended_ = true;
    // After a failed write nothing more is sent; the connection is closed anyway.
    if (failed_) return;
    if (chunked_ && !c_.writeAll({"0\r\n\r\n"})) failed_ = true;
    // A body shorter than its Content-Length leaves the client waiting
    // for bytes that never come; only closing ends it.
    if (declared_ && written_ < *declared_) failed_ = true;
}

// After the handler returned: a handler that answered nothing answers
// 200 with an empty body, an open stream is ended.
void ConnResponse::finish() {
    if (!started()) {
        send(200, {});
    } else if (streaming_ && !ended_) {
        endStream();
    }
    // Streams do not settle the request body before their head, so the rest of it is drained here;
    // if it cannot be, the connection closes.
    if (streaming_ && !c_.bodyDone() && !c_.drainBody()) keepAlive_ = false;
}

void ConnResponse::begin(int status) {
    // A status outside 100 to 999 is sent as 500.
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    c_.responseStarted();
    // A handler's own "Connection: close" header ends the connection after this answer; buildHead
    // then writes that header itself.
    if (hasToken(headers_.get("Connection"), "close")) keepAlive_ = false;
}

// The request body must be consumed before the next request can be
// read; a body too large to throw away ends the connection instead,
// which the head then announces.
void ConnResponse::settleRequestBody() {
    if (keepAlive_ && !c_.bodyDone() && !c_.drainBody()) keepAlive_ = false;
}

std::optional<uint64_t> ConnResponse::declaredLength() const {
    std::string v = headers_.get("Content-Length");
    // At most 19 digits, so the value fits in 64 bits; a sign, space or any other character gives
    // no length.
    if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(v);
}

bool ConnResponse::account(uint64_t n) {
    // With 100 declared and 90 written, writing 20 more fails and nothing is counted or sent.
    if (declared_ && written_ + n > *declared_) {
        failed_ = true;
        return false;
    }
    written_ += n;
    return true;
}

bool ConnResponse::writeSliced(std::string_view first, std::string_view body) {
    // A body of 600 KiB leaves as the head, then slices of 256, 256 and 88 KiB.
    if (body.size() <= kWriteSlice) return c_.writeAll({first, body});
    if (!first.empty() && !c_.writeAll({first})) return false;
    for (size_t off = 0; off < body.size(); off += kWriteSlice) {
        if (!c_.writeAll({body.substr(off, kWriteSlice)})) return false;
    }
    return true;
}

void ConnResponse::finishWrite(bool ok) {
    if (!ok) failed_ = true;
}

std::string ConnResponse::buildHead(std::optional<uint64_t> length, bool chunked) {
    std::string s = "HTTP/1.1 " + std::to_string(status_) + " " + reasonPhrase(status_) + "\r\n";
    bool haveDate = false;
    for (const auto& [k, v] : headers_.list()) {
        if (!validHeaderName(k)) continue;
        // The framing headers are dropped because this writer sets them itself from length,
        // chunked and keepAlive_.
        if (equalFoldAscii(k, "Content-Length") || equalFoldAscii(k, "Transfer-Encoding") ||
            equalFoldAscii(k, "Connection"))
            continue;
        if (equalFoldAscii(k, "Date")) haveDate = true;
        s += k;
        s += ": ";
        s += oneLine(v);
        s += "\r\n";
    }
    // A Date header is added only when the handler did not set one.
    if (!haveDate) s += "Date: " + httpDate(std::time(nullptr)) + "\r\n";
    if (length) s += "Content-Length: " + std::to_string(*length) + "\r\n";
    if (chunked) s += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive_) {
        s += "Connection: close\r\n";
    } else if (http10_) {
        s += "Connection: keep-alive\r\n";
    }
    s += "\r\n";
    return s;
}

}  // namespace kvl
