// File delivery under the conditional and range headers a client sends:
// serveContent as every file route calls it, checked against the content it
// was given (the status, Content-Length, Content-Range and each part of a
// multipart/byteranges answer), and the HTTP date reader on the same header
// values.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/static_files.h"

namespace {

// "bytes <first>-<last>/<size>" → the part's start and length.
bool readContentRange(std::string_view v, uint64_t size, uint64_t& start, uint64_t& length) {
    // The trailing %c makes sscanf return 4 when characters follow the size, so exactly 3 means
    // the value ends right after it. Example: "bytes 2-5/10" with size 10 gives start 2, length 4;
    // "bytes 2-5/10x" is rejected.
    unsigned long long a = 0, b = 0, n = 0;
    char tail = 0;
    std::string s(v);
    if (std::sscanf(s.c_str(), "bytes %llu-%llu/%llu%c", &a, &b, &n, &tail) != 3) return false;
    // The total must equal the content's size and the last byte must lie inside it: for size 10,
    // "bytes 5-10/10" fails because 10 >= 10.
    if (n != size || b < a || b >= size) return false;
    start = a;
    length = b - a + 1;
    return true;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// Only values that parse as an HTTP date are checked; formatting the parsed time and parsing it
// again must give the same time.
void checkDate(const std::string& value) {
    auto t = kvl::parseHttpDate(value);
    if (!t) return;
    auto again = kvl::parseHttpDate(kvl::httpDate(*t));
    check(again && *again == *t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Bytes are consumed in a fixed order: content up to 4096 bytes, method, then each conditional
    // header behind its own coin flip.
    const std::string content = in.ConsumeRandomLengthString(4096);
    const char* methods[] = {"GET", "HEAD", "POST", "PUT"};
    kvl::Request req = kvl::makeRequest(methods[in.ConsumeIntegralInRange(0, 3)], "/datei");
    const char* names[] = {"Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"};
    for (const char* name : names)
        if (in.ConsumeBool()) req.headers.add(name, in.ConsumeRandomLengthString(256));
    kvl::MemoryResponse res;
    // The ETag, when present, is set on the response before serveContent runs.
    if (in.ConsumeBool()) res.setHeader("ETag", in.ConsumeRandomLengthString(64));
    // Picks a file name with an extension or one without.
    const bool typed = in.ConsumeBool();
    // File times of real files: from 1970 to the year 9999.
    kvl::Time mod = kvl::Time::fromUnix(in.ConsumeIntegralInRange<int64_t>(0, 253402300799));
    std::string rest = in.ConsumeRemainingBytesAsString();
    // The remaining bytes become a second Range header, so a request can carry two.
    if (!rest.empty()) req.headers.add("Range", rest);

    // Every header value, both Range values included, goes through the date check.
    for (const auto& [k, v] : req.headers.list()) checkDate(v);

    kvl::serveContent(req, res, typed ? "film.ts" : "datei", mod, kvl::Content::memory(content));

    const int status = res.status();
    const std::string length = res.headers().get("Content-Length");
    // Any status other than 200, 206, 304, 412 or 416 aborts.
    switch (status) {
    case 200:
        // A 200 carries the whole content unchanged, with its size as Content-Length.
        check(res.body == content && length == std::to_string(content.size()));
        break;
    case 206: {
        check(length == std::to_string(res.body.size()));
        const std::string type = res.headers().get("Content-Type");
        constexpr std::string_view kMultipart = "multipart/byteranges; boundary=";
        if (!type.starts_with(kMultipart)) {
            uint64_t start, len;
            // A single-part 206 must name a range inside the content, and the body must be exactly
            // those bytes.
            check(readContentRange(res.headers().get("Content-Range"), content.size(), start, len));
            check(res.body == content.substr(start, len));
            break;
        }
        // Parts in ascending order, apart from each other, each with the bytes
        // its Content-Range names.
        const std::string boundary = "--" + type.substr(kMultipart.size());
        std::string_view body = res.body;
        check(body.starts_with(boundary));
        body.remove_prefix(boundary.size());
        uint64_t after = 0;
        int parts = 0;
        while (!body.starts_with("--\r\n")) {
            auto headEnd = body.find("\r\n\r\n");
            check(headEnd != std::string_view::npos);
            std::string_view head = body.substr(0, headEnd);
            constexpr std::string_view kRange = "\r\nContent-Range: ";
            auto at = head.find(kRange);
            check(at != std::string_view::npos);
            // If Content-Range is the last head line, lineEnd is npos and the oversized length
            // makes substr take the rest of the head.
            auto lineEnd = head.find("\r\n", at + kRange.size());
            uint64_t start, len;
            check(readContentRange(head.substr(at + kRange.size(), lineEnd - at - kRange.size()), content.size(), start,
                                   len));
            // Strictly greater means parts neither overlap nor touch: after a part covering bytes
            // 0–3, after is 4, so the next must start at 5 or later.
            check(parts == 0 || start > after);
            body.remove_prefix(headEnd + 4);
            check(body.substr(0, len) == std::string_view(content).substr(start, len));
            body.remove_prefix(len);
            check(body.starts_with("\r\n" + boundary));
            body.remove_prefix(2 + boundary.size());
            after = start + len;
            ++parts;
        }
        // A multipart answer needs at least two parts, and nothing may follow the closing
        // "--\r\n".
        check(parts >= 2 && body == "--\r\n");
        break;
    }
    case 304:
    case 412:
        check(res.body.empty());
        break;
    case 416:
        // A 416 is accepted without checking its headers or body.
        break;
    default:
        std::abort();
    }
    return 0;
}
