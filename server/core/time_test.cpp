/*
 * Checks the Time value type: parsing and writing RFC 3339 text with its offset, comparison by
 * instant, conversion to and from Unix seconds and nanoseconds, local offsets under a fixed zone
 * rule, and the civil-date helpers. The LocalZone fixture swaps the process TZ for one test and
 * restores it afterwards, so only tests built on it depend on local time.
 */
#include "time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace kvl {
namespace {

// Central European time as a POSIX rule, so no zone database is needed.
class LocalZone : public ::testing::Test {
protected:
    // The POSIX rule means one hour ahead of UTC, with a summer zone from the last Sunday of March
    // to the last Sunday of October; tzset makes the C library use it before any conversion runs.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
    // Puts back the earlier TZ, or removes it if there was none, and calls tzset again so later
    // tests see the process zone unchanged.
    void TearDown() override {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

// A fraction loses its trailing zeros and keeps at most nine digits, a zero fraction vanishes,
// +00:00 is written as Z, and any other offset is written back as parsed.
TEST(Time, WrittenFormKeepsOffsetAndTrimsFraction) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"2025-03-01T20:15:00.5+01:00", "2025-03-01T20:15:00.5+01:00"},
        {"2025-03-01T20:15:00.500000000+01:00", "2025-03-01T20:15:00.5+01:00"},
        {"2025-03-01T20:15:00.123456789-05:30", "2025-03-01T20:15:00.123456789-05:30"},
        {"2025-03-01T20:15:00.1234567891234Z", "2025-03-01T20:15:00.123456789Z"},
        {"2025-03-01T20:15:00.000Z", "2025-03-01T20:15:00Z"},
        {"2025-03-01T20:15:00+00:00", "2025-03-01T20:15:00Z"},
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
        {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        auto t = Time::parse(c.in);
        ASSERT_TRUE(t) << c.in;
        EXPECT_EQ(t->rfc3339(), c.out) << c.in;
    }
    EXPECT_TRUE(Time::parse("0001-01-01T00:00:00Z")->isZero());
    // A second count beyond the four-digit year range still writes, with a five-digit year, and
    // the zero Time writes as year 1 in UTC.
    EXPECT_EQ((Time{253402300800, 0, 0}.rfc3339()), "10000-01-01T00:00:00Z");
    EXPECT_EQ(Time{}.rfc3339(), "0001-01-01T00:00:00Z");
}

TEST(Time, RefusesWhatIsNotRfc3339) {
    for (const char* s : {"", "2025-03-01", "2025-03-01T20:15:00", "2025-03-01 20:15:00Z", "2025-03-01t20:15:00Z",
                          "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z", "2025-03-01T24:00:00Z",
                          "2025-03-01T20:60:00Z", "2025-03-01T20:15:60Z", "2025-03-01T20:15:00.Z",
                          "2025-03-01T20:15:00+0100", "2025-03-01T20:15:00+01", "2025-03-01T20:15:00Zx",
                          "2025-03-01T20:15:00+24:00", "+2025-03-01T20:15:00Z", "2025-3-01T20:15:00Z"})
        EXPECT_FALSE(Time::parse(s)) << s;
}

// Equality ignores the offset: 20:15 at +01:00 and 19:15Z are one instant, and one nanosecond
// later already compares greater; the zero Time maps to the lowest int64 in nanoseconds.
TEST(Time, ComparesByInstant) {
    auto a = *Time::parse("2025-03-01T20:15:00+01:00");
    auto b = *Time::parse("2025-03-01T19:15:00Z");
    auto c = *Time::parse("2025-03-01T19:15:00.000000001Z");
    EXPECT_EQ(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(a.unix(), 1740856500);
    EXPECT_DOUBLE_EQ(secondsBetween(b, c), 1e-9);
    EXPECT_EQ(Time{}.unixNanos(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(c.unixNanos(), 1740856500000000001);
}

TEST_F(LocalZone, LocalOffsetFollowsTheZone) {
    EXPECT_EQ(Time::fromUnix(1740856500).rfc3339(), "2025-03-01T20:15:00+01:00");
    EXPECT_EQ(Time::fromUnix(1751356800, 250000000).rfc3339(), "2025-07-01T10:00:00.25+02:00");
    EXPECT_EQ(Time::fromUnixNanos(-1).inUTC().rfc3339(), "1969-12-31T23:59:59.999999999Z");
    // Across the spring change a local time takes the new offset; a fixed
    // offset from a file stays.
    auto local = Time::fromUnix(1743294600);
    EXPECT_EQ(local.rfc3339(), "2025-03-30T01:30:00+01:00");
    // 01:30 at +01:00 plus an hour lands on 03:30 at +02:00 because the local clock skips 02:00; a
    // parsed +05:30 offset stays through the same arithmetic, and inLocal turns 06:00 at +05:30,
    // which is 00:30 UTC, into 01:30 at +01:00.
    EXPECT_EQ(local.addSeconds(3600).rfc3339(), "2025-03-30T03:30:00+02:00");
    EXPECT_EQ(local.addNanos(-500000000).rfc3339(), "2025-03-30T01:29:59.5+01:00");
    auto fixed = *Time::parse("2025-03-30T06:00:00+05:30");
    EXPECT_EQ(fixed.addSeconds(1.25).rfc3339(), "2025-03-30T06:00:01.25+05:30");
    EXPECT_EQ(fixed.inLocal().rfc3339(), "2025-03-30T01:30:00+01:00");
    EXPECT_EQ(localOffsetAt(1751356800), 7200);
    auto now = Time::now();
    EXPECT_EQ(now.offset, localOffsetAt(now.sec));
}

// parts gives the wall-clock fields at the stored offset, not at UTC, and counts weekdays from
// Sunday as 0, so a Saturday is 6 and a Wednesday 3.
TEST(Time, PartsAndCivilDates) {
    auto p = Time::parse("2025-03-01T20:15:07-02:00")->parts();
    EXPECT_EQ(p.year, 2025);
    EXPECT_EQ(p.month, 3);
    EXPECT_EQ(p.day, 1);
    EXPECT_EQ(p.hour, 20);
    EXPECT_EQ(p.minute, 15);
    EXPECT_EQ(p.second, 7);
    EXPECT_EQ(p.weekday, 6);
    EXPECT_EQ(Time::parse("1969-12-31T23:00:00Z")->parts().weekday, 3);

    EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
    EXPECT_EQ(daysFromCivil(1, 1, 1), -719162);
    EXPECT_EQ(daysFromCivil(2000, 3, 1), 11017);
    // Round-trips a day number through civilFromDays and back every 997 days over roughly 2190
    // years each side of the epoch, passing year 1.
    for (int64_t z = -800000; z <= 800000; z += 997) {
        int64_t y;
        unsigned m, d;
        civilFromDays(z, y, m, d);
        ASSERT_EQ(daysFromCivil(y, m, d), z);
    }
}

}  // namespace
}  // namespace kvl
