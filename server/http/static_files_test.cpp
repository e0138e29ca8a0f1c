/*
 * Tests serveContent and the date and content-type helpers by calling them directly, with no
 * listener. serve() builds a Request with the given headers, optionally sets an ETag on a
 * MemoryResponse, and always passes the fixed modification time kMod. Each case therefore differs
 * only in headers, method, tag, content and name. Table-driven cases cover date formatting and
 * parsing, lookup by extension and sniffing, single and multiple byte ranges with merging and the
 * sixteen-range limit, conditional requests and If-Range. The multipart cases are checked twice,
 * once from memory and once from a temporary file, by parsing the body with splitMultipart.
 */
#include "static_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace kvl {
namespace {

// Offsets are easy to read back: bytes 0-9 are the digits and 10-19 are a-j, so a range of 15-100
// yields "fghij".
constexpr std::string_view kBody = "0123456789abcdefghij";  // 20 bytes
const Time kMod = Time::fromUnix(1700000000);               // Tue, 14 Nov 2023 22:13:20 GMT
// Must equal httpDate(kMod.sec) exactly. The If-Modified-Since and If-Range cases compare against
// this text.
constexpr std::string_view kModText = "Tue, 14 Nov 2023 22:13:20 GMT";

// The defaults serve all 20 bytes of kBody under the name clip.txt. An empty etag sets no ETag
// header, so the date-only cases run with no tag conditions.
MemoryResponse serve(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET",
                     std::string etag = {}, Content content = Content::memory(kBody), std::string name = "clip.txt") {
    Request req = makeRequest(method, "/" + name);
    for (auto& [k, v] : headers) req.headers.add(k, v);
    MemoryResponse res;
    // The tag must be on the response before serveContent runs, or If-Match, If-None-Match and
    // If-Range have nothing to compare against.
    if (!etag.empty()) res.setHeader("Etag", etag);
    serveContent(req, res, name, kMod, content);
    return res;
}

TEST(HttpDate, FormatsAndParsesAllThreeForms) {
    EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(httpDate(kMod.sec), kModText);
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    // The two-digit year 94 must map to 1994, the same second as the fixdate form.
    EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
    EXPECT_EQ(parseHttpDate(kModText), kMod.sec);
    // Each is rejected for a different reason: empty input, no date form at all, a zone other than
    // GMT, a day not in the month, an hour past 23, and an unknown weekday name.
    for (std::string_view bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 31 Feb 1994 08:49:37 GMT",
                                 "Sun, 06 Nov 1994 25:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT"}) {
        EXPECT_EQ(parseHttpDate(bad), std::nullopt) << bad;
    }
}

TEST(ContentType, ByExtensionElseSniffed) {
    const std::pair<std::string_view, std::string_view> byExt[] = {
        {"index.html", "text/html; charset=utf-8"},  {"app.js", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},    {"changelog.json", "application/json"},
        {"logo.svg", "image/svg+xml"},               {"avatars/fox.png", "image/png"},
        {"a.JPG", "image/jpeg"},                     {"b.jpeg", "image/jpeg"},
        {"testvideo.mp4", "video/mp4"},              {"seg.ts", "video/mp2t"},
        {"hls.m3u8", "application/vnd.apple.mpegurl"}, {"noext", ""},
        {"x.unknownext", ""},
    };
    // "a.JPG" expecting image/jpeg shows the lookup ignores case. A name with no extension, or an
    // unknown one, gives "".
    for (auto [name, want] : byExt) EXPECT_EQ(contentTypeByExtension(name), want) << name;

    // Leading spaces before markup still sniff as HTML. Control bytes with no known signature fall
    // to application/octet-stream rather than text.
    const std::pair<std::string, std::string_view> sniffed[] = {
        {"\x89PNG\r\n\x1a\n rest", "image/png"},
        {"\xFF\xD8\xFF\xE0 jfif", "image/jpeg"},
        {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {"<p>x</p>", "text/html; charset=utf-8"},
        {"plain words\n", "text/plain; charset=utf-8"},
        {std::string("\x00\x01\x02\x03", 4), "application/octet-stream"},
        {std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "mp42isom", 24), "video/mp4"},
        {"GIF89a....", "image/gif"},
    };
    for (const auto& [data, want] : sniffed) EXPECT_EQ(sniffContentType(data), want) << data;

    // "photo" has no extension, so the Content-Type can only come from sniffing the PNG signature.
    auto res = serve({}, "GET", {}, Content::memory("\x89PNG\r\n\x1a\nxxxx"), "photo");
    EXPECT_EQ(res.headers().get("Content-Type"), "image/png");
}

TEST(ServeContent, WholeBodyWithValidators) {
    auto res = serve({});
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.body, kBody);
    EXPECT_EQ(res.headers().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers().get("Last-Modified"), kModText);
    // Accept-Ranges is advertised even on a plain 200 with no Range header.
    EXPECT_EQ(res.headers().get("Accept-Ranges"), "bytes");
    EXPECT_EQ(res.headers().get("Content-Length"), "20");
}

TEST(ServeContent, SingleRanges) {
    struct Case {
        std::string range;
        int status;
        std::string body, contentRange;
    };
    const Case cases[] = {
        {"bytes=0-4", 206, "01234", "bytes 0-4/20"},
        {"bytes=5-", 206, "56789abcdefghij", "bytes 5-19/20"},
        {"bytes=-3", 206, "hij", "bytes 17-19/20"},
        {"bytes=-100", 206, std::string(kBody), "bytes 0-19/20"},
        {"bytes=15-100", 206, "fghij", "bytes 15-19/20"},
        {"bytes= 2-3 ", 206, "23", "bytes 2-3/20"},
        {"bytes=20-30", 416, "invalid range: failed to overlap\n", "bytes */20"},
        {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */20"},
        {"bytes=5-2", 416, "invalid range\n", ""},
        {"bytes=x-1", 416, "invalid range\n", ""},
        {"items=0-1", 416, "invalid range\n", ""},
        {"bytes=0-5,0-5,0-5,0-5", 200, std::string(kBody), ""},  // adds up to more than the whole
        {"bytes=4-6,0-4", 206, "0123456", "bytes 0-6/20"},          // overlapping ones become one
        {"bytes=0-1,2-3", 206, "0123", "bytes 0-3/20"},             // so do touching ones
        {"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,10-10,11-11,12-12,13-13,14-14,15-15,16-16", 206,
         "0123456789abcdefg", "bytes 0-16/20"},
        {"bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,1-1,3-3,5-5,7-7,9-9,11-11,13-13,15-15,17-17", 206,
         "0123456789abcdefghi", "bytes 0-18/20"},  // out of order, merged to one
    };
    // Seventeen touching one-byte ranges merge into the single span 0-16, so they yield a 206.
    // Seventeen separate ranges would give 200, as AtMostSixteenSeparateRanges shows. The last
    // case is given out of order and still merges to 0-18.
    for (const auto& c : cases) {
        auto res = serve({{"Range", c.range}});
        EXPECT_EQ(res.status(), c.status) << c.range;
        EXPECT_EQ(res.body, c.body) << c.range;
        EXPECT_EQ(res.headers().get("Content-Range"), c.contentRange) << c.range;
        if (c.status == 206) {
            EXPECT_EQ(res.headers().get("Content-Length"), std::to_string(c.body.size())) << c.range;
        }
    }
}

// On empty content, offset 0 cannot overlap, yet the answer is a 200 with an empty body rather
// than a 416.
TEST(ServeContent, EmptyContentIgnoresUnsatisfiableRange) {
    auto res = serve({{"Range", "bytes=0-10"}}, "GET", {}, Content::memory(""));
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.body, "");
}

// Splits a multipart/byteranges body into (headers, data) parts.
std::vector<std::pair<std::string, std::string>> splitMultipart(const std::string& body, const std::string& boundary) {
    std::vector<std::pair<std::string, std::string>> parts;
    std::string delim = "--" + boundary;
    size_t pos = body.find(delim);
    while (pos != std::string::npos) {
        pos += delim.size();
        // A delimiter followed by "--" is the closing one and ends the parts.
        if (body.compare(pos, 2, "--") == 0) break;
        // Skips the CRLF that ends each delimiter line.
        pos += 2;  // CRLF
        size_t headEnd = body.find("\r\n\r\n", pos);
        // The CRLF before the next delimiter belongs to the framing, so it is left out of the
        // part's data.
        size_t next = body.find("\r\n" + delim, headEnd);
        parts.emplace_back(body.substr(pos, headEnd - pos), body.substr(headEnd + 4, next - headEnd - 4));
        // Moves to the next delimiter itself, past the CRLF in front of it.
        pos = next + 2;
    }
    return parts;
}

// Both callers request "bytes=0-1,10-12" from kBody, so exactly two parts are expected: "01" and
// "abc", each with its own Content-Range and the text content type.
void expectMultipart(const MemoryResponse& res) {
    EXPECT_EQ(res.status(), 206);
    std::string ctype = res.headers().get("Content-Type");
    ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
    // The boundary is everything after the only "=" in "multipart/byteranges; boundary=...".
    std::string boundary = ctype.substr(ctype.find('=') + 1);
    // Content-Length must count the whole multipart body, framing included.
    EXPECT_EQ(res.headers().get("Content-Length"), std::to_string(res.body.size()));
    auto parts = splitMultipart(res.body, boundary);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].first, "Content-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8");
    EXPECT_EQ(parts[0].second, "01");
    EXPECT_EQ(parts[1].first, "Content-Range: bytes 10-12/20\r\nContent-Type: text/plain; charset=utf-8");
    EXPECT_EQ(parts[1].second, "abc");
    // The body must end with the closing delimiter and its CRLF.
    EXPECT_TRUE(res.body.ends_with("\r\n--" + boundary + "--\r\n"));
}

// Each range is one byte at an even offset, leaving a one-byte gap so no two merge. Sixteen such
// ranges give a multipart 206. Seventeen make serveContent ignore the Range header and send all
// 100 bytes with 200.
TEST(ServeContent, AtMostSixteenSeparateRanges) {
    const std::string content(100, 'x');
    auto ranges = [](int n) {
        std::string h = "bytes=";
        // For n=3 this builds "bytes=0-0,2-2,4-4".
        for (int i = 0; i < n; ++i) h += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
        return h;
    };
    auto sixteen = serve({{"Range", ranges(16)}}, "GET", {}, Content::memory(content));
    EXPECT_EQ(sixteen.status(), 206);
    EXPECT_TRUE(sixteen.headers().get("Content-Type").starts_with("multipart/byteranges"));
    auto seventeen = serve({{"Range", ranges(17)}}, "GET", {}, Content::memory(content));
    EXPECT_EQ(seventeen.status(), 200);
    EXPECT_EQ(seventeen.body, content);
}

TEST(ServeContent, MultipleRangesFromMemoryAndFile) {
    expectMultipart(serve({{"Range", "bytes=0-1,10-12"}}));

    // A real descriptor exercises the file path of Content. fflush makes the written bytes
    // readable through fileno(f).
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(kBody.data(), 1, kBody.size(), f);
    std::fflush(f);
    expectMultipart(serve({{"Range", "bytes=0-1,10-12"}}, "GET", {}, Content::file(fileno(f), kBody.size())));
    auto single = serve({{"Range", "bytes=3-5"}}, "GET", {}, Content::file(fileno(f), kBody.size()));
    EXPECT_EQ(single.status(), 206);
    EXPECT_EQ(single.body, "345");
    std::fclose(f);
}

TEST(ServeContent, Conditionals) {
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string method = "GET";
        std::string etag;
        int status;
    };
    // Ten seconds either side of kMod: "before" is older than the content and "after" is newer.
    const std::string before = httpDate(kMod.sec - 10), after = httpDate(kMod.sec + 10);
    // If-None-Match compares weakly, so W/"v1" matches "v1". On POST a match gives 412 instead of
    // 304. If-Modified-Since applies only to GET and is ignored when If-None-Match is present, as
    // "etag wins over date" shows. If-Match compares strongly, so a weak tag fails even against
    // itself.
    const Case cases[] = {
        {"etag matches", {{"If-None-Match", "\"v1\""}}, "GET", "\"v1\"", 304},
        {"weak etag matches", {{"If-None-Match", "W/\"v1\""}}, "GET", "\"v1\"", 304},
        {"etag in list", {{"If-None-Match", "\"a\", \"v1\""}}, "GET", "\"v1\"", 304},
        {"star", {{"If-None-Match", "*"}}, "GET", "\"v1\"", 304},
        {"etag differs", {{"If-None-Match", "\"v2\""}}, "GET", "\"v1\"", 200},
        {"none-match on POST", {{"If-None-Match", "\"v1\""}}, "POST", "\"v1\"", 412},
        {"not modified since", {{"If-Modified-Since", std::string(kModText)}}, "GET", "", 304},
        {"modified since", {{"If-Modified-Since", before}}, "GET", "", 200},
        {"modified-since ignored for POST", {{"If-Modified-Since", after}}, "POST", "", 200},
        {"etag wins over date", {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", after}}, "GET", "\"v1\"", 200},
        {"bad date ignored", {{"If-Modified-Since", "garbage"}}, "GET", "", 200},
        {"if-match fails", {{"If-Match", "\"v2\""}}, "GET", "\"v1\"", 412},
        {"if-match weak fails", {{"If-Match", "W/\"v1\""}}, "GET", "W/\"v1\"", 412},
        {"if-match ok", {{"If-Match", "\"v1\""}}, "GET", "\"v1\"", 200},
        {"unmodified since earlier", {{"If-Unmodified-Since", before}}, "GET", "", 412},
        {"unmodified since later", {{"If-Unmodified-Since", after}}, "GET", "", 200},
    };
    for (const auto& c : cases) {
        auto res = serve(c.headers, c.method, c.etag);
        EXPECT_EQ(res.status(), c.status) << c.what;
        // A 304 carries no body and no Content-Type. Last-Modified is kept only when no ETag was
        // set.
        if (c.status == 304) {
            EXPECT_EQ(res.body, "") << c.what;
            EXPECT_FALSE(res.headers().has("Content-Type")) << c.what;
            EXPECT_EQ(res.headers().has("Last-Modified"), c.etag.empty()) << c.what;
        }
    }
}

TEST(ServeContent, IfRangeDecidesBetweenPartAndWhole) {
    struct Case {
        std::string ifRange, etag;
        int status;
    };
    // A date must equal Last-Modified exactly; one second earlier already gives the whole body. A
    // tag must match strongly.
    const Case cases[] = {
        {std::string(kModText), "", 206},
        {httpDate(kMod.sec - 1), "", 200},
        {"\"v1\"", "\"v1\"", 206},
        {"\"v2\"", "\"v1\"", 200},
        {"W/\"v1\"", "W/\"v1\"", 200},  // weak tags never satisfy If-Range
    };
    for (const auto& c : cases) {
        auto res = serve({{"Range", "bytes=0-1"}, {"If-Range", c.ifRange}}, "GET", c.etag);
        EXPECT_EQ(res.status(), c.status) << c.ifRange;
        EXPECT_EQ(res.body, c.status == 206 ? "01" : std::string(kBody)) << c.ifRange;
    }
}

// Time{} is the zero time, which disables the date conditions. An If-Modified-Since of the epoch
// would otherwise match and give 304; here it gets 200.
TEST(ServeContent, ZeroTimeSendsNoLastModified) {
    Request req = makeRequest("GET", "/x.txt");
    req.headers.add("If-Modified-Since", httpDate(0));
    MemoryResponse res;
    serveContent(req, res, "x.txt", Time{}, Content::memory("abc"));
    EXPECT_EQ(res.status(), 200);
    EXPECT_FALSE(res.headers().has("Last-Modified"));
}

}  // namespace
}  // namespace kvl
