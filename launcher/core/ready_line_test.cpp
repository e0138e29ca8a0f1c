/*
 * Drives ReadyLineReader with sequences of chunks and checks the collected addresses, including
 * those that finish reports. It then tests isValidUtf8 and isWebAddress on tables of inputs. Each
 * reader case uses a fresh reader, so no buffered state carries over between cases.
 */
#include "core/ready_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvl::launcher {
namespace {

using Lines = std::vector<std::string>;

struct ReaderCase {
    const char* name;
    std::vector<std::string> chunks;
    Lines expected;  // addresses found, including at the end of the output
};

TEST(ReadyLineReader, FindsReadyLinesAcrossChunks) {
    const std::string longLine = "KVL_READY http://" + std::string(5000, 'a');
    const ReaderCase cases[] = {
        {"one line", {"KVL_READY http://kavolin.local:8790\n"}, {"http://kavolin.local:8790"}},
        {"split across chunks", {"KVL_REA", "DY http://kav", "olin.local\n"}, {"http://kavolin.local"}},
        {"among other lines", {"hello\nKVL_READY  \thttp://a \t\nbye\n"}, {"http://a"}},
        {"two in one chunk (a restarted image)", {"KVL_READY http://a\nKVL_READY http://b\n"}, {"http://a", "http://b"}},
        {"character split across chunks", {"KVL_READY http://k\xc3", "\xa4.local\n"}, {"http://k\xc3\xa4.local"}},
        {"not UTF-8", {"KVL_READY http://\xff\n", "KVL_READY http://ok\n"}, {"http://ok"}},
        {"prefix not at the start", {"x KVL_READY http://a\n"}, {}},
        {"prefix in another case", {"kvl_ready http://a\n"}, {}},
        {"no space after the prefix", {"KVL_READYhttp://a\n"}, {}},
        {"no address", {"KVL_READY \t \n"}, {}},
        {"empty lines", {"\n\n\nKVL_READY http://a\n\n"}, {"http://a"}},
        {"overlong line dropped whole", {longLine, "\nKVL_READY http://b\n"}, {"http://b"}},
        {"overlong line in many chunks", {"KVL_READY ", std::string(3000, 'x'), std::string(3000, 'y'), "z\nKVL_READY http://c\n"},
         {"http://c"}},
        {"last line without line feed", {"log\nKVL_READY http://end"}, {"http://end"}},
    };
    for (const auto& c : cases) {
        ReadyLineReader r;
        Lines got;
        for (const auto& chunk : c.chunks)
            for (auto& a : r.feed(chunk)) got.push_back(a);
        for (auto& a : r.finish()) got.push_back(a);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// A ready line without its line feed yields nothing from feed, and text after the last line feed
// stays buffered until finish.
TEST(ReadyLineReader, ALineCountsOnceItsLineFeedArrives) {
    ReadyLineReader r;
    EXPECT_TRUE(r.feed("KVL_READY http://kavolin.local").empty());
    EXPECT_EQ(r.feed(":8790\nnext"), Lines{"http://kavolin.local:8790"});
    EXPECT_TRUE(r.finish().empty());  // "next" is no ready line
}

TEST(ReadyLine, Utf8Validation) {
    const std::pair<const char*, bool> cases[] = {
        {"plain", true},
        {"kavolin \xc2\xb7 l\xc3\xa4uft \xe2\x80\xa6", true},
        {"\xf0\x9f\x93\xba", true},
        {"\xc0\xaf", false},          // overlong encoding
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe2\x80", false},          // cut short
        {"\x80", false},
    };
    for (auto [s, ok] : cases) EXPECT_EQ(isValidUtf8(s), ok) << s;
}

TEST(ReadyLine, WebAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"http://kavolin.local", true},
        {"http://kavolin.local:8790", true},
        {"HTTPS://Kavolin.local/path?q=1", true},
        {"http://[::1]:8790/", true},
        {"http://", false},
        {"http://:8790", false},
        {"http://user@/x", false},
        {"kavolin.local:8790", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"--help", false},
        {"http://kavolin .local", false},
        {"http://kavolin.local\n", false},
        {"", false},
    };
    for (auto [url, ok] : cases) EXPECT_EQ(isWebAddress(url), ok) << url;
}

}  // namespace
}  // namespace kvl::launcher
