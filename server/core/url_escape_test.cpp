/*
 * Checks both escapers against a table of mixed inputs, among them a NUL byte and bytes above
 * 0x7F, then over all 256 single bytes against a separate statement of which bytes each form
 * keeps.
 */
#include "core/url_escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kvl {
namespace {

struct EscapeCase {
    std::string in;
    std::string query;
    std::string path;
};

TEST(UrlEscape, Table) {
    const EscapeCase cases[] = {
        {"", "", ""},
        {"abcXYZ019", "abcXYZ019", "abcXYZ019"},
        {"-_.~", "-_.~", "-_.~"},
        {"a b", "a+b", "a%20b"},
        {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
        {"/;,?", "%2F%3B%2C%3F", "%2F%3B%2C%3F"},
        {"#%", "%23%25", "%23%25"},
        {"!*'()[]", "%21%2A%27%28%29%5B%5D", "%21%2A%27%28%29%5B%5D"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"pa\xC3\xBF", "pa%C3%BF", "pa%C3%BF"},
        {std::string("a\0b", 3), "a%00b", "a%00b"},
        {"\t\n\x7F", "%09%0A%7F", "%09%0A%7F"},
        {"p@ss w/rd?&x=1", "p%40ss+w%2Frd%3F%26x%3D1", "p@ss%20w%2Frd%3F&x=1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(queryEscape(c.in), c.query) << "query of " << c.in;
        EXPECT_EQ(pathEscape(c.in), c.path) << "path of " << c.in;
    }
}

TEST(UrlEscape, EveryByteClassified) {
    for (int b = 0; b < 256; ++b) {
        const std::string in(1, static_cast<char>(b));
        const bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
        const bool unreserved = alnum || b == '-' || b == '_' || b == '.' || b == '~';
        const bool pathExtra = b == '$' || b == '&' || b == '+' || b == ':' || b == '=' || b == '@';
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", b);
        // The expected value is built apart from the code under test, with snprintf giving a
        // percent sign and two upper-case hex digits; a space is the one byte that the query form
        // writes as + and the path form as %20.
        EXPECT_EQ(queryEscape(in), unreserved ? in : b == ' ' ? std::string("+") : std::string(hex)) << b;
        EXPECT_EQ(pathEscape(in), unreserved || pathExtra ? in : std::string(hex)) << b;
    }
}

}  // namespace
}  // namespace kvl
