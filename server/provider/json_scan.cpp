/*
 * Streams a provider's JSON through a Boost.JSON push parser whose handler forwards every event to
 * the scanner. The scanner keeps a stack of levels, each tagged with a role. Path levels follow
 * the configured keys down, a Target is the array holding records, and inside a Record the values
 * of wanted members land in slots. Scalars are stored directly; nested objects or arrays are
 * stored as compact re-serialised text. When a Record level closes the slots go to the callback,
 * while feed and finish drive the parser and track whether the text stayed valid.
 */
#include "provider/json_scan.h"

#include <boost/json/basic_parser_impl.hpp>

#include "core/json.h"

namespace kvl {
namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void appendJsonEscaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char ch : s) {
        // The unsigned cast keeps bytes 0x80 and above out of the control-character branch, so
        // UTF-8 sequences pass through unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
}

std::string RawValue::rawText() const {
    // Numbers, literals and composites already hold their JSON text; an absent value gives an
    // empty text.
    if (kind != Kind::String) return text;
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    appendJsonEscaped(out, text);
    out += '"';
    return out;
}

std::string RawValue::unquoted() const {
    if (kind == Kind::String) {
        // The common case, a plain text, needs no escaping round trip.
        bool plain = true;
        // Only a quote, backslash or control byte would change under escaping, so only then is the
        // slower round trip taken.
        for (char c : text)
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) plain = false;
        if (plain) return text;
    }
    std::string raw = rawText();
    // Strips every leading and trailing quote. Number 1234 stays 1234, and string 1234 is written
    // as "1234" and comes back as 1234. An empty or absent value yields empty.
    size_t b = raw.find_first_not_of('"');
    if (b == std::string::npos) return {};
    size_t e = raw.find_last_not_of('"');
    return raw.substr(b, e - b + 1);
}

// Adapter required by boost::json::basic_parser: each event goes to the matching private scanner
// method. Every callback returns true, so only a syntax error stops parsing; comments are dropped.
struct JsonScanner::Handler {
    // -1 converted to size_t is the largest value, so no array, object, string or key is refused
    // for its size.
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    explicit Handler(JsonScanner* s) : s(s) {}
    JsonScanner* s;

    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_array_begin(ec_t&) { s->openContainer(false); return true; }
    bool on_array_end(std::size_t, ec_t&) { s->closeContainer(); return true; }
    bool on_object_begin(ec_t&) { s->openContainer(true); return true; }
    bool on_object_end(std::size_t, ec_t&) { s->closeContainer(); return true; }
    bool on_string_part(sv v, std::size_t, ec_t&) { s->stringPart({v.data(), v.size()}, false); return true; }
    bool on_string(sv v, std::size_t, ec_t&) { s->stringPart({v.data(), v.size()}, true); return true; }
    bool on_key_part(sv v, std::size_t, ec_t&) { s->keyPart({v.data(), v.size()}, false); return true; }
    bool on_key(sv v, std::size_t, ec_t&) { s->keyPart({v.data(), v.size()}, true); return true; }
    bool on_number_part(sv v, ec_t&) { s->numberPart({v.data(), v.size()}, false); return true; }
    bool on_int64(int64_t, sv v, ec_t&) { s->numberPart({v.data(), v.size()}, true); return true; }
    bool on_uint64(uint64_t, sv v, ec_t&) { s->numberPart({v.data(), v.size()}, true); return true; }
    bool on_double(double, sv v, ec_t&) { s->numberPart({v.data(), v.size()}, true); return true; }
    bool on_bool(bool b, ec_t&) { s->literal(b ? "true" : "false"); return true; }
    bool on_null(ec_t&) { s->literal("null"); return true; }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

namespace {

boost::json::parse_options scanOptions() {
    boost::json::parse_options o;
    // Nesting deeper than 1000 levels is a parse error.
    o.max_depth = 1000;
    // Providers send broken bytes in names now and then; they are kept.
    o.allow_invalid_utf8 = true;
    return o;
}

}  // namespace

// Creates one slot per wanted member, indexed like `members`, and gives the parser this scanner as
// the handler's target.
JsonScanner::JsonScanner(std::vector<std::string> path, std::vector<std::string> members, Shape shape,
                         Trailing trailing, OnRecord onRecord)
    : path_(std::move(path)),
      members_(std::move(members)),
      shape_(shape),
      trailing_(trailing),
      onRecord_(std::move(onRecord)),
      slots_(members_.size()),
      parser_(std::make_unique<boost::json::basic_parser<Handler>>(scanOptions(), this)) {}

JsonScanner::~JsonScanner() = default;

bool JsonScanner::feed(std::string_view chunk) {
    if (failed_) return false;
    if (done_) {
        // With Ignore, false tells the caller that nothing more is needed after the first value.
        if (trailing_ == Trailing::Ignore) return false;
        // With Reject, only JSON whitespace may follow the value; anything else fails the whole
        // answer.
        for (char c : chunk)
            if (!isJsonSpace(c)) { failed_ = true; return false; }
        return true;
    }
    boost::system::error_code ec;
    // more=true tells the parser further input may follow, so a value split across chunks is not
    // an error.
    size_t used = parser_->write_some(true, chunk.data(), chunk.size(), ec);
    if (ec) { failed_ = true; return false; }
    // The value can end inside this chunk, and the rest is then checked by the done branch above.
    // Example: `[1] x` under Reject fails on the x.
    if (parser_->done()) {
        done_ = true;
        return feed(chunk.substr(used));
    }
    return true;
}

bool JsonScanner::finish() {
    if (failed_) return false;
    if (!done_) {
        boost::system::error_code ec;
        // Signalling the end of input lets a value that only ends with the text complete, such as
        // a top-level number; anything still unfinished fails.
        parser_->write_some(false, nullptr, 0, ec);
        if (ec || !parser_->done()) { failed_ = true; return false; }
        done_ = true;
    }
    return true;
}

void JsonScanner::capBeforeValue() {
    // A value right after its key needs no comma; otherwise a comma precedes every value but the
    // first in its container.
    if (capAfterKey_) { capAfterKey_ = false; return; }
    if (!capStack_.back().first) cap_->text += ',';
    capStack_.back().first = false;
}

void JsonScanner::openContainer(bool object) {
    if (cap_) {
        capBeforeValue();
        cap_->text += object ? '{' : '[';
        capStack_.push_back({object, true});
        return;
    }
    Level lv;
    lv.object = object;
    const size_t n = path_.size();
    // A top-level object is Path level 0 when a path is set. Without a path, the top value is the
    // Target array or the Record object, depending on the shape.
    if (stack_.empty()) {
        if (n > 0) {
            if (object) { lv.role = Role::Path; lv.pathIndex = 0; }
        } else if (shape_ == Shape::ArrayOfRecords) {
            if (!object) lv.role = Role::Target;
        } else if (object) {
            lv.role = Role::Record;
        }
    } else {
        const Level& parent = stack_.back();
        // Descends only under the path key just read. Example: with path {"epg_listings"} on
        // {"epg_listings":[{...}]}, the top object is Path 0, the array is the Target and each
        // object in it a Record.
        if (parent.role == Role::Path && keyMatch_) {
            if (parent.pathIndex + 1 < n) {
                if (object) { lv.role = Role::Path; lv.pathIndex = parent.pathIndex + 1; }
            } else if (shape_ == Shape::ArrayOfRecords) {
                if (!object) lv.role = Role::Target;
            } else if (object) {
                lv.role = Role::Record;
            }
        } else if (parent.role == Role::Target) {
            // Non-object elements of a Target get Role::Other, so their contents are ignored.
            if (object) lv.role = Role::Record;
        } else if (parent.role == Role::Record && member_ >= 0) {
            cap_ = &slots_[member_];
            cap_->kind = RawValue::Kind::Composite;
            cap_->text.assign(1, object ? '{' : '[');
            capStack_.assign(1, CapLevel{object, true});
            capAfterKey_ = false;
            return;
        }
    }
    // Clearing on open makes a member missing from this record read as Absent instead of keeping
    // the previous record's value.
    if (lv.role == Role::Record)
        for (auto& s : slots_) s.clear();
    stack_.push_back(lv);
    keyMatch_ = false;
    member_ = -1;
}

void JsonScanner::closeContainer() {
    if (cap_) {
        cap_->text += capStack_.back().object ? '}' : ']';
        capStack_.pop_back();
        capAfterKey_ = false;
        // The capture ends when its outermost bracket closes.
        if (capStack_.empty()) cap_ = nullptr;
        return;
    }
    Level lv = stack_.back();
    stack_.pop_back();
    // Each record is delivered as it closes; with Shape::Record that happens once.
    if (lv.role == Role::Record && onRecord_) onRecord_(slots_);
    keyMatch_ = false;
    member_ = -1;
}

void JsonScanner::keyPart(std::string_view s, bool last) {
    if (cap_) {
        // partial_ is false only before a key's first piece, so the separator and opening quote
        // are written once per key.
        if (!partial_) {
            if (!capStack_.back().first) cap_->text += ',';
            capStack_.back().first = false;
            cap_->text += '"';
        }
        appendJsonEscaped(cap_->text, s);
        partial_ = !last;
        if (last) {
            cap_->text += "\":";
            capAfterKey_ = true;
        }
        return;
    }
    // Keys count only in Path and Record levels; keys in any other object are skipped.
    if (stack_.empty()) return;
    const Level& top = stack_.back();
    if (top.role != Role::Path && top.role != Role::Record) return;
    // Keys may arrive in pieces; key_ collects them until the last one.
    if (!partial_) key_.clear();
    key_.append(s);
    partial_ = !last;
    if (!last) return;
    if (top.role == Role::Path) {
        keyMatch_ = keyEqualFold(key_, path_[top.pathIndex]);
        return;
    }
    member_ = -1;
    // Matching ignores case and takes the first listed member; an unwanted key leaves member_ at
    // -1 so its value is dropped.
    for (size_t i = 0; i < members_.size(); ++i) {
        if (keyEqualFold(key_, members_[i])) { member_ = static_cast<int>(i); break; }
    }
}

RawValue* JsonScanner::slotForScalar() {
    if (stack_.empty()) return nullptr;
    const Level& top = stack_.back();
    // Only direct scalar values of a wanted member in a Record are stored; scalars at Path, Target
    // or Other levels are dropped.
    if (top.role != Role::Record || member_ < 0) return nullptr;
    return &slots_[member_];
}

void JsonScanner::stringPart(std::string_view s, bool last) {
    if (cap_) {
        if (!partial_) {
            capBeforeValue();
            cap_->text += '"';
        }
        appendJsonEscaped(cap_->text, s);
        if (last) cap_->text += '"';
        partial_ = !last;
        return;
    }
    if (!partial_) {
        scalar_ = slotForScalar();
        // Restarting the slot on each new value is why a member written twice keeps its last
        // value.
        if (scalar_) { scalar_->clear(); scalar_->kind = RawValue::Kind::String; }
    }
    // Text arrives already decoded and is stored as is; inside a capture it is escaped again
    // above.
    if (scalar_) scalar_->text.append(s);
    partial_ = !last;
    if (last) scalar_ = nullptr;
}

void JsonScanner::numberPart(std::string_view s, bool last) {
    if (cap_) {
        if (!partial_) capBeforeValue();
        // Numbers are copied as written, so 1.50 keeps its trailing zero.
        cap_->text.append(s);
        partial_ = !last;
        return;
    }
    if (!partial_) {
        scalar_ = slotForScalar();
        if (scalar_) { scalar_->clear(); scalar_->kind = RawValue::Kind::Number; }
    }
    if (scalar_) scalar_->text.append(s);
    partial_ = !last;
    if (last) scalar_ = nullptr;
}

void JsonScanner::literal(std::string_view s) {
    if (cap_) {
        capBeforeValue();
        cap_->text.append(s);
        return;
    }
    // Literals arrive in one piece, so no partial state is involved.
    if (RawValue* slot = slotForScalar()) {
        slot->kind = RawValue::Kind::Literal;
        slot->text.assign(s);
    }
}

}  // namespace kvl
