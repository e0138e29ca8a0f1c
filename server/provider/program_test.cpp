/*
 * Tests the provider parsing helpers directly, then the program and live-setup routes end to end.
 * The free tests call parseChannelList, ChannelListReader, decodeBase64Text, lowerText and
 * parseDecimal with case tables. The ProgramTest fixture starts a Responder as a fake provider and
 * links a device to it with addDevice. It then calls the routes as that device or as an admin.
 * Between cases it rewrites the device's LiveCats and LiveFavs in the store through st.Do, and it
 * reads the Responder's targets() to check how many upstream requests were made and with which
 * query.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "provider/provider.h"
#include "provider/test_fixture.h"

namespace kvl {
namespace {

using test::Responder;

std::string channelJSON(const std::string& id, const std::string& name, const std::string& cat) {
    return fmt::format(R"({{"num":1,"name":"{}","stream_type":"live","stream_id":{},"stream_icon":"http://logo/{}.png",)"
                       R"("tv_archive":0,"category_id":"{}"}})",
                       name, id, id, cat);
}

TEST(ChannelList, ReadsMembers) {
    // The ten elements mix number and string ids, upper-case keys, a duplicated name, a nested
    // object and three non-object elements. Per the expectations, IDs keep their raw text
    // ("12.50", "null", the nested object verbatim). Keys match regardless of case, and the last
    // duplicate wins ("y"). The elements 42, null and [1,2] are skipped, while {} still yields an
    // all-empty entry, hence seven wants. ArchiveDays is 0 when archive is off and at least 1 when
    // it is on, e.g. a duration of "-3" gives 1.
    const std::string body = R"([
      {"stream_id":1234,"name":"Das Erste","stream_icon":"http://l/1.png","tv_archive":1,"tv_archive_duration":"7","category_id":"5"},
      {"stream_id":"1235","name":"ZDF","tv_archive":"1","tv_archive_duration":0,"category_id":5},
      {"Stream_ID":" 9 ","NAME":"A\"B\u00e4","TV_ARCHIVE":0,"tv_archive_duration":9},
      {"stream_id":12.50,"name":null,"stream_icon":7,"tv_archive":1,"tv_archive_duration":"-3"},
      {"stream_id":null,"name":"x","name":"y"},
      {"stream_id":{"a":[1,"x",{}],"b":null},"category_id":"\"7\""},
      42, null, [1,2],
      {}
    ])";
    auto got = parseChannelList(body);
    struct Want {
        std::string id, name, icon;
        int64_t days;
        std::string cat;
    } want[] = {
        {"1234", "Das Erste", "http://l/1.png", 7, "5"},
        {"1235", "ZDF", "", 1, "5"},
        {" 9 ", "A\"B\xc3\xa4", "", 0, ""},
        {"12.50", "", "", 1, ""},
        {"null", "y", "", 0, ""},
        {R"({"a":[1,"x",{}],"b":null})", "", "", 0, R"(\"7\)"},
        {"", "", "", 0, ""},
    };
    // The size is asserted first so the indexed loop below cannot run past either array.
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].ID, want[i].id) << i;
        EXPECT_EQ(got[i].Name, want[i].name) << i;
        EXPECT_EQ(got[i].Icon, want[i].icon) << i;
        EXPECT_EQ(got[i].ArchiveDays, want[i].days) << i;
        EXPECT_EQ(got[i].Cat, want[i].cat) << i;
    }

    // Byte by byte, as a slow provider would deliver it: the same result.
    ChannelListReader slow;
    // Feeding single bytes splits every string, escape and nested value across calls, so the
    // reader must carry its parse state between feed calls and still produce the same entries.
    for (char c : body) ASSERT_TRUE(slow.feed(std::string_view(&c, 1)));
    auto again = slow.finish();
    ASSERT_EQ(again.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(again[i].ID, got[i].ID);
        EXPECT_EQ(again[i].Name, got[i].Name);
        EXPECT_EQ(again[i].Cat, got[i].Cat);
    }
}

TEST(ChannelList, AnswerThatIsNotAChannelArrayGivesNone) {
    // Each body must be rejected whole: empty text, markup, a bare object, trailing garbage after
    // the array, a truncated array, null, and an account object.
    const char* bodies[] = {
        "", "<html>", R"({"stream_id":1})", R"([{"stream_id":1}] x)", R"([{"stream_id":1},)", "null",
        R"({"user_info":{"auth":0}})",
    };
    for (const char* b : bodies) EXPECT_TRUE(parseChannelList(b).empty()) << b;
    // Only whitespace may follow the closing bracket.
    EXPECT_EQ(parseChannelList("[{\"stream_id\":1}]  \n").size(), 1u);
}

TEST(Base64Text, OnlyValidPaddedStandardBase64OfText) {
    // The rules checked: padding is required and may only end the input, concatenated padded
    // blocks fail, and the URL-safe alphabet and spaces fail. Lengths that are not a multiple of
    // four fail ("Tagesschau" has 10). The decoded bytes must also be text, which rejects "/w==".
    // Empty input decodes to an empty string.
    struct Case {
        const char* in;
        std::optional<std::string> want;
    } cases[] = {
        {"SGFsbG8gV2VsdA==", "Hallo Welt"},
        {"SGk=", "Hi"},
        {"w7Zsw6Q=", "\xc3\xb6l\xc3\xa4"},
        {"", ""},
        {"SGk", std::nullopt},
        {"SG=k", std::nullopt},
        {"S===", std::nullopt},
        {"SGk=SGk=", std::nullopt},
        {"SGVsbG8-", std::nullopt},
        {"SGVs bG8=", std::nullopt},
        {"Kino", std::nullopt},  // decodes, but to bytes that are no text
        {"/w==", std::nullopt},
        {"Tagesschau", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeBase64Text(c.in), c.want) << c.in;
}

TEST(Text, LowerAndDecimal) {
    // Lowering covers non-ASCII letters too (umlauts, capital sharp s, Cyrillic, Greek). An
    // invalid byte such as \xff passes through unchanged while the letters after it are still
    // lowered.
    EXPECT_EQ(lowerText("Nachrichten24 HD"), "nachrichten24 hd");
    EXPECT_EQ(lowerText("ÖSTERREICH ÄÜ ẞ"), "österreich äü ß");
    EXPECT_EQ(lowerText("ПЕРВЫЙ Ελλάδα"), "первый ελλάδα");
    EXPECT_EQ(lowerText("a\xff" "B"), "a\xff" "b");

    // parseDecimal is strict: an optional sign and leading zeros are accepted, but spaces,
    // underscores and base prefixes are not. The int64 range is exact, so INT64_MAX parses and one
    // more fails.
    struct Case {
        const char* in;
        std::optional<int64_t> want;
    } cases[] = {
        {"42", 42}, {"-3", -3}, {"+7", 7}, {"007", 7}, {"", std::nullopt}, {"-", std::nullopt},
        {"4a", std::nullopt}, {" 4", std::nullopt}, {"1_0", std::nullopt}, {"0x10", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.in), c.want) << c.in;
}

class ProgramTest : public test::ProviderAreaTest {
protected:
    // A provider whose channel list is `channels`, and a linked profile using it.
    void useChannels(std::vector<std::string> channels) {
        // Joins the records with commas into one JSON array.
        std::string body = "[";
        for (size_t i = 0; i < channels.size(); ++i) body += (i ? "," : "") + channels[i];
        body += "]";
        // The body is captured by value so the handler keeps its own copy after useChannels
        // returns; every request gets the same 200 answer.
        prov = std::make_unique<Responder>([body](const std::string&) { return Responder::Reply{200, body}; });
        // The space and ampersand in the credentials let ChannelFilters check query escaping: "u
        // s" must arrive as "u+s" and "p&w" as "p%26w".
        token = addDevice("dev1", "Anna", Provider{.Server = prov->server(), .Username = "u s", .Password = "p&w"});
    }
    std::vector<std::string> ids(const test::Answer& a) {
        std::vector<std::string> out;
        // A non-array answer such as an error object yields no ids, so it compares equal to an
        // empty want list.
        if (!a.json.is_array()) return out;
        for (const auto& v : a.json.as_array()) out.emplace_back(v.at("id").as_string());
        return out;
    }
    // Writes to Devices[0], which is the device useChannels added first in each test.
    void setLists(List<LiveCat> cats, List<std::string> favs) {
        st.Do([&](Data& d) {
            d.Devices[0].LiveCats = cats;
            d.Devices[0].LiveFavs = favs;
        });
    }

    std::unique_ptr<Responder> prov;
    std::string token;
};

TEST_F(ProgramTest, ChannelFilters) {
    // Channel categories: 1 in 10, 2 and 3 in 20, 4 in 30.
    useChannels({channelJSON("1", "Das Erste", "10"), channelJSON("2", "Nachrichten24", "20"),
                 channelJSON("3", "ÖSTERREICH HD", "20"), channelJSON("4", "Sport1", "30")});
    struct Case {
        List<LiveCat> cats;
        List<std::string> favs;
        std::string query;
        std::vector<std::string> want;
    } cases[] = {
        {{}, {}, "", {"1", "2", "3", "4"}},
        {{}, {"4", "2"}, "cat=fav", {"2", "4"}},
        {{}, {}, "cat=fav", {}},
        {{LiveCat{"10", "Allgemein"}}, {}, "cat=20", {"2", "3"}},
        {{LiveCat{"10", "Allgemein"}, LiveCat{"30", "Sport"}}, {}, "", {"1", "4"}},
        {{}, {}, "q=+nachrichten+", {"2"}},
        {{}, {}, "q=%C3%B6sterreich", {"3"}},
        {{}, {}, "q=E", {"1", "2", "3"}},
        {{}, {"1", "3"}, "cat=fav&q=hd", {"3"}},
        {{}, {}, "cat=20&cat=10", {"2", "3"}},
    };
    for (const auto& c : cases) {
        setLists(c.cats, c.favs);
        auto a = asDevice(token, "GET", "/api/program/channels?dev=dev1&" + c.query);
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(ids(a), c.want) << c.query;
    }
    // One fetch for all of them, with the account's escaped credentials.
    ASSERT_EQ(prov->targets().size(), 1u);
    // Ten requests but one upstream fetch, so the channel list is reused across requests for the
    // same account.
    EXPECT_EQ(prov->targets()[0], "/player_api.php?username=u+s&password=p%26w&action=get_live_streams");
}

TEST_F(ProgramTest, ChannelAnswerShapeAndCap) {
    std::vector<std::string> many;
    // 350 channels in category 1, to exceed the answer cap.
    for (int i = 1; i <= 350; ++i) many.push_back(channelJSON(std::to_string(i), "Sender " + std::to_string(i), "1"));
    useChannels(many);
    auto a = asDevice(token, "GET", "/api/program/channels?dev=dev1");
    ASSERT_EQ(a.status, 200);
    auto got = ids(a);
    // The answer is capped at 300, kept in provider order from 1 to 300.
    ASSERT_EQ(got.size(), 300u);
    EXPECT_EQ(got.front(), "1");
    EXPECT_EQ(got.back(), "300");
    // Web users may look as well; the category id is not sent.
    auto w = asAdmin("GET", "/api/program/channels?dev=dev1&q=sender+7");
    ASSERT_EQ(w.status, 200);
    // Four members per channel: id, name, icon and archiveDays.
    EXPECT_EQ(w.json.as_array().front().as_object().size(), 4u);
    EXPECT_TRUE(w.body.starts_with(
        R"([{"id":"7","name":"Sender 7","icon":"http://logo/7.png","archiveDays":0},{"id":"70")"))
        << w.body;
}

TEST_F(ProgramTest, ChannelErrors) {
    useChannels({channelJSON("1", "A", "1")});
    addDevice("bare", "Ben", Provider{});
    addDevice("off", "Carla", Provider{.Server = prov->server()});
    st.Do([](Data& d) { d.Devices.back().Unlinked = true; });
    // An unknown id, a device without a server, an unlinked device and an empty dev all give the
    // same 404 answer.
    for (const char* dev : {"nobody", "bare", "off", ""}) {
        auto a = asDevice(token, "GET", std::string("/api/program/channels?dev=") + dev);
        EXPECT_EQ(a.status, 404) << dev;
        EXPECT_EQ(a.error(), "Profil nicht verbunden");
    }
    // closedPort has nothing listening, so the fetch fails and the route answers 502.
    addDevice("gone", "Dora", Provider{.Server = "127.0.0.1:" + std::to_string(test::closedPort())});
    auto a = asDevice(token, "GET", "/api/program/channels?dev=gone");
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.error(), "Anbieter nicht erreichbar");
    // call sends no token, so the route refuses with 401 before any lookup.
    EXPECT_EQ(call("GET", "/api/program/channels?dev=dev1").status, 401);
}

TEST_F(ProgramTest, GuideWindowBase64AndOrder) {
    // now is taken once, so every listing offset below is measured from the same instant.
    const int64_t now = Time::now().unix();
    auto listing = [](const std::string& title, int64_t start, int64_t end, const std::string& desc = "") {
        // start_timestamp is written quoted and stop_timestamp unquoted, so both number forms get
        // read.
        return fmt::format(R"({{"id":"1","title":"{}","description":"{}","start":"2025-03-01 20:15:00",)"
                           R"("start_timestamp":"{}","stop_timestamp":{}}})",
                           title, desc, start, end);
    };
    // The listings, relative to now: "later" (future), a base64 title (running), "yesterday"
    // (ended 86340 s ago), "threeDaysAgo" (ended exactly three days ago), "noTimes" (start 0), one
    // listing without timestamps, and "Kino" (future).
    const std::string body =
        R"({"epg_listings":[)" + listing("later", now + 7200, now + 9000) + "," +
        listing("U0dGc2JHOGdWMlZzZEE9PQ==", now - 600, now + 600, "w7Zs") + "," +
        listing("yesterday", now - 90000, now - 86400 + 60) + "," + listing("threeDaysAgo", now - 260000, now - 259200) +
        "," + listing("noTimes", 0, now + 100) + "," + R"({"title":"missing"})" + "," +
        listing("Kino", now + 3600, now + 5400) + "]}";
    Responder guide([&](const std::string&) { return Responder::Reply{200, body}; });
    token = addDevice("dev1", "Anna", Provider{.Server = guide.server(), .Username = "u", .Password = "p"});

    struct Case {
        std::string query;
        std::vector<std::string> titles;
    } cases[] = {
        {"", {"SGFsbG8gV2VsdA==", "Kino", "later"}},
        {"&archive=2", {"yesterday", "SGFsbG8gV2VsdA==", "Kino", "later"}},
        {"&archive=4", {"threeDaysAgo", "yesterday", "SGFsbG8gV2VsdA==", "Kino", "later"}},
        {"&archive=x", {"SGFsbG8gV2VsdA==", "Kino", "later"}},
        {"&archive=99999999999999999", {"threeDaysAgo", "yesterday", "SGFsbG8gV2VsdA==", "Kino", "later"}},
    };
    for (const auto& c : cases) {
        auto a = asDevice(token, "GET", "/api/program/epg?dev=dev1&ch=42" + c.query);
        ASSERT_EQ(a.status, 200) << a.body;
        std::vector<std::string> titles;
        for (const auto& e : a.json.as_array()) titles.emplace_back(e.at("title").as_string());
        EXPECT_EQ(titles, c.titles) << c.query;
    }
    auto a = asDevice(token, "GET", "/api/program/epg?dev=dev1&ch=42&archive=2");
    const auto& y = a.json.as_array()[0].as_object();
    // The archive flag marks the item that has already ended.
    EXPECT_EQ(y.at("archive").as_bool(), true);
    // serverStart keeps the provider's wall-clock string unchanged, while start is the parsed
    // start_timestamp.
    EXPECT_EQ(y.at("serverStart").as_string(), "2025-03-01 20:15:00");
    EXPECT_EQ(y.at("start").as_int64(), now - 90000);
    const auto& running = a.json.as_array()[1].as_object();
    EXPECT_EQ(running.at("archive").as_bool(), false);
    // The description is base64-decoded like the title.
    EXPECT_EQ(running.at("desc").as_string(), "\xc3\xb6l");
    // The guide request uses the get_simple_data_table action, with ch passed as stream_id.
    EXPECT_EQ(guide.targets().back(), "/player_api.php?username=u&password=p&action=get_simple_data_table&stream_id=42");
}

TEST_F(ProgramTest, GuideErrors) {
    Responder guide([](const std::string&) { return Responder::Reply{200, "not json"}; });
    token = addDevice("dev1", "Anna", Provider{.Server = guide.server()});
    // ch must be plain digits; "%2012" decodes to a leading space and fails. None of these reach
    // the provider, as the next check confirms.
    for (const char* ch : {"", "abc", "12a", "1.5", "%2012"}) {
        auto a = asDevice(token, "GET", std::string("/api/program/epg?dev=dev1&ch=") + ch);
        EXPECT_EQ(a.status, 400) << ch;
        EXPECT_EQ(a.error(), "Sender fehlt");
    }
    EXPECT_TRUE(guide.targets().empty());
    // The device is resolved before ch is validated, so an unknown device reports the profile
    // error even with a bad channel.
    EXPECT_EQ(asDevice(token, "GET", "/api/program/epg?dev=x&ch=abc").error(), "Profil nicht verbunden");

    // A guide answer that is not JSON yields an empty list with status 200, not an error.
    auto bad = asDevice(token, "GET", "/api/program/epg?dev=dev1&ch=5");
    EXPECT_EQ(bad.status, 200);
    EXPECT_EQ(bad.body, "[]\n");

    addDevice("gone", "Dora", Provider{.Server = "127.0.0.1:" + std::to_string(test::closedPort())});
    auto a = asDevice(token, "GET", "/api/program/epg?dev=gone&ch=5");
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.error(), "Anbieter nicht erreichbar");
}

TEST_F(ProgramTest, LiveSetupAndTabs) {
    token = addDevice("dev1", "Anna", Provider{.Server = "http://p"});
    auto tabs = asAdmin("GET", "/api/program/tabs?dev=dev1");
    // A device without saved live settings reports no categories and zero favourites.
    EXPECT_EQ(tabs.body, "{\"categories\":[],\"favorites\":0}\n");

    // The key "Categories" is capitalised on purpose: the setup body is read regardless of key
    // case.
    auto a = asDevice(token, "POST", "/api/live-setup",
                      R"({"Categories":[{"id":"5","name":"News"},{"id":"7","name":"Sport"}],"favorites":["1","2","3"]})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    tabs = asAdmin("GET", "/api/program/tabs?dev=dev1");
    // The tabs answer gives the favourites as a count, not as the list.
    EXPECT_EQ(tabs.body, R"({"categories":[{"id":"5","name":"News"},{"id":"7","name":"Sport"}],"favorites":3})"
                         "\n");

    // A member left out empties that list.
    asDevice(token, "POST", "/api/live-setup", R"({"favorites":["9"]})");
    Data d = st.Read([](const Data& d) { return d; });
    EXPECT_TRUE(d.Devices[0].LiveCats.empty());
    EXPECT_EQ(d.Devices[0].LiveFavs, (std::vector<std::string>{"9"}));

    // A favourites value that is not an array is rejected with 400.
    auto bad = asDevice(token, "POST", "/api/live-setup", R"({"favorites":"x"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.error(), "Ungültige Daten");
    // An admin web session has no device, so live setup refuses it with 403.
    auto web = asAdmin("POST", "/api/live-setup", R"({"favorites":[]})");
    EXPECT_EQ(web.status, 403);
    EXPECT_EQ(web.error(), "Nur für verbundene Profile");

    // An unknown device gets the empty tabs answer rather than an error.
    EXPECT_EQ(asAdmin("GET", "/api/program/tabs?dev=unknown").body, "{\"categories\":[],\"favorites\":0}\n");
}

}  // namespace
}  // namespace kvl
