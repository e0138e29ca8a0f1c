#pragma once
// JSON for the state file, the event log and every API answer.
//
// Records describe their fields once, in a `Fields<T>` specialisation:
//
//   template <> struct Fields<WatchState> {
//       static constexpr auto list = std::make_tuple(
//           field("pos", &WatchState::Pos), field("done", &WatchState::Done, Omit::empty));
//   };
//
// and `encode`/`decode` handle any such record, nested records, `List<T>`,
// `std::vector<T>`, `std::map<std::string, T>`, texts, integers, numbers,
// flags, `Time` and `boost::json::value`. Writing follows the rules the apps
// and the stored files rely on: fields in table order, omitted when empty if
// so marked, `null` for a list never filled and `[]` for an emptied one, map
// keys ascending, `<`, `>`, `&` as \u003c \u003e \u0026. Reading ignores
// unknown keys, matches key names without regard to case, and on a type
// mismatch keeps going and reports the first error.

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "time.h"

namespace kvl {

// A list that remembers whether it was ever filled: a list never filled is
// written as `null`, one that held elements and was emptied as `[]`.
template <class T>
class List : public std::vector<T> {
    using Base = std::vector<T>;

public:
    List() = default;
    List(std::initializer_list<T> init) : Base(init), filled_(true) {}
    explicit List(Base v) : Base(std::move(v)), filled_(true) {}

    bool filled() const { return filled_ || !this->empty(); }
    void markFilled() { filled_ = true; }
    void reset() { Base::clear(); filled_ = false; }  // back to "never filled"

    void push_back(const T& v) { filled_ = true; Base::push_back(v); }
    void push_back(T&& v) { filled_ = true; Base::push_back(std::move(v)); }
    template <class... A>
    T& emplace_back(A&&... a) { filled_ = true; return Base::emplace_back(std::forward<A>(a)...); }
    template <class... A>
    auto insert(A&&... a) { filled_ = true; return Base::insert(std::forward<A>(a)...); }
    template <class... A>
    auto erase(A&&... a) { filled_ = true; return Base::erase(std::forward<A>(a)...); }
    void clear() { filled_ = true; Base::clear(); }
    List& operator=(Base v) { Base::operator=(std::move(v)); filled_ = true; return *this; }
    List& operator=(std::initializer_list<T> init) { Base::operator=(init); filled_ = true; return *this; }

private:
    bool filled_ = false;
};

// Removes the elements that match; an emptied list is written as `[]`.
template <class T, class Pred>
size_t eraseIf(List<T>& list, Pred pred) {
    size_t before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
    return before - list.size();
}

enum class Omit { never, empty };

template <class C, class M>
struct FieldDef {
    const char* key;
    M C::*member;
    Omit omit;
};

template <class C, class M>
constexpr FieldDef<C, M> field(const char* key, M C::*member, Omit omit = Omit::never) {
    return {key, member, omit};
}

// Specialise with `static constexpr auto list = std::make_tuple(field(...), ...)`.
template <class T>
struct Fields;

template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<T, std::void_t<decltype(Fields<T>::list)>> : std::true_type {};

// A closed word set: an enum whose values are written as JSON words. Its
// specialisation lists the words once, in the order of the values; the first
// value is the unset one and its word is "" (also what an unknown word reads as).
//
//   template <> struct EnumWords<Kind> {
//       static constexpr std::array<std::string_view, 3> words{"", "movie", "series"};
//   };
template <class E>
struct EnumWords;

template <class E>
concept WordEnum = std::is_enum_v<E> && requires { EnumWords<E>::words; };

template <WordEnum E>
constexpr std::string_view wordOf(E v) {
    const auto& words = EnumWords<E>::words;
    auto i = static_cast<size_t>(v);
    return i < words.size() ? words[i] : words[0];
}

// The value whose word is `word`, or the unset one.
template <WordEnum E>
constexpr E enumOf(std::string_view word) {
    const auto& words = EnumWords<E>::words;
    for (size_t i = 1; i < words.size(); ++i)
        if (words[i] == word) return static_cast<E>(i);
    return E{};
}

// Output layout: compact for answers, indented for files.
struct JsonStyle {
    std::string_view indent;  // empty = compact
    static JsonStyle compact() { return {""}; }
    static JsonStyle file() { return {"  "}; }
    static JsonStyle backup() { return {" "}; }
};

class JsonWriter {
public:
    explicit JsonWriter(JsonStyle style = JsonStyle::compact()) : indent_(style.indent) {}
    // Writes into `buffer` after clearing it, reusing its capacity.
    JsonWriter(JsonStyle style, std::string buffer) : out_(std::move(buffer)), indent_(style.indent) { out_.clear(); }

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view k);
    // A key known to need no escapes (the field tables' own names).
    void plainKey(std::string_view k);

    void null();
    void boolean(bool b);
    void integer(int64_t v);
    void unsignedInteger(uint64_t v);
    void number(double v);
    void string(std::string_view s);
    void time(const Time& t);
    // A value already written as JSON text by someone else, taken as it is.
    void raw(std::string_view json);

    // Hands the pending text to `sink` whenever a container ends with at least
    // `chunk` bytes pending, so a long document leaves while it is written.
    // After the sink answers false it is not called again and the rest of
    // the text is dropped; `flush` then answers false too.
    void streamTo(std::function<bool(std::string_view)> sink, size_t chunk);
    bool flush();  // hands over what is pending

    std::string& out() { return out_; }
    std::string take() { return std::move(out_); }

private:
    void maybeFlush() {
        if (sink_ && out_.size() >= chunk_) flush();
    }

    void beforeValue();
    void newline();

    std::string out_;
    std::string_view indent_;
    std::vector<bool> first_;  // per open container: nothing written yet
    std::string nl_;           // line feed and indents, cut to the depth
    std::function<bool(std::string_view)> sink_;
    size_t chunk_ = 0;
    bool sinkFailed_ = false;
    bool afterKey_ = false;
};

// Writes `s` as a JSON string literal with the escapes described above.
void appendJsonString(std::string& out, std::string_view s);
// Shortest text of at most 15 significant digits that reads back as the same
// double, in the 1e-6..1e21 fixed range and with an exponent outside it.
void appendJsonNumber(std::string& out, double v);

// ---- writing ----

void writeValue(JsonWriter& w, const boost::json::value& v);  // object keys ascending
inline void writeValue(JsonWriter& w, const std::string& v) { w.string(v); }
inline void writeValue(JsonWriter& w, std::string_view v) { w.string(v); }
inline void writeValue(JsonWriter& w, const char* v) { w.string(v); }
inline void writeValue(JsonWriter& w, bool v) { w.boolean(v); }
inline void writeValue(JsonWriter& w, double v) { w.number(v); }
inline void writeValue(JsonWriter& w, const Time& t) { w.time(t); }
template <WordEnum E>
void writeValue(JsonWriter& w, E v) {
    w.string(wordOf(v));
}
template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void writeValue(JsonWriter& w, I v) {
    if constexpr (std::is_signed_v<I>) w.integer(v); else w.unsignedInteger(v);
}

template <class T>
void writeValue(JsonWriter& w, const List<T>& v);
template <class T>
void writeValue(JsonWriter& w, const std::vector<T>& v);
template <class T>
void writeValue(JsonWriter& w, const std::map<std::string, T>& v);
template <class T>
    requires HasFields<T>::value
void writeValue(JsonWriter& w, const T& rec);

template <class T>
bool isEmptyValue(const T& v) {
    if constexpr (std::is_same_v<T, bool>) return !v;
    else if constexpr (std::is_arithmetic_v<T>) return v == 0;
    else if constexpr (std::is_enum_v<T>) return v == T{};
    else if constexpr (std::is_same_v<T, std::string>) return v.empty();
    else if constexpr (requires { v.empty(); } && !HasFields<T>::value && !std::is_same_v<T, Time>) return v.empty();
    else return false;  // records and times are never left out
}

template <class T>
void writeValue(JsonWriter& w, const std::vector<T>& v) {
    w.beginArray();
    for (const auto& e : v) writeValue(w, e);
    w.endArray();
}

template <class T>
void writeValue(JsonWriter& w, const List<T>& v) {
    if (!v.filled()) { w.null(); return; }
    writeValue(w, static_cast<const std::vector<T>&>(v));
}

template <class T>
void writeValue(JsonWriter& w, const std::map<std::string, T>& v) {
    w.beginObject();  // std::map iterates in ascending byte order
    for (const auto& [k, e] : v) { w.key(k); writeValue(w, e); }
    w.endObject();
}

template <class T>
    requires HasFields<T>::value
void writeValue(JsonWriter& w, const T& rec) {
    w.beginObject();
    std::apply([&](const auto&... f) {
        auto one = [&](const auto& fd) {
            const auto& member = rec.*(fd.member);
            if (fd.omit == Omit::empty && isEmptyValue(member)) return;
            w.plainKey(fd.key);
            writeValue(w, member);
        };
        (one(f), ...);
    }, Fields<T>::list);
    w.endObject();
}

// Writes the fields [First, Last) of the record's table into an object the
// caller has begun, exactly as writeValue writes them.
template <size_t First, size_t Last, class T>
    requires HasFields<T>::value
void writeFieldRange(JsonWriter& w, const T& rec) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        auto one = [&](const auto& fd) {
            const auto& member = rec.*(fd.member);
            if (fd.omit == Omit::empty && isEmptyValue(member)) return;
            w.plainKey(fd.key);
            writeValue(w, member);
        };
        (one(std::get<First + I>(Fields<T>::list)), ...);
    }(std::make_index_sequence<Last - First>{});
}

template <class T>
std::string encode(const T& v, JsonStyle style = JsonStyle::compact()) {
    JsonWriter w(style);
    writeValue(w, v);
    return w.take();
}

// ---- reading ----

// Collects the first error while decoding goes on with the other fields.
struct DecodeErrors {
    std::string first;
    void add(std::string_view path, std::string_view what) {
        if (first.empty()) first = std::string(what) + (path.empty() ? "" : " (" + std::string(path) + ")");
    }
    bool ok() const { return first.empty(); }
};

bool keyEqualFold(std::string_view a, std::string_view b);

void readValue(const boost::json::value& j, std::string& out, DecodeErrors& err, std::string_view at);
void readValue(const boost::json::value& j, bool& out, DecodeErrors& err, std::string_view at);
void readValue(const boost::json::value& j, int64_t& out, DecodeErrors& err, std::string_view at);
void readValue(const boost::json::value& j, int& out, DecodeErrors& err, std::string_view at);
void readValue(const boost::json::value& j, double& out, DecodeErrors& err, std::string_view at);
void readValue(const boost::json::value& j, Time& out, DecodeErrors& err, std::string_view at);
void readValue(const boost::json::value& j, boost::json::value& out, DecodeErrors& err, std::string_view at);

// A word that is not in the set reads as the unset value: the state file and
// the apps may carry a word this version does not know. Like text, null and
// a value of another type leave `out` as it was (the latter is reported).
template <WordEnum E>
void readValue(const boost::json::value& j, E& out, DecodeErrors& err, std::string_view at) {
    if (const auto* s = j.if_string()) {
        out = enumOf<E>(std::string_view(s->data(), s->size()));
        return;
    }
    std::string ignored;
    readValue(j, ignored, err, at);
}

template <class T>
void readValue(const boost::json::value& j, std::vector<T>& out, DecodeErrors& err, std::string_view at) {
    if (j.is_null()) { out.clear(); return; }
    const auto* arr = j.if_array();
    if (!arr) { err.add(at, "expected an array"); return; }
    out.clear();
    out.reserve(arr->size());
    for (const auto& e : *arr) {
        T v{};
        readValue(e, v, err, at);
        out.push_back(std::move(v));
    }
}

template <class T>
void readValue(const boost::json::value& j, List<T>& out, DecodeErrors& err, std::string_view at) {
    if (j.is_null()) { out.reset(); return; }
    if (!j.is_array()) { err.add(at, "expected an array"); return; }
    readValue(j, static_cast<std::vector<T>&>(out), err, at);
    out.markFilled();
}

template <class T>
void readValue(const boost::json::value& j, std::map<std::string, T>& out, DecodeErrors& err, std::string_view at) {
    if (j.is_null()) { out.clear(); return; }
    const auto* obj = j.if_object();
    if (!obj) { err.add(at, "expected an object"); return; }
    for (const auto& kv : *obj) {
        T v{};
        readValue(kv.value(), v, err, at);
        out[std::string(kv.key())] = std::move(v);
    }
}

namespace detail {

template <class T, size_t... I>
constexpr auto fieldKeys(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::string_view(std::get<I>(Fields<T>::list).key)...};
}

template <class T, size_t... I>
void readFieldAt(size_t i, const boost::json::value& j, T& rec, DecodeErrors& err, std::index_sequence<I...>) {
    constexpr const auto& list = Fields<T>::list;
    (void)((i == I ? (readValue(j, rec.*(std::get<I>(list).member), err, std::get<I>(list).key), true) : false) ||
           ...);
}

}  // namespace detail

template <class T>
    requires HasFields<T>::value
void readValue(const boost::json::value& j, T& rec, DecodeErrors& err, std::string_view at) {
    if (j.is_null()) return;
    const auto* obj = j.if_object();
    if (!obj) { err.add(at, "expected an object"); return; }
    using Seq = std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(Fields<T>::list)>>>;
    static constexpr auto keys = detail::fieldKeys<T>(Seq{});
    constexpr size_t n = keys.size();
    // Keys usually come in table order, so the field after the last hit is
    // tried first; then any exact match, then one without regard to case.
    size_t hint = 0;
    for (const auto& kv : *obj) {
        std::string_view k = kv.key();
        size_t idx = n;
        if (hint < n && keys[hint] == k) {
            idx = hint;
        } else {
            for (size_t i = 0; i < n && idx == n; ++i)
                if (keys[i] == k) idx = i;
            for (size_t i = 0; i < n && idx == n; ++i)
                if (keyEqualFold(k, keys[i])) idx = i;
        }
        if (idx == n) continue;
        detail::readFieldAt(idx, kv.value(), rec, err, Seq{});
        hint = idx + 1;
    }
}

// Parses `text` as one JSON value; with `firstOnly` the first value counts and
// whatever follows it is ignored. Texts may hold invalid UTF-8 (kept as bytes,
// written back as U+FFFD); nesting deeper than 32 levels is refused. The
// value's memory comes from `sp`.
std::expected<boost::json::value, std::string> parseJson(std::string_view text, bool firstOnly = false,
                                                         boost::json::storage_ptr sp = {});

// Parses `text` and decodes it into `out`. On a type mismatch the other fields
// are still filled and the first error is returned.
template <class T>
std::expected<void, std::string> decode(std::string_view text, T& out, bool firstOnly = false) {
    // The parsed tree lives only until it is decoded: one arena, freed at once.
    boost::json::monotonic_resource arena;
    auto v = parseJson(text, firstOnly, &arena);
    if (!v) return std::unexpected(v.error());
    DecodeErrors err;
    readValue(*v, out, err, "");
    if (!err.ok()) return std::unexpected(err.first);
    return {};
}

template <class T>
std::expected<void, std::string> decodeValue(const boost::json::value& v, T& out) {
    DecodeErrors err;
    readValue(v, out, err, "");
    if (!err.ok()) return std::unexpected(err.first);
    return {};
}

}  // namespace kvl
