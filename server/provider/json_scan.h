#pragma once
// Reads selected members out of a provider's JSON answer while it arrives,
// without building a document. Provider answers can be hundreds of megabytes
// (channel lists, guides) and send numbers as numbers or as texts, so members
// are kept as they were written: texts decoded, everything else as its JSON
// text, which `flexInt` and the channel ids need.
//
// A scanner is used by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
template <class Handler>
class basic_parser;
}

namespace kvl {

// One member value as the provider wrote it.
struct RawValue {
    enum class Kind : uint8_t { Absent, String, Number, Literal, Composite };
    Kind kind = Kind::Absent;
    // String: the decoded text. Number, Literal (true/false/null), Composite
    // (object or array, written compactly): the JSON text.
    std::string text;

    void clear() { kind = Kind::Absent; text.clear(); }
    bool isString() const { return kind == Kind::String; }
    // The text of a string value; empty for every other kind.
    std::string_view str() const { return isString() ? std::string_view(text) : std::string_view(); }
    // The JSON text of the value ("" when absent). A string is written back
    // with quotes and the minimal escapes.
    std::string rawText() const;
    // The JSON text with all leading and trailing double quotes removed: how
    // ids such as 1234 and "1234" both become 1234.
    std::string unquoted() const;
};

// Appends `s` with the minimal JSON escapes (quote, backslash, control characters).
void appendJsonEscaped(std::string& out, std::string_view s);

class JsonScanner {
public:
    enum class Shape {
        ArrayOfRecords,  // the value at `path` is an array; each object element is a record
        Record,          // the value at `path` is the record
    };
    enum class Trailing {
        Reject,  // text after the value makes the whole answer invalid
        Ignore,  // the first value counts, the rest is not looked at
    };
    // Called once per record with one value per wanted member, in the order of
    // `members`. Member names (and path keys) match without regard to case;
    // a member written twice keeps its last value.
    using OnRecord = std::function<void(std::span<const RawValue>)>;

    // `path`: keys of nested objects from the top value to the records.
    JsonScanner(std::vector<std::string> path, std::vector<std::string> members, Shape shape, Trailing trailing,
                OnRecord onRecord);
    ~JsonScanner();
    JsonScanner(const JsonScanner&) = delete;
    JsonScanner& operator=(const JsonScanner&) = delete;

    // Feeds the next piece of the text. Answers false once the text is known
    // to be invalid (or, with Trailing::Ignore, once the first value is
    // complete and nothing more is needed).
    bool feed(std::string_view chunk);
    // Ends the text: true when one complete, valid value was read.
    bool finish();
    bool failed() const { return failed_; }

    struct Handler;

private:
    friend struct Handler;
    enum class Role : uint8_t { Other, Path, Target, Record };
    struct Level {
        Role role = Role::Other;
        bool object = false;
        uint32_t pathIndex = 0;  // for Role::Path: index of the key awaited
    };

    void openContainer(bool object);
    void closeContainer();
    void keyPart(std::string_view s, bool last);
    void stringPart(std::string_view s, bool last);
    void numberPart(std::string_view s, bool last);
    void literal(std::string_view s);

    // Composite capture of a wanted member's object or array value.
    void capBeforeValue();
    RawValue* slotForScalar();

    std::vector<std::string> path_;
    std::vector<std::string> members_;
    Shape shape_;
    Trailing trailing_;
    OnRecord onRecord_;

    std::vector<Level> stack_;
    std::vector<RawValue> slots_;
    std::string key_;
    bool partial_ = false;     // a string, key or number has begun and not ended
    bool keyMatch_ = false;    // in a Path object: the current key is the awaited one
    int member_ = -1;          // in a Record: slot of the current key, or -1
    RawValue* scalar_ = nullptr;  // slot receiving the current string or number
    // Capture of a composite member value.
    RawValue* cap_ = nullptr;
    struct CapLevel {
        bool object;
        bool first;  // nothing written in it yet
    };
    std::vector<CapLevel> capStack_;
    bool capAfterKey_ = false;

    bool done_ = false;
    bool failed_ = false;
    std::unique_ptr<boost::json::basic_parser<Handler>> parser_;
};

}  // namespace kvl
