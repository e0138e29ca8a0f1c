/*
 * Serves a file or in-memory content as an HTTP answer: the conditional headers are checked first
 * and may end the answer with 304 or 412. Then the Content-Type comes from the handler, the name's
 * extension or sniffing of the first 512 bytes, and the Range header chooses a whole 200, a single
 * 206 part or a multipart/byteranges stream. The same file formats and parses HTTP dates, which
 * Last-Modified and the date conditions share. Bytes leave through sendFile or writeFile when the
 * content has a descriptor, otherwise from its data string.
 */
#include "static_files.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <random>
#include <span>
#include <vector>

#include "mime_types.h"

namespace kvl {

namespace {

// Short day names serve both httpDate and the IMF-fixdate and asctime parsers; the long names
// serve only the RFC 850 form.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Parses exactly `width` decimal digits ('_' = a leading space allowed).
std::optional<int> digits(std::string_view s, size_t pos, size_t width, bool spacePadded = false) {
    // Checks the bounds first, so a short string gives nothing instead of reading past its end.
    if (pos + width > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
        char c = s[pos + i];
        // With spacePadded, the asctime day " 6" parses as 6; a space anywhere else fails.
        if (c == ' ' && spacePadded && i == 0) continue;
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::optional<unsigned> monthIndex(std::string_view s) {
    for (unsigned i = 0; i < kMonths.size(); ++i) {
        // Months are numbered from 1, which toUnix relies on to index its table.
        if (kMonths[i] == s) return i + 1;
    }
    return std::nullopt;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<int64_t> toUnix(int64_t y, unsigned mon, int day, int h, int mi, int sec) {
    static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gets a 29th day only in leap years: 29 Feb 1900 fails, 29 Feb 2000 passes.
    int maxDay = kMonthDays[mon - 1] + (mon == 2 && isLeap(y) ? 1 : 0);
    // Seconds stop at 59, so a leap second such as 23:59:60 is rejected.
    if (day < 1 || day > maxDay || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    return daysFromCivil(y, mon, unsigned(day)) * 86400 + h * 3600 + mi * 60 + sec;
}

// "hh:mm:ss" at pos.
bool clock(std::string_view s, size_t pos, int& h, int& mi, int& sec) {
    auto a = digits(s, pos, 2), b = digits(s, pos + 3, 2), c = digits(s, pos + 6, 2);
    // Each part's digits are checked for bounds on their own, and the length check covers the
    // whole "hh:mm:ss".
    if (!a || !b || !c || s.size() < pos + 8 || s[pos + 2] != ':' || s[pos + 5] != ':') return false;
    h = *a, mi = *b, sec = *c;
    return true;
}

bool oneOf(std::string_view s, std::span<const std::string_view> names) {
    for (auto n : names) {
        if (n == s) return true;
    }
    return false;
}

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalFoldAscii(s.substr(0, prefix.size()), prefix);
}

// Content sniffing ------------------------------------------------------------

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A markup signature: after leading white space, `tag` (case-insensitive)
// followed by a space or ">".
bool htmlTag(std::string_view d, std::string_view tag) {
    size_t i = 0;
    while (i < d.size() && isWS(static_cast<unsigned char>(d[i]))) ++i;
    d.remove_prefix(i);
    // The tag needs one more byte after it, so "<HTML" alone at the end of the data does not
    // count.
    if (d.size() < tag.size() + 1 || !startsWithFold(d, tag)) return false;
    char end = d[tag.size()];
    return end == ' ' || end == '>';
}

bool exactPrefix(std::string_view d, std::string_view sig) { return d.substr(0, sig.size()) == sig; }

// `sig` where the mask byte 0 matches anything (RIFF containers).
bool maskedPrefix(std::string_view d, std::string_view sig, std::string_view mask) {
    if (d.size() < sig.size()) return false;
    for (size_t i = 0; i < sig.size(); ++i) {
        // With a mask byte 0 the data byte becomes 0, which the zero in the signature always
        // matches.
        if ((d[i] & mask[i]) != sig[i]) return false;
    }
    return true;
}

bool isMP4(std::string_view d) {
    if (d.size() < 12) return false;
    // The first four bytes form a big-endian box size.
    uint32_t box = uint32_t(static_cast<unsigned char>(d[0])) << 24 | uint32_t(static_cast<unsigned char>(d[1])) << 16 |
                   uint32_t(static_cast<unsigned char>(d[2])) << 8 | uint32_t(static_cast<unsigned char>(d[3]));
    // The box must be a multiple of 4, at least 12 bytes, fit inside the sniffed data, and be
    // labelled "ftyp".
    if (box % 4 != 0 || box < 12 || box > d.size() || d.substr(4, 4) != "ftyp") return false;
    // Brands are checked every 4 bytes from offset 8 up to the box end; a 24-byte box checks
    // offsets 8, 16 and 20.
    for (size_t st = 8; st + 3 <= box; st += 4) {
        if (st == 12) continue;  // the minor version, not a brand
        if (d.substr(st, 3) == "mp4") return true;
    }
    return false;
}

bool isBinaryByte(unsigned char c) {
    // Control bytes count as binary except tab, LF, FF, CR and ESC, so ordinary text with line
    // breaks stays text.
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// Byte ranges -----------------------------------------------------------------

struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;

    std::string contentRange(uint64_t size) const {
        // The end is inclusive: start 800 and length 200 on 1000 bytes give "bytes 800-999/1000".
        return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
    }
};

enum class RangeError { invalid, noOverlap };

std::optional<uint64_t> parseDigits(std::string_view s) {
    // At most 19 digits always fits in 64 bits, so the value cannot overflow.
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
    }
    return v;
}

// Parses a Range header against a representation of `size` bytes. An empty
// header gives no ranges.
std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view s, uint64_t size) {
    std::vector<ByteRange> ranges;
    // A Range header that is absent or empty gives no ranges, and the caller sends the whole
    // content.
    if (s.empty()) return ranges;
    constexpr std::string_view kPrefix = "bytes=";
    if (!s.starts_with(kPrefix)) return std::unexpected(RangeError::invalid);
    s.remove_prefix(kPrefix.size());
    bool noOverlap = false;
    while (true) {
        auto comma = s.find(',');
        std::string_view ra = trimOWS(s.substr(0, comma));
        // Empty elements, such as in "bytes=0-1,,5-6", are skipped.
        if (!ra.empty()) {
            auto dash = ra.find('-');
            if (dash == std::string_view::npos) return std::unexpected(RangeError::invalid);
            std::string_view first = trimOWS(ra.substr(0, dash)), last = trimOWS(ra.substr(dash + 1));
            ByteRange r;
            if (first.empty()) {
                auto n = parseDigits(last);
                if (!n) return std::unexpected(RangeError::invalid);
                // A zero suffix length selects nothing.
                if (*n == 0 || size == 0) {
                    noOverlap = true;
                } else {
                    // A suffix longer than the content selects all of it: "-200" on 1000 bytes
                    // starts at 800, "-5000" at 0.
                    uint64_t k = std::min(*n, size);
                    r.start = size - k;
                    r.length = k;
                    ranges.push_back(r);
                }
            } else {
                auto a = parseDigits(first);
                if (!a) return std::unexpected(RangeError::invalid);
                std::optional<uint64_t> b;
                if (!last.empty()) {
                    b = parseDigits(last);
                    // A last byte before the first, as in "5-3", makes the whole header invalid,
                    // not just this range.
                    if (!b || *b < *a) return std::unexpected(RangeError::invalid);
                }
                // A range starting at or past the end is left out, but it is remembered in case no
                // range overlaps.
                if (*a >= size) {
                    noOverlap = true;
                } else {
                    r.start = *a;
                    // An open or too-large end stops at the last byte: "900-2000" on 1000 bytes
                    // covers 900 to 999, 100 bytes.
                    uint64_t end = b ? std::min(*b, size - 1) : size - 1;
                    r.length = end - r.start + 1;
                    ranges.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    // Only when every range missed is the header unsatisfiable; ranges that miss next to ones that
    // hit are simply dropped.
    if (noOverlap && ranges.empty()) return std::unexpected(RangeError::noOverlap);
    return ranges;
}

constexpr size_t kMaxRanges = 16;

// Ranges that overlap or touch become one, in the order of their starts.
std::vector<ByteRange> mergeOverlapping(std::vector<ByteRange> ranges) {
    if (ranges.size() < 2) return ranges;
    std::ranges::sort(ranges, {}, &ByteRange::start);
    std::vector<ByteRange> out{ranges.front()};
    for (size_t i = 1; i < ranges.size(); ++i) {
        auto& last = out.back();
        const auto& r = ranges[i];
        // Touching ranges also merge: 0 with length 100 and 100 with length 50 become 0 with
        // length 150.
        if (r.start <= last.start + last.length) {
            last.length = std::max(last.start + last.length, r.start + r.length) - last.start;
        } else {
            out.push_back(r);
        }
    }
    return out;
}

// Entity tags -----------------------------------------------------------------

// Splits the first entity tag off `s`: the tag (with any "W/") and the rest;
// an empty tag when `s` does not start with a well-formed one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
    s = trimOWS(s);
    size_t start = s.starts_with("W/") ? 2 : 0;
    // The tag must open with a quote after an optional "W/", and hold at least two characters
    // counting from there.
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (size_t i = start + 1; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Any byte other than a control character, space, DEL or the quote may sit inside the tag.
        if (c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80) continue;
        // The returned tag keeps its quotes and any "W/", so it compares directly with the Etag
        // header value.
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        return {};
    }
    return {};
}

// A weak tag begins with "W/", not a quote, so it never matches strongly.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

bool weakMatch(std::string_view a, std::string_view b) {
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return a == b;
}

enum class Cond { none, yes, no };

// Walks a comma-separated list of entity tags; `match` decides per tag.
template <class F>
Cond etagList(std::string_view list, F match) {
    while (true) {
        list = trimOWS(list);
        // A list that ends, or stops at a malformed tag, without a match counts as no match.
        if (list.empty()) return Cond::no;
        if (list[0] == ',') {
            list.remove_prefix(1);
            continue;
        }
        // "*" matches whatever the representation is.
        if (list[0] == '*') return Cond::yes;
        auto [tag, rest] = scanETag(list);
        if (tag.empty()) return Cond::no;
        if (match(tag)) return Cond::yes;
        list = rest;
    }
}

struct Precondition {
    bool done = false;
    std::string range;  // the Range header still in force
};

bool isGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

void writeNotModified(Response& res) {
    res.headers().remove("Content-Type");
    res.headers().remove("Content-Length");
    res.headers().remove("Content-Encoding");
    // Last-Modified is dropped only when an Etag identifies the version instead.
    if (res.headers().has("Etag")) res.headers().remove("Last-Modified");
    res.send(304, {});
}

void rangeError(Response& res, std::string_view msg) {
    res.headers().remove("Content-Length");
    // The handler's Content-Type is replaced, since the error text is plain text.
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.send(416, std::string(msg) + "\n");
}

// Conditional request handling in the order of RFC 9110 section 13.2.2.
Precondition checkPreconditions(const Request& req, Response& res, int64_t modSec, bool zeroTime) {
    std::string etag = res.headers().get("Etag");
    Cond ch = Cond::none;
    // If-Match takes precedence; If-Unmodified-Since is read only when it is absent and the
    // content has a modification time.
    if (std::string im = req.header("If-Match"); !im.empty()) {
        ch = etagList(im, [&](std::string_view tag) { return strongMatch(tag, etag); });
    } else if (std::string ius = req.header("If-Unmodified-Since"); !ius.empty() && !zeroTime) {
        // An unparseable date leaves the condition unset, so the request goes on.
        if (auto t = parseHttpDate(ius)) ch = modSec <= *t ? Cond::yes : Cond::no;
    }
    if (ch == Cond::no) {
        res.send(412, {});
        return {true, {}};
    }

    // If-None-Match is compared weakly, and a match means "not modified" for GET and HEAD but a
    // failed precondition for other methods.
    if (std::string inm = req.header("If-None-Match"); !inm.empty()) {
        Cond none = etagList(inm, [&](std::string_view tag) { return weakMatch(tag, etag); }) == Cond::yes ? Cond::no
                                                                                                            : Cond::yes;
        if (none == Cond::no) {
            if (isGetOrHead(req)) {
                writeNotModified(res);
            } else {
                res.send(412, {});
            }
            return {true, {}};
        }
    } else if (isGetOrHead(req) && !zeroTime) {
        std::string ims = req.header("If-Modified-Since");
        // Times compare in whole seconds: content modified at the second given counts as not
        // modified.
        if (auto t = ims.empty() ? std::nullopt : parseHttpDate(ims); t && modSec <= *t) {
            writeNotModified(res);
            return {true, {}};
        }
    }

    Precondition out;
    out.range = req.header("Range");
    if (!out.range.empty() && isGetOrHead(req)) {
        if (std::string ir = req.header("If-Range"); !ir.empty()) {
            bool keep;
            if (auto [tag, rest] = scanETag(ir); !tag.empty()) {
                keep = strongMatch(tag, etag);
            } else if (zeroTime) {
                keep = false;
            } else {
                auto t = parseHttpDate(ir);
                // The date must equal the modification second exactly, not merely come later.
                keep = t && *t == modSec;
            }
            // A failed If-Range serves the whole content instead of the range.
            if (!keep) out.range.clear();
        }
    }
    return out;
}

std::string randomBoundary() {
    unsigned char raw[30];
    // 30 random bytes become a 60-character hex boundary; if the OpenSSL generator fails,
    // std::random_device fills them instead.
    if (RAND_bytes(raw, sizeof raw) != 1) {
        std::random_device rd;
        for (auto& b : raw) b = static_cast<unsigned char>(rd());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::string sniffHead(const Content& c) {
    // Content held in memory is sniffed from its first 512 bytes directly.
    if (c.fd < 0) return std::string(c.data.substr(0, 512));
    std::string buf(size_t(std::min<uint64_t>(512, c.size)), '\0');
    size_t got = 0;
    while (got < buf.size()) {
        // A file is read from its start up to 512 bytes; a read error or early end sniffs what was
        // read so far.
        ssize_t n = ::pread(c.fd, buf.data() + got, buf.size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    buf.resize(got);
    return buf;
}

}  // namespace

std::string_view contentTypeByExtension(std::string_view name) { return mimeTypeByExtension(name); }

std::string sniffContentType(std::string_view d) {
    // Only the first 512 bytes are considered, so a binary byte later in the content does not
    // change the result.
    d = d.substr(0, 512);
    static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                     "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                                     "<B",             "<BODY", "<BR",    "<P",     "<!--"};
    // Markup comes first, so HTML with a leading byte-order mark is not found here and later
    // matches the text signatures.
    for (auto tag : kHtmlTags) {
        if (htmlTag(d, tag)) return "text/html; charset=utf-8";
    }
    {
        size_t i = 0;
        while (i < d.size() && isWS(static_cast<unsigned char>(d[i]))) ++i;
        if (d.substr(i, 5) == "<?xml") return "text/xml; charset=utf-8";
    }
    using namespace std::string_view_literals;
    struct Sig {
        std::string_view prefix;
        std::string_view type;
    };
    static constexpr Sig kExact[] = {
        {"%PDF-"sv, "application/pdf"},
        {"%!PS-Adobe-"sv, "application/postscript"},
        {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
        {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
        {"\x00\x00\x01\x00"sv, "image/x-icon"},
        {"\x00\x00\x02\x00"sv, "image/x-icon"},
        {"BM"sv, "image/bmp"},
        {"GIF87a"sv, "image/gif"},
        {"GIF89a"sv, "image/gif"},
        {"\x89PNG\r\n\x1A\n"sv, "image/png"},
        {"\xFF\xD8\xFF"sv, "image/jpeg"},
        {".snd"sv, "audio/basic"},
        {"ID3"sv, "audio/mpeg"},
        {"OggS\x00"sv, "application/ogg"},
        {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
        {"\x1A\x45\xDF\xA3"sv, "video/webm"},
        {"wOFF"sv, "font/woff"},
        {"wOF2"sv, "font/woff2"},
        {"\x1F\x8B\x08"sv, "application/x-gzip"},
        {"PK\x03\x04"sv, "application/zip"},
        {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
        {"\x00\x61\x73\x6D"sv, "application/wasm"},
    };
    static constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
    // The masked signatures ignore bytes 4 to 7 of the RIFF and FORM headers.
    if (maskedPrefix(d, "RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv))
        return "image/webp";
    if (maskedPrefix(d, "RIFF\0\0\0\0AVI "sv, kRiffMask)) return "video/avi";
    if (maskedPrefix(d, "RIFF\0\0\0\0WAVE"sv, kRiffMask)) return "audio/wave";
    if (maskedPrefix(d, "FORM\0\0\0\0AIFF"sv, kRiffMask)) return "audio/aiff";
    // Signatures are tried in table order and the first match wins.
    for (const auto& s : kExact) {
        if (exactPrefix(d, s.prefix)) return std::string(s.type);
    }
    if (isMP4(d)) return "video/mp4";
    // Data with no signature is text unless it contains a binary control byte; empty data is text.
    for (unsigned char c : d) {
        if (isBinaryByte(c)) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

std::string httpDate(int64_t unixSec) {
    // Rounds toward the earlier day for times before 1970: -1 gives day -1 and a remainder of
    // 86399, so 23:59:59 on the previous day.
    int64_t days = unixSec >= 0 ? unixSec / 86400 : (unixSec - 86399) / 86400;
    int64_t rem = unixSec - days * 86400;
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    // Day -1 gives ((-1 + 7 + 4) mod 7) = 3, a Wednesday.
    int64_t wd = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kDays[size_t(wd)].data(), d,
                  kMonths[m - 1].data(), static_cast<long long>(y), int(rem / 3600), int(rem / 60 % 60), int(rem % 60));
    return buf;
}

std::optional<int64_t> parseHttpDate(std::string_view s) {
    int h, mi, sec;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' && s[25] == ' ' &&
        s.substr(26) == "GMT" && oneOf(s.substr(0, 3), kDays)) {
        auto day = digits(s, 5, 2);
        auto mon = monthIndex(s.substr(8, 3));
        auto year = digits(s, 12, 4);
        if (day && mon && year && clock(s, 17, h, mi, sec)) return toUnix(*year, *mon, *day, h, mi, sec);
        return std::nullopt;
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    if (auto comma = s.find(", "); comma != std::string_view::npos && oneOf(s.substr(0, comma), kLongDays)) {
        std::string_view r = s.substr(comma + 2);
        if (r.size() != 22 || r[2] != '-' || r[6] != '-' || r[9] != ' ' || r[18] != ' ' || r.substr(19) != "GMT")
            return std::nullopt;
        auto day = digits(r, 0, 2);
        auto mon = monthIndex(r.substr(3, 3));
        auto yy = digits(r, 7, 2);
        if (!day || !mon || !yy || !clock(r, 10, h, mi, sec)) return std::nullopt;
        // Two-digit years from 69 on belong to the 1900s and lower ones to the 2000s: "94" is
        // 1994, "05" is 2005.
        return toUnix(*yy >= 69 ? 1900 + *yy : 2000 + *yy, *mon, *day, h, mi, sec);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ' && oneOf(s.substr(0, 3), kDays)) {
        auto mon = monthIndex(s.substr(4, 3));
        auto day = digits(s, 8, 2, true);
        auto year = digits(s, 20, 4);
        if (mon && day && year && clock(s, 11, h, mi, sec)) return toUnix(*year, *mon, *day, h, mi, sec);
    }
    return std::nullopt;
}

void serveContent(Request& req, Response& res, std::string_view name, Time modTime, const Content& content) {
    // Content without a modification time gets no Last-Modified, and all date conditions are
    // skipped for it.
    bool zeroTime = modTime.isZero() || (modTime.sec == 0 && modTime.nsec == 0);
    if (!zeroTime) res.setHeader("Last-Modified", httpDate(modTime.sec));
    Precondition pre = checkPreconditions(req, res, modTime.sec, zeroTime);
    // A precondition that decided the answer has already sent it, 304 or 412.
    if (pre.done) return;

    std::string ctype;
    if (res.headers().has("Content-Type")) {
        ctype = res.headers().get("Content-Type");
    } else {
        // The extension comes before sniffing; sniffing runs only when the extension gives
        // nothing.
        ctype = std::string(contentTypeByExtension(name));
        if (ctype.empty()) ctype = sniffContentType(sniffHead(content));
        res.setHeader("Content-Type", ctype);
    }

    const uint64_t size = content.size;
    auto parsed = parseRange(pre.range, size);
    std::vector<ByteRange> ranges;
    if (parsed) {
        ranges = std::move(*parsed);
    } else if (parsed.error() == RangeError::noOverlap && size != 0) {
        res.setHeader("Content-Range", "bytes */" + std::to_string(size));
        rangeError(res, "invalid range: failed to overlap");
        return;
    } else if (parsed.error() == RangeError::invalid) {
        rangeError(res, "invalid range");
        return;
    }
    // Overlapping ranges that add up to more than the whole would let a small
    // request cause a large answer; send the whole content instead.
    uint64_t sum = 0;
    for (const auto& r : ranges) sum += r.length;
    // Two ranges "0-999" on 1000 bytes add up to 2000, so the whole content goes out with 200.
    if (sum > size) ranges.clear();
    ranges = mergeOverlapping(std::move(ranges));
    // Many small parts cost a write each for a few bytes; no player asks
    // for that many.
    if (ranges.size() > kMaxRanges) ranges.clear();

    res.setHeader("Accept-Ranges", "bytes");
    auto sendPart = [&](int status, uint64_t start, uint64_t length) {
        // With a Content-Encoding set by the handler, the range length does not describe the
        // encoded bytes, so no Content-Length is set.
        if (!res.headers().has("Content-Encoding")) res.setHeader("Content-Length", std::to_string(length));
        if (content.fd >= 0) {
            res.sendFile(status, content.fd, start, length);
        } else {
            res.send(status, std::string(content.data.substr(size_t(start), size_t(length))));
        }
    };

    if (ranges.empty()) {
        sendPart(200, 0, size);
        return;
    }
    if (ranges.size() == 1) {
        // A single range answers 206 with its Content-Range and the part as the whole body.
        res.setHeader("Content-Range", ranges[0].contentRange(size));
        sendPart(206, ranges[0].start, ranges[0].length);
        return;
    }

    std::string boundary = randomBoundary();
    std::vector<std::string> heads;
    uint64_t total = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        // Only the first part header lacks the leading CRLF, since the CRLF that ends the previous
        // part belongs to the next delimiter.
        std::string h = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + ranges[i].contentRange(size) +
                        "\r\nContent-Type: " + ctype + "\r\n\r\n";
        // The total adds each part header, each range and the closing delimiter, so it matches the
        // bytes written below, which the stream's declared length enforces.
        total += h.size() + ranges[i].length;
        heads.push_back(std::move(h));
    }
    std::string tail = "\r\n--" + boundary + "--\r\n";
    total += tail.size();
    res.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    if (!res.headers().has("Content-Encoding")) res.setHeader("Content-Length", std::to_string(total));
    // The Content-Type and Content-Length set above become the stream's head; a failed start stops
    // here.
    if (!res.beginStream(206, total)) return;
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (!res.write(heads[i])) return;
        bool ok = content.fd >= 0 ? res.writeFile(content.fd, ranges[i].start, ranges[i].length)
                                  : res.write(content.data.substr(size_t(ranges[i].start), size_t(ranges[i].length)));
        // A failed write stops the parts and endStream is not called; the writer has already
        // marked the connection to close.
        if (!ok) return;
    }
    if (res.write(tail)) res.endStream();
}

}  // namespace kvl
