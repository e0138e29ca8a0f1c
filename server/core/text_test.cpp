#include "core/text.h"

#include <gtest/gtest.h>

namespace kvl {
namespace {

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceOnBothEnds) {
    EXPECT_EQ(trimSpace("  \t acc \n"), "acc");
    EXPECT_EQ(trimSpace("\u00A0acc\u3000"), "acc");
    EXPECT_EQ(trimSpace("a b"), "a b");
    EXPECT_EQ(trimSpace(" \u2003 "), "");
    EXPECT_EQ(trimSpace(" \xff "), "\xff");  // a broken byte is not space
}

TEST(Utf8, CutNeverSplitsACharacter) {
    EXPECT_EQ(cutUtf8("abc", 5), "abc");
    EXPECT_EQ(cutUtf8("aä", 2), "a");  // ä takes two bytes
    EXPECT_EQ(cutUtf8("aä", 3), "aä");
    EXPECT_TRUE(validUTF8("Grüße"));
    EXPECT_FALSE(validUTF8("\xc3"));
    EXPECT_FALSE(validUTF8("\xed\xa0\x80"));  // a surrogate
}

TEST(FoldKey, SameKeyExactlyWhenEqualFold) {
    const char* texts[] = {"Jörg", "JÖRG", "jörg", "Jorg", "Maße", "MASSE", "ſtern", "Stern", "ΣΟΦΟΣ", "σοφος",
                           "σοφοσ", "İstanbul", "istanbul", "K", "\u212A", "k", "a\xff" "b", "A\xff" "B", "a\xfe" "b", ""};
    for (const char* a : texts)
        for (const char* b : texts)
            EXPECT_EQ(foldKey(a) == foldKey(b), equalFold(a, b)) << a << " / " << b;
}

TEST(Base64, StrictPaddedStandardAlphabet) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"S2lubw==", "Kino"}, {"S2lubzI=", "Kino2"}, {"", ""},
        {"S2lubw", std::nullopt},    // no padding
        {"S2l=bw==", std::nullopt},  // data after padding
        {"S2lu_w==", std::nullopt},  // URL alphabet
    };
    for (const auto& c : cases) EXPECT_EQ(decodeBase64(c.in), c.out) << c.in;
    // "Kino" itself is valid Base64, but what it decodes to is not text.
    EXPECT_TRUE(decodeBase64("Kino"));
    EXPECT_FALSE(decodeBase64Text("Kino"));
    EXPECT_EQ(decodeBase64Text("S2lubw=="), "Kino");
}

}  // namespace
}  // namespace kvl
