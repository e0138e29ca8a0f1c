#pragma once
// A point in time with the zone offset it was written or taken in. Times are
// compared by instant; the offset only matters when the time is written out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvl {

struct Time {
    // Seconds since the Unix epoch and nanoseconds within that second.
    int64_t sec = kZeroSec;
    int32_t nsec = 0;
    // Offset of the zone the time is shown in, in seconds east of UTC.
    int32_t offset = 0;

    // 0001-01-01T00:00:00Z, the unset time.
    static constexpr int64_t kZeroSec = -62135596800;

    static Time now();                      // current time, local offset
    static Time fromUnix(int64_t sec, int32_t nsec = 0);  // local offset
    static Time fromUnixNanos(int64_t ns);  // local offset

    bool isZero() const { return sec == kZeroSec && nsec == 0; }
    int64_t unix() const { return sec; }
    // Nanoseconds since the epoch, saturated outside the int64 range (the
    // zero time lies outside it).
    int64_t unixNanos() const;

    // A time whose offset is the local one keeps following the local zone
    // (a new offset after a daylight-saving change); any other offset stays.
    Time addSeconds(double s) const;
    Time addNanos(int64_t ns) const;
    Time inLocal() const;  // same instant, the local offset at that instant
    Time inUTC() const;    // same instant, offset 0

    // RFC 3339 with up to nine fractional digits, trailing zeros dropped;
    // "Z" for offset 0; the zero time always as 0001-01-01T00:00:00Z.
    std::string rfc3339() const;
    void appendRfc3339(std::string& out) const;
    // Accepts RFC 3339 ("T" and "Z" upper case, any number of fractional
    // digits of which nine count, "Z" or ±hh:mm) and keeps the written offset.
    static std::optional<Time> parse(std::string_view text);

    // Local wall-clock parts in this time's own offset.
    struct Parts {
        int year, month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
    };
    Parts parts() const;

    friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
    friend auto operator<=>(const Time& a, const Time& b) {
        if (a.sec != b.sec) return a.sec <=> b.sec;
        return a.nsec <=> b.nsec;
    }
};

// Seconds (may be fractional) from a to b.
double secondsBetween(const Time& a, const Time& b);

// Local offset (seconds east of UTC) in force at the given Unix second.
int32_t localOffsetAt(int64_t unixSec);

// Days since 1970-01-01 for a proleptic Gregorian date, and the reverse.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace kvl
