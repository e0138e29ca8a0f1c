/*
 * Formats values as JSON text and reads parsed JSON back into values. JsonWriter keeps the output
 * buffer, a stack of per-container "nothing written yet" flags and an afterKey_ flag. Every value
 * call goes through beforeValue for its comma and line break, and container ends may hand the
 * buffer to a sink. Strings and numbers share appendJsonString and appendJsonNumber. parseJson
 * builds a Boost.JSON tree, and the readValue overloads copy its leaves into C++ values, recording
 * only the first mismatch while later fields are still read.
 */
#include "json.h"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "gcc_restrict.h"

namespace kvl {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied into a string literal as they are.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    // Printable ASCII counts as plain, 0x7F included; control bytes, every byte from 0x80 up and
    // the five escaped characters do not.
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
    return t;
}();

// True when one of the eight bytes is not kPlain. Each test is exact as a
// whole: a borrow only spreads upwards from a byte that matched.
bool needsEscape8(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    // zeroByte flags each byte of v that is 0. XOR with the repeated character turns the matching
    // bytes into 0.
    auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    uint64_t r = w & kHigh;
    // For a byte below 0x80, b - 0x20 has its high bit set exactly when b < 0x20; for example,
    // 0x0A gives 0xEA. r already flags the bytes of 0x80 and above.
    r |= (w - 0x20 * kOnes) & ~w & kHigh;
    r |= zeroByte(w ^ ('"' * kOnes)) | zeroByte(w ^ ('\\' * kOnes)) | zeroByte(w ^ ('<' * kOnes)) |
         zeroByte(w ^ ('>' * kOnes)) | zeroByte(w ^ ('&' * kOnes));
    return r != 0;
}

// Length of the well-formed UTF-8 sequence at `p`, or 0 when the byte there
// does not start one (overlong forms, surrogates and values above U+10FFFF
// are not well formed).
size_t utf8Length(const unsigned char* p, const unsigned char* end) {
    unsigned char c = p[0];
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        // Every continuation byte is checked against the end, so a sequence cut off by the end of
        // the text gives 0.
        return p + i < end && p[i] >= lo && p[i] <= hi;
    };
    // The lead byte fixes the length and the second byte's range. This shuts out overlong forms
    // (C0, C1, E0 below A0, F0 below 90), surrogates (ED above 9F) and values above U+10FFFF. For
    // example, E2 82 AC gives 3, and ED A0 80 gives 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

const char* kindName(const boost::json::value& j) {
    switch (j.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    }
    return "value";
}

void mismatch(DecodeErrors& err, std::string_view at, const boost::json::value& j, const char* target) {
    // Keeps only the first error. The message names the JSON kind found, for example "cannot read
    // string as integer".
    if (!err.ok()) return;
    err.add(at, std::string("cannot read ") + kindName(j) + " as " + target);
}

boost::json::parse_options parseOptions() {
    boost::json::parse_options o;
    // Deeper nesting is no data of ours, only a way to burn stack and time.
    o.max_depth = 32;
    // Invalid bytes in texts are kept and written back as U+FFFD.
    o.allow_invalid_utf8 = true;
    return o;
}

// 24 bytes hold any 64-bit integer in decimal, which takes at most 20 characters with its sign.
void appendInteger(std::string& out, auto v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    out.push_back('"');
    while (p < end) {
        const auto* run = p;
        // Skips eight plain bytes at a time, then goes on byte by byte up to the first byte that
        // needs care, and copies the whole plain run at once.
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (needsEscape8(w)) break;
            p += 8;
        }
        while (p < end && kPlain[*p]) ++p;
        out.append(reinterpret_cast<const char*>(run), p - run);
        if (p == end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            }
            ++p;
            continue;
        }
        size_t n = utf8Length(p, end);
        // A byte that starts no well-formed sequence becomes one U+FFFD, and only that byte is
        // skipped, so the next byte gets its own check.
        if (n == 0) {
            out += "\\ufffd";
            ++p;
        } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
            out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
            p += 3;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    out.push_back('"');
}

void appendJsonNumber(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out.push_back('0');
        return;
    }
    char buf[64];
    // Boost.JSON 1.81 reads numbers of 16 and more digits up to a few units in
    // the last place off, so such a number would change with every save and
    // start. Rounded to 15 significant digits, a number reads back close enough
    // that it is written as the same text again.
    {
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        size_t digits = 0;
        // Counts the mantissa digits of the shortest round-trip form. For example, 0.1 + 0.2 gives
        // 3.0000000000000004e-01, which has 17 digits, so it is rounded to 3.00000000000000e-01
        // and v becomes 0.3.
        for (const char* p = buf; p != r.ptr && *p != 'e'; ++p) digits += *p >= '0' && *p <= '9';
        if (digits > 15) {
            r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
            std::from_chars(buf, r.ptr, v);
        }
    }
    double a = std::fabs(v);
    // Fixed notation is used for 0 and for magnitudes from 1e-6 up to below 1e21, scientific
    // otherwise. Without a precision, to_chars gives the shortest text that reads back as v.
    bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
    auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
    size_t n = r.ptr - buf;
    // A two-digit negative exponent loses its leading zero: 1e-07 → 1e-7.
    if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
        buf[n - 2] = buf[n - 1];
        --n;
    }
    out.append(buf, n);
}

void JsonWriter::newline() {
    if (indent_.empty()) return;
    // nl_ keeps a line feed plus indents for the deepest level so far, and only a prefix of it is
    // appended; at depth 2 with indent "  " that prefix is 5 bytes.
    size_t need = 1 + first_.size() * indent_.size();
    KVL_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
    if (nl_.empty()) nl_ = "\n";
    KVL_GCC12_RESTRICT_FALSE_POSITIVE_END
    while (nl_.size() < need) nl_ += indent_;
    out_.append(nl_.data(), need);
}

void JsonWriter::beforeValue() {
    // A value right after its key stays on the key's line with no comma.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    newline();
}

void JsonWriter::beginObject() {
    beforeValue();
    out_.push_back('{');
    first_.push_back(true);
}

void JsonWriter::endObject() {
    // An empty object closes as {} on one line. Popping first_ before newline puts the closing
    // brace at the parent's indent.
    bool empty = first_.back();
    first_.pop_back();
    if (!empty) newline();
    out_.push_back('}');
    maybeFlush();
}

void JsonWriter::beginArray() {
    beforeValue();
    out_.push_back('[');
    first_.push_back(true);
}

void JsonWriter::endArray() {
    bool empty = first_.back();
    first_.pop_back();
    if (!empty) newline();
    out_.push_back(']');
    maybeFlush();
}

void JsonWriter::streamTo(std::function<bool(std::string_view)> sink, size_t chunk) {
    sink_ = std::move(sink);
    chunk_ = chunk;
    sinkFailed_ = false;
}

bool JsonWriter::flush() {
    // Pending text is cleared even when the sink refuses it, so text after a refusal is dropped;
    // without a sink nothing is cleared.
    if (sink_ && !sinkFailed_ && !out_.empty()) sinkFailed_ = !sink_(out_);
    if (sink_) out_.clear();
    return !sinkFailed_;
}

// Like beforeValue, it writes the comma and line break, then sets afterKey_ so the value that
// follows adds neither.
void JsonWriter::key(std::string_view k) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    newline();
    appendJsonString(out_, k);
    out_ += indent_.empty() ? ":" : ": ";
    afterKey_ = true;
}

void JsonWriter::plainKey(std::string_view k) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    newline();
    out_.push_back('"');
    out_ += k;
    out_ += indent_.empty() ? "\":" : "\": ";
    afterKey_ = true;
}

void JsonWriter::null() {
    beforeValue();
    out_ += "null";
}

void JsonWriter::boolean(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
}

void JsonWriter::integer(int64_t v) {
    beforeValue();
    appendInteger(out_, v);
}

void JsonWriter::unsignedInteger(uint64_t v) {
    beforeValue();
    appendInteger(out_, v);
}

void JsonWriter::number(double v) {
    beforeValue();
    appendJsonNumber(out_, v);
}

void JsonWriter::string(std::string_view s) {
    beforeValue();
    appendJsonString(out_, s);
}

void JsonWriter::time(const Time& t) {
    beforeValue();
    out_.push_back('"');
    t.appendRfc3339(out_);
    out_.push_back('"');
}

void JsonWriter::raw(std::string_view json) {
    beforeValue();
    out_ += json;
}

void writeValue(JsonWriter& w, const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::null: w.null(); return;
    case boost::json::kind::bool_: w.boolean(v.get_bool()); return;
    case boost::json::kind::int64: w.integer(v.get_int64()); return;
    case boost::json::kind::uint64: w.unsignedInteger(v.get_uint64()); return;
    case boost::json::kind::double_: w.number(v.get_double()); return;
    case boost::json::kind::string: w.string(v.get_string()); return;
    case boost::json::kind::array:
        w.beginArray();
        for (const auto& e : v.get_array()) writeValue(w, e);
        w.endArray();
        return;
    case boost::json::kind::object: {
        const auto& obj = v.get_object();
        // Members are sorted by the byte order of their keys, through pointers so the pairs
        // themselves are not copied.
        std::vector<const boost::json::key_value_pair*> items;
        items.reserve(obj.size());
        for (const auto& kv : obj) items.push_back(&kv);
        std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        w.beginObject();
        for (const auto* kv : items) {
            w.key(kv->key());
            writeValue(w, kv->value());
        }
        w.endObject();
        return;
    }
    }
}

bool keyEqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x == y) continue;
        // Only ASCII letters fold: "Name" equals "nAME", but all other bytes must match exactly.
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

void readValue(const boost::json::value& j, std::string& out, DecodeErrors& err, std::string_view at) {
    // A null leaves out unchanged; any other kind that is not text is reported and also leaves it
    // unchanged.
    if (const auto* s = j.if_string()) out.assign(s->data(), s->size());
    else if (!j.is_null()) mismatch(err, at, j, "text");
}

void readValue(const boost::json::value& j, bool& out, DecodeErrors& err, std::string_view at) {
    if (const auto* b = j.if_bool()) out = *b;
    else if (!j.is_null()) mismatch(err, at, j, "flag");
}

void readValue(const boost::json::value& j, int64_t& out, DecodeErrors& err, std::string_view at) {
    // Only integers written as such count: 1.0 or 1e3 are refused, as are
    // values outside the range.
    if (const auto* i = j.if_int64()) out = *i;
    else if (const auto* u = j.if_uint64(); u && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        out = static_cast<int64_t>(*u);
    else if (!j.is_null()) mismatch(err, at, j, "integer");
}

void readValue(const boost::json::value& j, int& out, DecodeErrors& err, std::string_view at) {
    if (j.is_null()) return;
    int64_t v = 0;
    // Errors go to a local collector, so a value outside int's range and a value that is no
    // integer are both reported once, through mismatch; for example, 3000000000 gives "cannot read
    // number as integer".
    DecodeErrors local;
    readValue(j, v, local, at);
    if (local.ok() && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
        out = static_cast<int>(v);
    else
        mismatch(err, at, j, "integer");
}

void readValue(const boost::json::value& j, double& out, DecodeErrors& err, std::string_view at) {
    if (const auto* d = j.if_double()) out = *d;
    else if (const auto* i = j.if_int64()) out = static_cast<double>(*i);
    else if (const auto* u = j.if_uint64()) out = static_cast<double>(*u);
    else if (!j.is_null()) mismatch(err, at, j, "number");
}

void readValue(const boost::json::value& j, Time& out, DecodeErrors& err, std::string_view at) {
    if (j.is_null()) return;
    const auto* s = j.if_string();
    if (!s) {
        mismatch(err, at, j, "time");
        return;
    }
    // A text that Time::parse refuses is reported with the text itself, and out is left unchanged.
    if (auto t = Time::parse(std::string_view(s->data(), s->size()))) out = *t;
    else if (err.ok()) err.add(at, "cannot read \"" + std::string(s->data(), s->size()) + "\" as time");
}

void readValue(const boost::json::value& j, boost::json::value& out, DecodeErrors&, std::string_view) { out = j; }

std::expected<boost::json::value, std::string> parseJson(std::string_view text, bool firstOnly,
                                                         boost::json::storage_ptr sp) {
    boost::system::error_code ec;
    // Without firstOnly, the whole text must form one value, and anything but whitespace after it
    // fails.
    if (!firstOnly) {
        auto v = boost::json::parse(text, ec, std::move(sp), parseOptions());
        if (ec) return std::unexpected(ec.message());
        return v;
    }
    boost::json::stream_parser p({}, parseOptions());
    p.reset(std::move(sp));
    // write_some stops after the first complete value, so the bytes after it are never read; for
    // "12 34" only 12 is parsed.
    p.write_some(text.data(), text.size(), ec);
    // A number at the very end is only known to be complete at finish.
    if (!ec && !p.done()) p.finish(ec);
    if (ec) return std::unexpected(ec.message());
    return p.release();
}

}  // namespace kvl
