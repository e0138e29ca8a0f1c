/*
 * Tests the JSON codec against fixed expected text. sampleData builds a Data state, encode writes
 * it in file, compact or backup style, and decode reads text back into existing objects. The
 * byte-exact fixture kSampleFile anchors both directions, so a change to field order, omission
 * rules, escaping, or number or time formatting shows up as a diff. The remaining cases drive the
 * pieces directly: appendJsonString, appendJsonNumber, parseJson, decodeValue, keyEqualFold and
 * the enum word tables. They also cover how decoding treats keys in other case, null, type
 * mismatches and unknown words.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "records.h"

namespace kvl {
namespace {

// Parses a fixture timestamp. A parse failure is recorded as a test failure that names the text,
// and a default Time is returned so the test can go on.
Time at(std::string_view s) {
    auto t = Time::parse(s);
    EXPECT_TRUE(t) << s;
    return t.value_or(Time{});
}

// A state that touches every writing rule: table order, omitted and kept
// empty fields, never-filled and emptied lists, escapes, times, map order.
Data sampleData() {
    Data d;
    auto& s = d.Settings;
    s.SetupDone = true;
    s.Language = "de";
    s.ServerName = "Wohnzimmer <Server> & Co";
    s.RecordDir = "/srv/rec";
    s.Provider = {"http://p.example:8080", "anna", "geheim", 2};
    s.MaxParallel = 2;
    s.PadAfter = 300;
    s.PadSet = true;
    s.RemotePort = 8443;

    User u;
    u.ID = "0123456789abcdef";
    u.Name = "a\"b\\c\n\t\x01\xff\xe2\x80\xa8\xc3\xbc";
    u.Admin = true;
    u.Created = at("2025-03-01T20:15:00.500+01:00");
    u.UserID = "u-1";
    d.Users.push_back(u);

    Device dev;
    dev.ID = "d1";
    dev.Name = "iPhone";
    dev.Platform = "ios";
    dev.Profile = "Anna";
    // The fixture has no devices key for this device, so this list is left out when empty even
    // though it was filled and then cleared.
    dev.Devices.push_back("iPhone");
    dev.Devices.clear();
    // Inserted as b and then A, yet the fixture lists A first: map keys are written in byte order,
    // where uppercase sorts first. A's empty playing is omitted while b's is kept.
    dev.Seen["b"] = {"tv", Time{}, "ARD"};
    // The nine fraction digits lose their trailing zeros on output, so .123000000 is written as
    // .123Z.
    dev.Seen["A"] = {"ios", at("2025-07-01T08:00:00.123000000Z"), ""};
    dev.LiveCats.push_back({"7", "News"});
    // Whole seconds are written with no fraction, and the +02:00 offset is kept rather than
    // converted to Z.
    dev.Paired = at("2025-07-01T10:00:00+02:00");
    d.Devices.push_back(dev);

    // Filled and then cleared, so it is written as [] while Sessions, never filled, is written as
    // null.
    d.PairRequests.push_back({});
    d.PairRequests.clear();

    Recording r;
    r.ID = "r1";
    r.Title = "Tatort";
    r.ChannelID = "42";
    r.ChannelName = "Das Erste";
    r.Start = at("2025-03-02T20:15:00+01:00");
    r.End = at("2025-03-02T21:45:00+01:00");
    r.Kind = RecordingKind::Movie;
    r.Season = 2;
    r.Status = RecordingStatus::Scheduled;
    // Needs more than 32 bits, so the fixture's 1234567890123 checks that size keeps all 13
    // digits.
    r.Size = 1234567890123;
    d.Recordings.push_back(r);

    // A one-nanosecond fraction and a -03:30 offset must survive exactly as written.
    d.Progress["u:0123456789abcdef"]["r1"] = {12.5, 3600, at("2025-07-02T21:00:00.000000001-03:30"), true};
    // operator[] alone creates an empty inner map, which the fixture writes as {} rather than
    // dropping it.
    d.Progress["p:d1"];
    return d;
}

constexpr std::string_view kSampleFile = R"json({
  "settings": {
    "setupDone": true,
    "language": "de",
    "serverName": "Wohnzimmer \u003cServer\u003e \u0026 Co",
    "recordDir": "/srv/rec",
    "provider": {
      "server": "http://p.example:8080",
      "username": "anna",
      "password": "geheim",
      "maxConnections": 2
    },
    "maxParallel": 2,
    "padBefore": 0,
    "padAfter": 300,
    "padSet": true,
    "tmdbKey": "",
    "remotePort": 8443
  },
  "users": [
    {
      "id": "0123456789abcdef",
      "name": "a\"b\\c\n\t\u0001\ufffd\u2028ü",
      "hash": "",
      "salt": "",
      "admin": true,
      "mustChange": false,
      "createdBy": "",
      "created": "2025-03-01T20:15:00.5+01:00",
      "lastSeen": "0001-01-01T00:00:00Z",
      "user_id": "u-1"
    }
  ],
  "sessions": null,
  "devices": [
    {
      "id": "d1",
      "name": "iPhone",
      "platform": "ios",
      "profile": "Anna",
      "seen": {
        "A": {
          "platform": "ios",
          "at": "2025-07-01T08:00:00.123Z"
        },
        "b": {
          "platform": "tv",
          "at": "0001-01-01T00:00:00Z",
          "playing": "ARD"
        }
      },
      "liveCats": [
        {
          "id": "7",
          "name": "News"
        }
      ],
      "token": "",
      "paired": "2025-07-01T10:00:00+02:00",
      "lastSeen": "0001-01-01T00:00:00Z",
      "lastIp": "",
      "provider": {
        "server": "",
        "username": "",
        "password": "",
        "maxConnections": 0
      }
    }
  ],
  "pairRequests": [],
  "recordings": [
    {
      "id": "r1",
      "title": "Tatort",
      "channelId": "42",
      "channelName": "Das Erste",
      "start": "2025-03-02T20:15:00+01:00",
      "end": "2025-03-02T21:45:00+01:00",
      "kind": "movie",
      "season": 2,
      "status": "scheduled",
      "size": 1234567890123,
      "created": "0001-01-01T00:00:00Z"
    }
  ],
  "progress": {
    "p:d1": {},
    "u:0123456789abcdef": {
      "r1": {
        "pos": 12.5,
        "dur": 3600,
        "at": "2025-07-02T21:00:00.000000001-03:30",
        "done": true
      }
    }
  }
})json";

// A byte-for-byte comparison, so any change in a writing rule fails here.
TEST(JsonCodec, StateFileBytes) { EXPECT_EQ(encode(sampleData(), JsonStyle::file()), kSampleFile); }

TEST(JsonCodec, StateFileRoundTrip) {
    Data d;
    ASSERT_TRUE(decode(kSampleFile, d));
    // The replacement for the invalid byte is a valid character when read back
    // and then written as it is.
    std::string want(kSampleFile);
    want.replace(want.find("\\ufffd"), 6, "\xef\xbf\xbd");
    EXPECT_EQ(encode(d, JsonStyle::file()), want);
    // Sessions was null in the text and so reads as never filled, while pairRequests was [] and
    // reads as filled. Each writes back as it came in.
    EXPECT_FALSE(d.Sessions.filled());
    EXPECT_TRUE(d.PairRequests.filled());
    // The +01:00 offset is stored as 3600 seconds.
    EXPECT_EQ(d.Users[0].Created.offset, 3600);
    EXPECT_EQ(d.Users[0].Name, "a\"b\\c\n\t\x01\xef\xbf\xbd\xe2\x80\xa8\xc3\xbc");
}

TEST(JsonCodec, CompactAndBackupLayouts) {
    Settings s;
    s.Language = "en";
    // Compact style has no whitespace. padSet and remotePort, present in the file fixture, are
    // absent at their zero values here, while a zero padBefore and an empty tmdbKey are still
    // written.
    EXPECT_EQ(encode(s),
              R"({"setupDone":false,"language":"en","serverName":"","recordDir":"","provider":{"server":"",)"
              R"("username":"","password":"","maxConnections":0},"maxParallel":0,"padBefore":0,"padAfter":0,)"
              R"("tmdbKey":""})");
    List<LiveCat> cats{{"1", "A"}};
    // Backup style indents by one space per level.
    EXPECT_EQ(encode(cats, JsonStyle::backup()), "[\n {\n  \"id\": \"1\",\n  \"name\": \"A\"\n }\n]");
    // An unfilled List writes null, while a plain vector or map writes its empty brackets.
    EXPECT_EQ(encode(List<int64_t>{}, JsonStyle::file()), "null");
    EXPECT_EQ(encode(std::vector<int64_t>{}, JsonStyle::file()), "[]");
    EXPECT_EQ(encode(std::map<std::string, int64_t>{}, JsonStyle::file()), "{}");
}

TEST(JsonCodec, StreamedTextEqualsWholeText) {
    std::string streamed;
    size_t pieces = 0;
    JsonWriter w(JsonStyle::file());
    // The sink appends each piece and returns true to continue. More than five pieces shows that
    // output arrives in parts rather than as one block at flush.
    w.streamTo([&](std::string_view p) { streamed += p; ++pieces; return true; }, 64);
    writeValue(w, sampleData());
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(streamed, kSampleFile);
    EXPECT_GT(pieces, 5u);

    size_t calls = 0;
    JsonWriter failing(JsonStyle::file());
    // A sink that returns false is called exactly once: writing stops after the first refusal and
    // flush reports failure.
    failing.streamTo([&](std::string_view) { ++calls; return false; }, 64);
    writeValue(failing, sampleData());
    EXPECT_FALSE(failing.flush());
    EXPECT_EQ(calls, 1u);
}

TEST(JsonCodec, DynamicValueKeysAscending) {
    // Object keys of a parsed dynamic value come out in ascending byte order, Z before y. The 1.0
    // is written as 1, and the largest unsigned 64-bit value keeps every digit.
    auto v = parseJson(R"({"b":[],"a":{"z":1,"y":null,"Z":-2},"c":"<x>","d":1.0,"e":18446744073709551615})");
    ASSERT_TRUE(v);
    EXPECT_EQ(encode(*v), R"({"a":{"Z":-2,"y":null,"z":1},"b":[],"c":"\u003cx\u003e","d":1,"e":18446744073709551615})");
    EXPECT_EQ(encode(*v, JsonStyle::file()),
              "{\n  \"a\": {\n    \"Z\": -2,\n    \"y\": null,\n    \"z\": 1\n  },\n  \"b\": [],\n"
              "  \"c\": \"\\u003cx\\u003e\",\n  \"d\": 1,\n  \"e\": 18446744073709551615\n}");
}

TEST(JsonCodec, Strings) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"<&>", R"("\u003c\u0026\u003e")"},
        {std::string("\0\x1f\x7f", 3), R"("\u0000\u001f)" "\x7f\""},
        {"\b\f\r", R"("\b\f\r")"},
        {"\xe2\x80\xa9", R"("\u2029")"},
        {"\xe2\x82\xac", "\"\xe2\x82\xac\""},                // euro sign, valid
        {"\xe2\x82", R"("\ufffd\ufffd")"},                    // cut sequence
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                    // overlong slash
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},          // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}, // above U+10FFFF
        {"\xf0\x9f\x8e\xac", "\"\xf0\x9f\x8e\xac\""},         // clapper board emoji
        // long enough for the eight-byte scan, specials at its edges
        {"0123456789abcdef>", R"("0123456789abcdef\u003e")"},
        {"01234567&9abcdefg", R"("01234567\u00269abcdefg")"},
        {"0123456\x1f" "89abcdef", R"("0123456\u001f89abcdef")"},
        {"Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln \\ \"Dom\"", "\"Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln \\\\ \\\"Dom\\\"\""},
        {"abcdefgh\x7fijklmnop", "\"abcdefgh\x7fijklmnop\""},
    };
    for (const auto& c : cases) {
        std::string out;
        appendJsonString(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonCodec, Numbers) {
    // Output uses at most 15 significant digits, so 0.1 + 0.2 prints 0.3 and 1234.5678901234567
    // rounds to 1234.56789012346. Exponent form starts below 1e-6 and at 1e21, and NaN and
    // infinity become 0 because JSON cannot express them.
    struct Case {
        double in;
        const char* out;
    } cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {12.5, "12.5"},
        {3600, "3600"},
        {123456789.125, "123456789.125"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {1e-100, "1e-100"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {-2.5e300, "-2.5e+300"},
        {0.1 + 0.2, "0.3"},
        {9009223372036854775808.0, "9.00922337203685e+21"},
        {1234.5678901234567, "1234.56789012346"},
        {std::nan(""), "0"},
        {std::numeric_limits<double>::infinity(), "0"},
    };
    for (const auto& c : cases) {
        std::string out;
        appendJsonNumber(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

// A position written and read back settles on one text from the first save,
// even for numbers the JSON reader takes in only approximately.
TEST(JsonCodec, NumbersSettleAfterOneSave) {
    // Each text replaces the 0 after "dur": in a compact document. The first decode may round, but
    // the text written from it must decode and re-encode unchanged.
    for (const char* text : {"9009223372036854775808", "0.30000000000000004", "1.7976931348623157e308",
                             "123456789012345678901234567890", "4.9406564584124654e-324", "3600.000000000001"}) {
        Data d;
        d.Progress["u1"]["r1"] = {};
        std::string doc = encode(d, JsonStyle::compact());
        // at + 6 skips the six characters of "dur": to land on the 0.
        auto at = doc.find("\"dur\":0");
        ASSERT_NE(at, std::string::npos) << doc;
        doc.replace(at + 6, 1, text);
        Data first;
        ASSERT_TRUE(decode(doc, first)) << doc;
        std::string once = encode(first, JsonStyle::compact());
        Data second;
        ASSERT_TRUE(decode(once, second));
        EXPECT_EQ(encode(second, JsonStyle::compact()), once) << text;
    }
}

TEST(JsonCodec, KeysWithoutRegardToCaseAndUnknownKeys) {
    Data d;
    // Keys match regardless of ASCII case at every level. Unknown keys, whether a nested object or
    // a top-level extra, are skipped without error.
    auto r = decode(R"({"SETTINGS":{"MaxParallel":3,"setupdone":true,"unknown":{"x":[1,2]},"TMDBKEY":"k"},
                       "Users":[{"ID":"x","Name":"n","USER_ID":"uu"}],"extra":5})",
                    d);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(d.Settings.MaxParallel, 3);
    EXPECT_TRUE(d.Settings.SetupDone);
    EXPECT_EQ(d.Settings.TMDBKey, "k");
    ASSERT_EQ(d.Users.size(), 1u);
    EXPECT_EQ(d.Users[0].ID, "x");
    EXPECT_EQ(d.Users[0].Name, "n");
    EXPECT_EQ(d.Users[0].UserID, "uu");
}

TEST(JsonCodec, MismatchKeepsOtherFieldsAndReports) {
    Data d;
    d.Settings.MaxParallel = 7;
    // The string for maxParallel is a mismatch: decode fails and names the key but keeps the old 7
    // and still reads the remaining fields. The unreadable created text leaves a zero time, and
    // the later sessions array is still read.
    auto r = decode(R"({"settings":{"maxParallel":"3","language":"en","padAfter":90},
                       "users":[{"name":5,"id":"x","created":"gestern"}],"sessions":[{"token":"t"}]})",
                    d);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("maxParallel"), std::string::npos) << r.error();
    EXPECT_EQ(d.Settings.MaxParallel, 7);
    EXPECT_EQ(d.Settings.Language, "en");
    EXPECT_EQ(d.Settings.PadAfter, 90);
    ASSERT_EQ(d.Users.size(), 1u);
    EXPECT_EQ(d.Users[0].ID, "x");
    EXPECT_TRUE(d.Users[0].Created.isZero());
    ASSERT_EQ(d.Sessions.size(), 1u);
    EXPECT_EQ(d.Sessions[0].Token, "t");
}

TEST(JsonCodec, IntegersOnlyWhenWrittenAsIntegers) {
    // Only integer text within int64 decodes into int64. 2^63, 1.0, 1e3, a boolean and a string
    // fail and leave the 42 untouched, while null succeeds and also leaves it.
    struct Case {
        const char* json;
        bool ok;
        int64_t want;
    } cases[] = {
        {"1", true, 1},
        {"-5", true, -5},
        {"9223372036854775807", true, 9223372036854775807},
        {"9223372036854775808", false, 42},
        {"1.0", false, 42},
        {"1e3", false, 42},
        {"true", false, 42},
        {"\"1\"", false, 42},
        {"null", true, 42},
    };
    for (const auto& c : cases) {
        int64_t v = 42;
        auto j = parseJson(c.json);
        ASSERT_TRUE(j) << c.json;
        EXPECT_EQ(decodeValue(*j, v).has_value(), c.ok) << c.json;
        EXPECT_EQ(v, c.want) << c.json;
    }
    double x = 0;
    // A double field does accept integer text.
    ASSERT_TRUE(decodeValue(*parseJson("7"), x));
    EXPECT_EQ(x, 7.0);
}

TEST(JsonCodec, NullLeavesValuesAndResetsLists) {
    Device d;
    d.Name = "alt";
    d.Paired = at("2025-01-01T00:00:00Z");
    d.LiveFavs.push_back("1");
    d.Seen["x"] = {};
    // null keeps plain values and times as they were, but resets a List to unfilled and clears a
    // map. Decoding [] marks a List as filled, so it writes [] again.
    ASSERT_TRUE(decode(R"({"name":null,"paired":null,"liveFavs":null,"seen":null,"provider":null})", d));
    EXPECT_EQ(d.Name, "alt");
    EXPECT_FALSE(d.Paired.isZero());
    EXPECT_FALSE(d.LiveFavs.filled());
    EXPECT_TRUE(d.Seen.empty());
    List<std::string> l;
    ASSERT_TRUE(decode("[]", l));
    EXPECT_EQ(encode(l), "[]");
}

TEST(JsonCodec, FirstValueOnly) {
    struct Case {
        const char* text;
        bool firstOnly, ok;
    } cases[] = {
        {R"({"a":1} trailing {)", true, true},
        {R"({"a":1} trailing {)", false, false},
        {"123 x", true, true},
        {"123", true, true},
        {"  [1,2]  ", false, true},
        {"", true, false},
        {R"({"a":)", true, false},
        {"{\"a\":\"\xff\"}", false, true},
    };
    // With firstOnly, text after the first complete value is ignored; without it, trailing text
    // fails. Empty or truncated text always fails, while an invalid byte inside a string still
    // parses.
    for (const auto& c : cases) EXPECT_EQ(parseJson(c.text, c.firstOnly).has_value(), c.ok) << c.text;
    EXPECT_EQ(parseJson("123 x", true)->as_int64(), 123);
}

TEST(JsonCodec, KeyEqualFold) {
    // Folding covers ASCII only, and lengths must match. That is why the two-byte lower- and
    // uppercase letters in the last case compare unequal.
    EXPECT_TRUE(keyEqualFold("profileId", "PROFILEID"));
    EXPECT_TRUE(keyEqualFold("user_id", "User_ID"));
    EXPECT_FALSE(keyEqualFold("id", "ip"));
    EXPECT_FALSE(keyEqualFold("id", "idx"));
    EXPECT_FALSE(keyEqualFold("a\xc3\xa4", "A\xc3\x84"));
}

// Each value's word as the state file and the apps know it; a value whose
// word moved in the table would be written as another status.
TEST(JsonCodec, ClosedWordSets) {
    // Encodes a Recording and reads its status string back with Boost.JSON, independent of the
    // codec's own reader.
    auto statusOf = [](RecordingStatus s) {
        Recording r;
        r.Status = s;
        return boost::json::parse(encode(r)).as_object().at("status").as_string();
    };
    const std::pair<RecordingStatus, std::string_view> statuses[] = {
        {RecordingStatus::None, ""},          {RecordingStatus::Scheduled, "scheduled"},
        {RecordingStatus::Recording, "recording"}, {RecordingStatus::Done, "done"},
        {RecordingStatus::Partial, "partial"},    {RecordingStatus::Failed, "failed"},
        {RecordingStatus::Cancelled, "cancelled"},
    };
    for (auto [value, word] : statuses) {
        EXPECT_EQ(statusOf(value), word);
        Recording back;
        // fmt turns doubled braces into single ones, so the body is {"status":"<word>"}. Each
        // word, the empty one for None included, must decode to the same value.
        ASSERT_TRUE(decode(fmt::format(R"({{"status":"{}"}})", word), back));
        EXPECT_EQ(back.Status, value) << word;
    }
    const std::pair<RecordingKind, std::string_view> kinds[] = {
        {RecordingKind::Movie, "movie"}, {RecordingKind::Series, "series"}, {RecordingKind::Other, "other"}};
    for (auto [value, word] : kinds) {
        EXPECT_EQ(wordOf(value), word);
        EXPECT_EQ(enumOf<RecordingKind>(word), value);
    }
    const std::pair<PairStatus, std::string_view> pairs[] = {
        {PairStatus::Waiting, "waiting"}, {PairStatus::Approved, "approved"}, {PairStatus::Denied, "denied"}};
    for (auto [value, word] : pairs) {
        EXPECT_EQ(wordOf(value), word);
        EXPECT_EQ(enumOf<PairStatus>(word), value);
    }

    // A word this version does not know, or one in another case, reads as
    // unset; null and a value of another type leave the field as it was, the
    // latter reported like any mismatch.
    struct Case {
        std::string_view body;
        bool decodes;
        RecordingKind kind;
        RecordingStatus status;
    } cases[] = {
        {R"({"kind":"live","status":"Done"})", true, RecordingKind::None, RecordingStatus::None},
        {R"({"kind":null,"status":null})", true, RecordingKind::Movie, RecordingStatus::Failed},
        {R"({"kind":3,"status":"done"})", false, RecordingKind::Movie, RecordingStatus::Done},
    };
    // Each case starts from Movie and Failed, so a field left untouched can be told apart from one
    // reset to None.
    for (const auto& c : cases) {
        Recording r;
        r.Kind = RecordingKind::Movie;
        r.Status = RecordingStatus::Failed;
        EXPECT_EQ(decode(c.body, r).has_value(), c.decodes) << c.body;
        EXPECT_EQ(r.Kind, c.kind) << c.body;
        EXPECT_EQ(r.Status, c.status) << c.body;
    }
}

}  // namespace
}  // namespace kvl
