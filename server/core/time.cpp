/*
 * Converts between Unix seconds plus nanoseconds and calendar fields with its own arithmetic:
 * daysFromCivil and civilFromDays map proleptic Gregorian dates to day counts, and parts,
 * appendRfc3339 and parse build on them. The functions here that build a Time from sums pass them
 * through normalised, which keeps nsec in [0, 1e9) by relying on floorDiv rounding toward negative
 * infinity before the epoch. Zone offsets come from localOffsetAt, which asks localtime_r; now,
 * fromUnix and the add functions use it so a time carrying the local offset follows the local
 * zone, while parse keeps whatever offset the text names.
 */
#include "time.h"

#include <cmath>
#include <ctime>
#include <limits>

namespace kvl {

namespace {

constexpr int64_t kNanos = 1000000000;

// Rounds toward negative infinity: floorDiv(-1, 1000000000) gives -1 where plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Moves whole seconds out of nsec: sec 5, nsec -1 become sec 4, nsec 999999999.
Time normalised(int64_t sec, int64_t nsec, int32_t offset) {
    sec += floorDiv(nsec, kNanos);
    nsec -= floorDiv(nsec, kNanos) * kNanos;
    return Time{sec, static_cast<int32_t>(nsec), offset};
}

void appendDigits(std::string& out, int64_t v, int width) {
    char buf[24];
    int n = 0;
    bool neg = v < 0;
    // Negating in unsigned keeps the most negative int64 representable.
    uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
        buf[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (neg) out.push_back('-');
    // Zeros go after the sign, up to width digits.
    for (int i = n; i < width; ++i) out.push_back('0');
    while (n > 0) out.push_back(buf[--n]);
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12.
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    // Checks the length before reading, so a short text fails instead of being read past its end.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as months 11 and 12 of the previous year, so a leap day falls at
    // the end of the counted year.
    y -= m <= 2;
    // An era is 400 years, exactly 146097 days, so the rest works within 0 to 399.
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    // Day of the year counted from March 1: March gives 0, January (m + 9 = 10) gives 306.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080; 4 * 146097 + 135080 = 719468,
    // so the result is 0.
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    // Removes the leap days counted so far within the era, so dividing by 365 yields the year of
    // the era.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // Months 1 and 2 belong to the following civil year, undoing the shift in daysFromCivil.
    y = yoe + era * 400 + (m <= 2);
}

int32_t localOffsetAt(int64_t unixSec) {
    time_t t = static_cast<time_t>(unixSec);
    struct tm tm {};
    // When localtime_r fails the offset is 0, as for UTC.
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::now() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Time{ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), localOffsetAt(ts.tv_sec)};
}

Time Time::fromUnix(int64_t sec, int32_t nsec) {
    Time t = normalised(sec, nsec, 0);
    t.offset = localOffsetAt(t.sec);
    return t;
}

// Floor split keeps the nanoseconds non-negative: -1 ns becomes sec -1, nsec 999999999.
Time Time::fromUnixNanos(int64_t ns) { return fromUnix(floorDiv(ns, kNanos), static_cast<int32_t>(ns - floorDiv(ns, kNanos) * kNanos)); }

int64_t Time::unixNanos() const {
    int64_t r;
    // When the product or the sum does not fit, the result saturates by the sign of sec; the zero
    // time always lands at the minimum.
    if (__builtin_mul_overflow(sec, kNanos, &r) || __builtin_add_overflow(r, static_cast<int64_t>(nsec), &r))
        return sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return r;
}

Time Time::addNanos(int64_t ns) const {
    Time t = normalised(sec + floorDiv(ns, kNanos), nsec + (ns - floorDiv(ns, kNanos) * kNanos), offset);
    // Only a time whose offset equals the local one at its old instant takes the local offset at
    // the new instant; any other offset stays.
    if (offset == localOffsetAt(sec)) t.offset = localOffsetAt(t.sec);
    return t;
}

Time Time::addSeconds(double s) const {
    double whole = std::trunc(s);
    // The fraction is rounded to whole nanoseconds. -1.5 s on nsec 0 gives sec - 1 and nsec
    // -500000000, which normalised turns into sec - 2 and 500000000.
    auto frac = static_cast<int64_t>(std::llround((s - whole) * 1e9));
    Time t = normalised(sec + static_cast<int64_t>(whole), nsec + frac, offset);
    if (offset == localOffsetAt(sec)) t.offset = localOffsetAt(t.sec);
    return t;
}

Time Time::inLocal() const { return Time{sec, nsec, localOffsetAt(sec)}; }

Time Time::inUTC() const { return Time{sec, nsec, 0}; }

Time::Parts Time::parts() const {
    int64_t local = sec + offset;
    // Floor division puts a negative local second into the previous day with rem in [0, 86400).
    int64_t days = floorDiv(local, 86400);
    int64_t rem = local - days * 86400;
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    // days % 7 is at least -6, so adding 11 keeps the sum positive; day 0 gives 4 (Thursday) and
    // day -1 gives 3 (Wednesday).
    int wd = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    return Parts{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(rem / 3600),
                 static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60), wd};
}

void Time::appendRfc3339(std::string& out) const {
    // Written with Z whatever the offset.
    if (isZero()) {
        out += "0001-01-01T00:00:00Z";
        return;
    }
    Parts p = parts();
    char buf[40];
    char* q = buf;
    auto two = [&](int v) {
        *q++ = static_cast<char>('0' + v / 10);
        *q++ = static_cast<char>('0' + v % 10);
    };
    // The year goes into the buffer as two two-digit halves.
    if (p.year >= 0 && p.year <= 9999) {
        two(p.year / 100);
        two(p.year % 100);
    } else {
        appendDigits(out, p.year, 4);
    }
    *q++ = '-';
    two(p.month);
    *q++ = '-';
    two(p.day);
    *q++ = 'T';
    two(p.hour);
    *q++ = ':';
    two(p.minute);
    *q++ = ':';
    two(p.second);
    if (nsec != 0) {
        *q++ = '.';
        int32_t v = nsec;
        char* frac = q;
        // All nine digits are written right to left, then trailing zeros dropped; nsec 500000000
        // gives ".5". Since nsec is not 0, the trim stops before the dot.
        for (int i = 8; i >= 0; --i) {
            frac[i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        q += 9;
        while (q[-1] == '0') --q;
    }
    if (offset == 0) {
        *q++ = 'Z';
    } else {
        // Written as ±hh:mm of the absolute value, seconds within the offset dropped: -3600 gives
        // "-01:00".
        int32_t off = offset < 0 ? -offset : offset;
        *q++ = offset < 0 ? '-' : '+';
        two(off / 3600);
        *q++ = ':';
        two(off / 60 % 60);
    }
    out.append(buf, q);
}

std::string Time::rfc3339() const {
    std::string s;
    // 35 fits the longest form: 19 fixed characters, a dot and nine digits, and a six-character
    // offset.
    s.reserve(35);
    appendRfc3339(s);
    return s;
}

std::optional<Time> Time::parse(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The size check after the year guarantees s[19] exists for the fraction test below.
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return std::nullopt;
    // The day is checked against the month's length, so February 29 passes only in leap years; a
    // year divisible by 100 must also be divisible by 400.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    size_t pos = 19;
    int64_t nsec = 0;
    if (s[pos] == '.') {
        ++pos;
        size_t start = pos;
        // After the ninth digit scale is 0, so further digits add nothing; ".5" gives 500000000.
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nsec += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // A zone designator is required; a time without one fails.
    if (pos >= s.size()) return std::nullopt;
    int32_t offset = 0;
    if (s[pos] == 'Z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        // pos + 3 is checked before s[pos + 3] is read.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // The written clock time minus its offset is UTC: with "+02:00" the offset is 7200, so sec is
    // 7200 below the local seconds.
    int64_t local = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return Time{local - offset, static_cast<int32_t>(nsec), offset};
}

double secondsBetween(const Time& a, const Time& b) {
    // Positive when b is later than a.
    return static_cast<double>(b.sec - a.sec) + static_cast<double>(b.nsec - a.nsec) / 1e9;
}

}  // namespace kvl
