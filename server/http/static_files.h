#pragma once
// Serving a file's bytes the way browsers and players expect: a content type,
// validators, conditional requests (304/412) and byte ranges (206/416,
// multipart/byteranges for several ranges). Also the HTTP date format and
// content sniffing, which the listener uses too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http.h"
#include "core/time.h"

namespace kvl {

// The bytes to serve: a span in memory, or an open file with its size. A file
// is sent range by range with Response::sendFile/writeFile, never read whole.
struct Content {
    std::string_view data;  // memory content, when fd < 0
    int fd = -1;            // an open file, owned by the caller
    uint64_t size = 0;

    static Content memory(std::string_view d) { return Content{d, -1, d.size()}; }
    static Content file(int fd, uint64_t size) { return Content{{}, fd, size}; }
};

// Answers `req` with `content`. `name` picks the content type by extension
// when the response has no Content-Type yet (else the first 512 bytes are
// sniffed). A zero `modTime` (or the Unix epoch) sends no Last-Modified and
// disables the date conditions. An ETag set on `res` beforehand takes part in
// If-Match, If-None-Match and If-Range.
void serveContent(Request& req, Response& res, std::string_view name, Time modTime, const Content& content);

// The content type for the extension of `name`, or "" when unknown.
std::string_view contentTypeByExtension(std::string_view name);

// The content type of data judged from its first bytes (at most 512 looked
// at): common image, audio/video, archive and markup signatures, then
// "text/plain; charset=utf-8" for text, else "application/octet-stream".
std::string sniffContentType(std::string_view data);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(int64_t unixSec);

// Reads an HTTP date in IMF-fixdate, RFC 850 ("Sunday, 06-Nov-94 08:49:37
// GMT") or asctime ("Sun Nov  6 08:49:37 1994") form; Unix seconds.
std::optional<int64_t> parseHttpDate(std::string_view s);

}  // namespace kvl
