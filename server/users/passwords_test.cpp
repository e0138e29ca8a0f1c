/*
 * Tests the password functions: a known PBKDF2 result at the real iteration count, and fresh salts
 * with round trips at a reduced count. It also covers the code-point length rule on multibyte
 * input, the constant-time comparison, and user-name comparison with equalFold across letter cases
 * and scripts.
 */
#include "users/passwords.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace kvl {
namespace {

// Same as: openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:geheim123
//   -kdfopt salt:0123456789abcdef0123456789abcdef -kdfopt iter:210000 PBKDF2
TEST(Passwords, DerivesTheKnownKeyWithTheRealIterationCount) {
    // Pins the constant, so a changed count fails here before the expected key below is blamed.
    ASSERT_EQ(kPasswordIterations, 210000);
    auto key = derivePasswordKey("geheim123", "0123456789abcdef0123456789abcdef", kPasswordIterations);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, "780748c674fa88b514dcdff85a7c20109be2ec8aa6d02fa10c204964e01d52a4");
}

TEST(Passwords, HashUsesAFreshHexSaltAsTextAndChecksBack) {
    // 1000 iterations keep the test fast. Every checkPassword call below must pass the same count
    // to match.
    auto a = hashPassword("geheim123", 1000);
    auto b = hashPassword("geheim123", 1000);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->salt.size(), 32u);
    EXPECT_EQ(a->hash.size(), 64u);
    EXPECT_EQ(a->hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a->salt, b->salt);
    // Same password but different salts, so the derived keys differ too.
    EXPECT_NE(a->hash, b->hash);
    EXPECT_EQ(a->hash, *derivePasswordKey("geheim123", a->salt, 1000));

    User u{.Hash = a->hash, .Salt = a->salt};
    EXPECT_TRUE(checkPassword(u, "geheim123", 1000));
    EXPECT_FALSE(checkPassword(u, "geheim124", 1000));
    EXPECT_FALSE(checkPassword(u, "", 1000));
    // Without an explicit count the default applies, which derives a different key from the same
    // salt.
    EXPECT_FALSE(checkPassword(u, "geheim123"));  // the real count gives another key
    // One digit short: equalConstantTime rejects the length mismatch before comparing any bytes.
    u.Hash = a->hash.substr(0, 63);
    EXPECT_FALSE(checkPassword(u, "geheim123", 1000));
    // An empty user still derives a 64-digit key from the empty salt, which cannot equal the empty
    // stored hash.
    EXPECT_FALSE(checkPassword(User{}, "", 1000));
}

TEST(Passwords, RuleCountsCodePoints) {
    struct Case {
        std::string pw;
        bool ok;
    } cases[] = {
        {"1234567", false},
        {"12345678", true},
        {"12345678901234567890", true},
        {"123456789012345678901", false},
        {"äöüäöüäö", true},                                      // 8 code points, 16 bytes
        {"äöüäöüäöüäöüäöüäöüäö", true},                          // 20 code points, 40 bytes
        {"äöüäöüäöüäöüäöüäöüäöü", false},                        // 21
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80" "abcd", false},  // 3 emoji + 4 = 7
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80" "abcde", true},
        {"", false},
    };
    // Each four-byte emoji counts as one code point. Three of them plus "abcd" make 7, below the
    // minimum; with "abcde" they make 8 and pass.
    for (const auto& c : cases) EXPECT_EQ(passwordRuleOK(c.pw), c.ok) << c.pw;
}

TEST(Passwords, ConstantTimeCompare) {
    EXPECT_TRUE(equalConstantTime("abc", "abc"));
    EXPECT_FALSE(equalConstantTime("abc", "abd"));
    EXPECT_FALSE(equalConstantTime("abc", "abcd"));
    EXPECT_TRUE(equalConstantTime("", ""));
}

TEST(UserNames, CompareWithoutRegardToCase) {
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"admin", "Admin", true},  {"ADMIN", "admin", true},      {"Jörg", "JÖRG", true},
        {"straße", "STRAẞE", true}, {"Łukasz", "łukasz", true},   {"Ärger", "ärger", true},
        {"admin", "admins", false}, {"admin", "adnim", false},     {"", "", true},
        {"ı", "I", false},
    };
    // All pairs are expected equal except the differing names and the dotless ı against I. That
    // includes ß against the capital ẞ, and letters outside ASCII in either case.
    for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace kvl
