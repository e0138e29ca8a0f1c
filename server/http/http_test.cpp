/*
 * Tests the HTTP request helpers: query splitting and percent decoding, cookie lookup, header
 * names that ignore case, reading a body up to a limit, taking the peer host from an address, and
 * the in-memory response. makeRequest builds a Request from a method, a target, an optional body
 * and an optional peer address. Each test then reads that Request only through its accessors. Most
 * tests run a table of cases and stream the input on failure, so the failing case can be
 * identified.
 */
#include "http.h"

#include <gtest/gtest.h>

namespace kvl {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseQuery, SplitsDecodesAndDropsBrokenPairs) {
    struct Case {
        std::string raw;
        Pairs want;
    };
    // A pair with a broken escape or a ';' is dropped whole and the pairs around it survive. Only
    // the first '=' splits a pair, and a pair without '=' gets an empty value.
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"q=hello+world&x=%41%2B", {{"q", "hello world"}, {"x", "A+"}}},
        {"flag&empty=", {{"flag", ""}, {"empty", ""}}},
        {"&&a=1&", {{"a", "1"}}},
        {"=v", {{"", "v"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"bad=%zz&good=1", {{"good", "1"}}},
        {"cut=%4&good=1", {{"good", "1"}}},
        {"semi=1;x=2&ok=3", {{"ok", "3"}}},
        {"k%20ey=v%C3%A4", {{"k ey", "v\xC3\xA4"}}},
    };
    // The expected vectors keep input order and repeated keys, so parseQuery must not sort or
    // merge pairs.
    for (const auto& c : cases) EXPECT_EQ(parseQuery(c.raw), c.want) << c.raw;
}

TEST(PercentDecode, PlusAndBrokenEscapes) {
    // The flag decides whether '+' becomes a space; "%20" is decoded either way.
    EXPECT_EQ(percentDecode("a+b%20c", false), "a+b c");
    EXPECT_EQ(percentDecode("a+b%20c", true), "a b c");
    // percentDecode keeps a broken or cut-off escape as literal text, while tryPercentDecode
    // rejects the whole input with nullopt.
    EXPECT_EQ(percentDecode("100%", false), "100%");
    EXPECT_EQ(percentDecode("%zz%41", false), "%zzA");
    EXPECT_EQ(tryPercentDecode("%2f", false), "/");
    EXPECT_EQ(tryPercentDecode("%2", false), std::nullopt);
    EXPECT_EQ(tryPercentDecode("%g0", false), std::nullopt);
}

TEST(RequestQuery, FirstValueAndPresence) {
    // The target is split at '?'. rawQuery keeps the undecoded text, and query() decodes '+' as a
    // space.
    Request r = makeRequest("GET", "/api/x?token=abc&token=def&empty=&sp=a+b");
    EXPECT_EQ(r.path, "/api/x");
    EXPECT_EQ(r.rawQuery, "token=abc&token=def&empty=&sp=a+b");
    // Only the first value of a repeated key is returned. A missing key also yields "", so
    // hasQuery is what tells an empty value from an absent one.
    EXPECT_EQ(r.query("token"), "abc");
    EXPECT_EQ(r.query("sp"), "a b");
    EXPECT_TRUE(r.hasQuery("empty"));
    EXPECT_FALSE(r.hasQuery("missing"));
    EXPECT_EQ(r.query("missing"), "");
}

TEST(RequestCookie, ParsesCookieHeaders) {
    struct Case {
        std::vector<std::string> headers;
        std::string name, want;
    };
    // The first valid match wins, even across several Cookie headers. Names match with case,
    // quotes are stripped, and a value holding a backslash is skipped in favour of a later one.
    const Case cases[] = {
        {{"kvl_session=abc123"}, "kvl_session", "abc123"},
        {{"a=1; kvl_session=xyz; b=2"}, "kvl_session", "xyz"},
        {{"  a=1 ;  kvl_session=spaced  "}, "kvl_session", "spaced"},
        {{"kvl_session=\"quoted\""}, "kvl_session", "quoted"},
        {{"kvl_session=first; kvl_session=second"}, "kvl_session", "first"},
        {{"other=1", "kvl_session=second-line"}, "kvl_session", "second-line"},
        {{"kvl_session=bad\\value; kvl_session=good"}, "kvl_session", "good"},
        {{"KVL_SESSION=upper"}, "kvl_session", ""},
        {{"novalue; kvl_session=ok"}, "kvl_session", "ok"},
        {{"bad name=1; x=2"}, "x", "2"},
        {{}, "kvl_session", ""},
    };
    for (const auto& c : cases) {
        Request r = makeRequest("GET", "/");
        for (const auto& h : c.headers) r.headers.add("Cookie", h);
        EXPECT_EQ(r.cookie(c.name), c.want) << (c.headers.empty() ? "" : c.headers[0]);
    }
}

TEST(Headers, NamesIgnoreCaseAndSetReplacesAll) {
    Headers h;
    h.add("X-A", "1");
    h.add("x-a", "2");
    h.add("Other", "o");
    EXPECT_EQ(h.get("X-a"), "1");
    // all() returns values in insertion order; set() replaces every casing of the name, so the
    // list shrinks from three entries to two.
    EXPECT_EQ(h.all("X-A"), (std::vector<std::string>{"1", "2"}));
    h.set("X-A", "3");
    EXPECT_EQ(h.all("x-a"), (std::vector<std::string>{"3"}));
    EXPECT_EQ(h.list().size(), 2u);
    h.remove("OTHER");
    EXPECT_FALSE(h.has("other"));
    EXPECT_EQ(h.get("missing"), "");
}

TEST(RequestBody, LimitMarksTruncation) {
    struct Case {
        std::string body;
        size_t limit;
        std::string want;
        bool truncated;
    };
    // Only a body longer than the limit is truncated: "hello" with limit 5 is whole, "hello!"
    // keeps 5 bytes and is marked.
    const Case cases[] = {
        {"", 10, "", false},
        {"hello", 10, "hello", false},
        {"hello", 5, "hello", false},
        {"hello!", 5, "hello", true},
        {std::string(100000, 'x'), 70000, std::string(70000, 'x'), true},
    };
    for (const auto& c : cases) {
        Request r = makeRequest("POST", "/", c.body);
        auto b = r.readBody(c.limit);
        // Here readBody is expected to return a value, because the body is already in memory.
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(b->bytes, c.want);
        EXPECT_EQ(b->truncated, c.truncated);
    }
}

TEST(MakeRequest, PeerHostFromAddress) {
    EXPECT_EQ(makeRequest("GET", "/", "", "192.168.1.5:1234").peerHost, "192.168.1.5");
    EXPECT_EQ(makeRequest("GET", "/", "", "[fe80::1]:80").peerHost, "fe80::1");
    EXPECT_EQ(makeRequest("GET", "/a%20b").path, "/a b");
}

TEST(MemoryResponse, FirstAnswerCountsAndFileRangeIsCopied) {
    MemoryResponse res;
    // A second send is ignored, so status and body stay those of the first.
    res.send(201, "one");
    res.send(500, "two");
    EXPECT_EQ(res.status(), 201);
    EXPECT_EQ(res.body, "one");

    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("0123456789", f);
    // The flush puts the bytes into the descriptor before sendFile reads it through fileno.
    std::fflush(f);
    MemoryResponse file;
    // Offset 2 and length 5 take "23456" from "0123456789", written after the prefix.
    file.sendFile(206, fileno(f), 2, 5, "pre:");
    EXPECT_EQ(file.status(), 206);
    EXPECT_EQ(file.body, "pre:23456");
    std::fclose(f);
}

}  // namespace
}  // namespace kvl
