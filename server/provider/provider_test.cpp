/*
 * Tests the provider functions and the connection-status area: base URL normalisation, the account
 * key, loose integer reading, archive and live URL building in several time zones, which account a
 * recording uses, and status polling with its cache and accounting loop. The status tests run
 * against local Responder servers, whose targets() record each request path, so a test can count
 * how many polls reached a provider. ConnStatusTest gives its Tasks a ManualClock. The accounting
 * loop sleeps on that clock between rounds, so a test runs another round only by advancing the
 * clock.
 */
#include "provider/provider.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "manual_clock.h"
#include "provider/test_fixture.h"

namespace kvl {
namespace {

using test::Responder;

TEST(ProviderBase, Normalises) {
    struct Case {
        const char* server;
        const char* base;
    } cases[] = {
        {" host:8080/ ", "http://host:8080"},
        {"HTTPS://host//", "HTTPS://host"},
        {"ftp://host", "http://ftp://host"},
        {"Http://a.example/x/", "Http://a.example/x"},
        {"http://a", "http://a"},
        {"", ""},
        {"  ", ""},
        {"///", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(providerBase(Provider{.Server = c.server}), c.base) << c.server;
}

TEST(ProviderKey, IsServerAndUserAsStored) {
    Provider a{.Server = "http://h/", .Username = "u"};
    Provider b{.Server = "http://h", .Username = "u"};
    EXPECT_NE(providerKey(a), providerKey(b));
    EXPECT_EQ(providerKey(a), "http://h/|u");
}

// Each case is the raw JSON text and the integer flexIntText must read from it. Quotes and
// surrounding blanks are stripped, and reading stops at the first character that is not a digit,
// so "12.5", "12abc" and 1e3 give 12, 12 and 1. Prefixes 0x, 0o and 0b and a leading 0 select hex,
// octal and binary. "08" gives 0. Single underscores between digits are allowed. A value one past
// INT64_MAX gives -1.
TEST(FlexInt, ReadsLooseNumbers) {
    struct Case {
        const char* raw;
        int64_t want;
    } cases[] = {
        {"2", 2},
        {"\"2\"", 2},
        {" \"7\" ", 7},
        {"\"\"5\"\"", 5},
        {"\"  42  \"", 42},
        {"-5", -5},
        {"\"+7\"", 7},
        {"null", -1},
        {"true", -1},
        {"\"abc\"", -1},
        {"\"\"", -1},
        {"", -1},
        {"\"12.5\"", 12},
        {"12.5", 12},
        {"1e3", 1},
        {"\"12abc\"", 12},
        {"\"0x1F\"", 31},
        {"\"0X1f\"", 31},
        {"\"-0x10\"", -16},
        {"\"0o17\"", 15},
        {"\"0b101\"", 5},
        {"\"017\"", 15},
        {"\"08\"", 0},
        {"\"0\"", 0},
        {"\"0x\"", -1},
        {"\"0b2\"", -1},
        {"\"1_000\"", 1000},
        {"\"0x_1F\"", 31},
        {"\"0_7\"", 7},
        {"\"1__0\"", -1},
        {"\"_1\"", -1},
        {"\"1_\"", -1},
        {"\"-\"", -1},
        {"\"- 5\"", -1},
        {"\"9223372036854775807\"", INT64_MAX},
        {"\"9223372036854775808\"", -1},
        {"\"-9223372036854775808\"", INT64_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(flexIntText(c.raw), c.want) << c.raw;
}

// Each case is parsed with boost::json first, so this checks the value form of flexInt. The number
// 18446744073709551615 does not fit int64 and gives -1. An array gives -1.
TEST(FlexInt, ValueForms) {
    struct Case {
        const char* json;
        int64_t want;
    } cases[] = {
        {"2", 2}, {"\"2\"", 2}, {"null", -1}, {"false", -1}, {"12.5", 12},
        {"18446744073709551615", -1}, {"\"0x10\"", 16}, {"[1]", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(flexInt(boost::json::parse(c.json)), c.want) << c.json;
}

// Sets TZ for one test and restores it afterwards.
class ZoneTest : public ::testing::Test {
protected:
    void useZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // Gives back the TZ value captured at construction, or unsets TZ when there was none, and
    // calls tzset so later tests see the original zone.
    void TearDown() override {
        if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
        tzset();
    }
    // A local wall-clock time of the current zone.
    static Time local(int y, int mo, int d, int h, int mi) {
        std::tm tm{};
        tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi;
        // A tm_isdst of -1 lets mktime decide whether daylight saving applies at that wall-clock
        // time.
        tm.tm_isdst = -1;
        return Time::fromUnix(std::mktime(&tm));
    }

private:
    // Both values are captured when the fixture is built, before any useZone call changes TZ.
    bool had_ = std::getenv("TZ") != nullptr;
    std::string saved_ = had_ ? std::getenv("TZ") : "";
};

// The recording runs from 20:15 to 21:45 local time. With PadBefore 120 the URL starts at 20:13
// and lasts 97 minutes. With PadBefore 900 it starts only at 20:10 and lasts 100 minutes. With
// PadBefore 0 it starts at 20:15 and lasts 95 minutes. Adding 59 seconds to the end changes
// neither value, because the URL counts whole minutes.
TEST_F(ZoneTest, CatchupURL) {
    const Provider p{.Server = "prov.example:8080/", .Username = "U", .Password = "P"};
    struct Case {
        const char* zone;
        int64_t padBefore;
        const char* serverStart;
        int endMinuteExtraSec;  // seconds added to the end
        const char* want;
    } cases[] = {
        {"JST-9", 120, "", 0, "http://prov.example:8080/timeshift/U/P/97/2025-03-01:20-13/1234.ts"},
        {"UTC0", 120, "", 0, "http://prov.example:8080/timeshift/U/P/97/2025-03-01:20-13/1234.ts"},
        {"JST-9", 900, "", 0, "http://prov.example:8080/timeshift/U/P/100/2025-03-01:20-10/1234.ts"},
        {"JST-9", 120, "", 59, "http://prov.example:8080/timeshift/U/P/97/2025-03-01:20-13/1234.ts"},
        {"JST-9", 0, "", 0, "http://prov.example:8080/timeshift/U/P/95/2025-03-01:20-15/1234.ts"},
        // The provider's wall clock wins, whatever the server's zone.
        {"EST5EDT", 120, "2025-03-01 21:00:00", 0, "http://prov.example:8080/timeshift/U/P/97/2025-03-01:20-58/1234.ts"},
        {"JST-9", 120, "2025-03-01 21:00:00.000", 0, "http://prov.example:8080/timeshift/U/P/97/2025-03-01:20-58/1234.ts"},
        {"JST-9", 120, "2025-03-01 00:01:00", 0, "http://prov.example:8080/timeshift/U/P/97/2025-02-28:23-59/1234.ts"},
        {"JST-9", 900, "2024-03-01 00:01:00", 0, "http://prov.example:8080/timeshift/U/P/100/2024-02-29:23-56/1234.ts"},
        // Too short or not a date: the local form stays.
        {"JST-9", 120, "2025-03-01 21:00", 0, "http://prov.example:8080/timeshift/U/P/97/2025-03-01:20-13/1234.ts"},
        {"JST-9", 120, "2025-13-01 21:00:00", 0, "http://prov.example:8080/timeshift/U/P/97/2025-03-01:20-13/1234.ts"},
        {"JST-9", 120, "2025-02-30 21:00:00", 0, "http://prov.example:8080/timeshift/U/P/97/2025-03-01:20-13/1234.ts"},
        {"JST-9", 120, "2025-03-01T21:00:00", 0, "http://prov.example:8080/timeshift/U/P/97/2025-03-01:20-13/1234.ts"},
    };
    // useZone runs for each case, and TearDown restores TZ only once, after the last case.
    for (const auto& c : cases) {
        useZone(c.zone);
        Recording r;
        r.ChannelID = "1234";
        r.Start = local(2025, 3, 1, 20, 15);
        r.End = local(2025, 3, 1, 21, 45).addSeconds(c.endMinuteExtraSec);
        r.ServerStart = c.serverStart;
        Settings s;
        s.PadBefore = c.padBefore;
        s.PadAfter = 600;
        EXPECT_EQ(catchupURL(p, r, s), c.want) << c.zone << " " << c.padBefore << " " << c.serverStart;
    }
}

TEST(StreamURLs, EscapeCredentialsAndChannelAsPathSegments) {
    // Username and password each contain characters that must be escaped as path segments.
    const Provider p{.Server = "http://h", .Username = "a b/c", .Password = "p@ss:$&+=;,?"};
    // Space, slash, semicolon, comma and question mark are percent-encoded. The characters @ : $ &
    // + = are left as they are. The channel's slash becomes %2F.
    EXPECT_EQ(liveURL(p, "12/3"), "http://h/live/a%20b%2Fc/p@ss:$&+=%3B%2C%3F/12%2F3.ts");
    Recording r;
    r.ChannelID = "7";
    r.Start = Time::fromUnix(1700000000);
    r.End = r.Start.addSeconds(600);
    // A 600 s recording with default Settings gives a length of 15 minutes in the URL.
    EXPECT_TRUE(catchupURL(p, r, Settings{}).starts_with("http://h/timeshift/a%20b%2Fc/p@ss:$&+=%3B%2C%3F/15/"));
}

TEST(ProviderFor, DeviceThenProfileThenSettings) {
    const Provider a{.Server = "http://a", .Username = "ua"};
    const Provider b{.Server = "http://b", .Username = "ub"};
    const Provider fallback{.Server = "http://s", .Username = "us"};
    Data d;
    d.Settings.Provider = fallback;
    // d-empty has no provider, d-a is unlinked but has one, and d-b belongs to the profile Ben.
    d.Devices.push_back(Device{.ID = "d-empty", .Profile = "Anna"});
    d.Devices.push_back(Device{.ID = "d-a", .Profile = "Anna", .Unlinked = true, .Provider = a});
    d.Devices.push_back(Device{.ID = "d-b", .Profile = "Ben", .Provider = b});
    struct Case {
        const char* deviceID;
        const char* profile;
        std::string want;
    } cases[] = {
        {"d-b", "Anna", "http://b"},      // the recording's own device, profile ignored
        {"d-a", "", "http://a"},          // unlinked devices count
        {"d-empty", "Ben", "http://b"},   // device without provider: by profile
        {"d-empty", "", "http://a"},      // no profile: first usable device
        {"gone", "Ben", "http://b"},
        {"gone", "Carla", "http://s"},    // nothing fits: the server's own
    };
    for (const auto& c : cases) {
        Recording r;
        r.DeviceID = c.deviceID;
        r.Profile = c.profile;
        EXPECT_EQ(providerFor(d, r).Server, c.want) << c.deviceID << "/" << c.profile;
    }
}

// A device marked Unlinked is not found by id, so both parts of the answer come back empty. An
// empty id also finds no device.
TEST(ProfileProvider, OnlyLinkedProfiles) {
    Store st("");
    st.Do([](Data& d) {
        d.Devices.push_back(Device{.ID = "on", .Profile = "Anna", .Provider = {.Server = "http://a"}});
        d.Devices.push_back(Device{.ID = "off", .Profile = "Ben", .Unlinked = true, .Provider = {.Server = "http://b"}});
    });
    auto [p, dev] = profileProvider(st, "on");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->Profile, "Anna");
    EXPECT_EQ(p.Server, "http://a");
    auto [p2, dev2] = profileProvider(st, "off");
    EXPECT_FALSE(dev2);
    EXPECT_TRUE(p2.Server.empty());
    EXPECT_FALSE(profileProvider(st, "").second);
}

class ConnStatusTest : public ::testing::Test {
protected:
    // The polls run on `tasks` and use the area: they end first.
    ~ConnStatusTest() override { tasks.stopAll(); }

    // Declaration order matters: clock is built before tasks, which uses it, and st and tasks are
    // built before area, which holds references to both.
    Store st{""};
    test::ManualClock clock;
    Tasks tasks{clock};
    provider::Area area{st, tasks};
};

// Each case is a status body with the Active, Max, OK and Expired values it must produce. Key
// names match in any letter case. A null or missing count gives -1. A Max of 0 means not OK. An
// exp_date in the past, or a status of EXPIRED, marks the account expired. An exp_date of "0" or
// null does not. Text after the JSON object is ignored. A body that is not JSON, or is cut off,
// gives -1 for both counts.
TEST_F(ConnStatusTest, ReadsAccountStatus) {
    const int64_t future = Time::now().unix() + 86400;
    const int64_t past = Time::now().unix() - 86400;
    struct Case {
        std::string body;
        int64_t active, max;
        bool ok, expired;
    } cases[] = {
        {R"({"user_info":{"active_cons":1,"max_connections":2,"status":"Active"}})", 1, 2, true, false},
        {R"({"user_info":{"active_cons":"0","max_connections":"2","status":"Active"}})", 0, 2, true, false},
        {R"({"User_Info":{"Active_Cons":"1","MAX_CONNECTIONS":3}})", 1, 3, true, false},
        {R"({"user_info":{"active_cons":null,"max_connections":2}})", -1, 2, false, false},
        {R"({"user_info":{"active_cons":0,"max_connections":0}})", 0, 0, false, false},
        {R"({"user_info":{"active_cons":0,"max_connections":1,"status":"EXPIRED","exp_date":")" +
             std::to_string(future) + R"("}})", 0, 1, true, true},
        {R"({"user_info":{"active_cons":0,"max_connections":1,"exp_date":)" + std::to_string(past) + "}}", 0, 1,
         true, true},
        {R"({"user_info":{"active_cons":0,"max_connections":1,"exp_date":"0"}})", 0, 1, true, false},
        {R"({"user_info":{"active_cons":0,"max_connections":1,"exp_date":null}})", 0, 1, true, false},
        {R"({"user_info":{"active_cons":1,"max_connections":2}} trailing text)", 1, 2, true, false},
        {R"({"server_info":{}})", -1, -1, false, false},
        {"<html>Fehler</html>", -1, -1, false, false},
        {R"({"user_info":{"active_cons":1,"max_conn)", -1, -1, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        Responder prov([&](const std::string&) { return Responder::Reply{200, c.body}; });
        // A fresh username for each case gives a new account key. Otherwise the 2 s cache could
        // return the previous case's answer.
        Provider p{.Server = prov.server(), .Username = "u" + std::to_string(n++), .Password = "p"};
        ConnInfo e = area.status(p, 2.0);
        EXPECT_EQ(e.Active, c.active) << c.body;
        EXPECT_EQ(e.Max, c.max) << c.body;
        EXPECT_EQ(e.OK, c.ok) << c.body;
        EXPECT_EQ(e.Expired, c.expired) << c.body;
        EXPECT_FALSE(e.At.isZero());
    }
}

TEST_F(ConnStatusTest, AsksWithEscapedCredentialsAndCaches) {
    Responder prov([](const std::string&) {
        return Responder::Reply{500, R"({"user_info":{"active_cons":1,"max_connections":2}})"};
    });
    Provider p{.Server = prov.server() + "/", .Username = "a+b", .Password = "p w&x"};
    ConnInfo first = area.status(p, 2.0);
    EXPECT_TRUE(first.OK);  // the status code is not looked at
    ASSERT_EQ(prov.targets().size(), 1u);
    // The server's trailing slash is dropped. The query is form-escaped: + becomes %2B, space
    // becomes +, and & becomes %26. No action parameter is sent.
    EXPECT_EQ(prov.targets()[0], "/player_api.php?username=a%2Bb&password=p+w%26x");

    // A maxAge of 60 s accepts the cached answer, so no second request is made. A maxAge of 0
    // always asks again.
    ConnInfo again = area.status(p, 60.0);
    EXPECT_EQ(prov.targets().size(), 1u);
    EXPECT_EQ(again.At, first.At);
    EXPECT_EQ(area.cached(p).Max, 2);

    area.status(p, 0.0);
    EXPECT_EQ(prov.targets().size(), 2u);
}

TEST_F(ConnStatusTest, EmptyServerAndUnreachableProvider) {
    // An empty Server sends no request, answers 0/0 with a zero time, and leaves nothing in the
    // cache.
    ConnInfo none = area.status(Provider{.Username = "u"}, 2.0);
    EXPECT_EQ(none.Active, 0);
    EXPECT_EQ(none.Max, 0);
    EXPECT_TRUE(none.At.isZero());
    EXPECT_TRUE(area.cached(Provider{.Username = "u"}).At.isZero());

    // A port with nothing listening makes the request fail. The answer is -1/-1, and it is stored
    // in the cache.
    Provider gone{.Server = "127.0.0.1:" + std::to_string(test::closedPort()), .Username = "u"};
    EXPECT_TRUE(area.cached(gone).At.isZero());
    ConnInfo e = area.status(gone, 2.0);
    EXPECT_EQ(e.Active, -1);
    EXPECT_EQ(e.Max, -1);
    EXPECT_FALSE(e.OK);
    EXPECT_EQ(area.cached(gone).Max, -1);
}

TEST_F(ConnStatusTest, LoopPollsLinkedAccountsAndStops) {
    Responder linked([](const std::string&) {
        return Responder::Reply{200, R"({"user_info":{"active_cons":1,"max_connections":4}})"};
    });
    Responder unlinked([](const std::string&) { return Responder::Reply{200, "{}"}; });
    const Provider a{.Server = linked.server(), .Username = "a"};
    st.Do([&](Data& d) {
        d.Devices.push_back(Device{.ID = "1", .Provider = a});
        d.Devices.push_back(Device{.ID = "2", .Provider = a});
        d.Devices.push_back(Device{.ID = "3", .Unlinked = true, .Provider = {.Server = unlinked.server()}});
        d.Settings.Provider = {.Server = unlinked.server(), .Username = "s"};
    });
    // The manual clock is never advanced here, so only the loop's first round sends requests.
    std::jthread loop([this](std::stop_token stop) { area.accountingLoop(stop); });
    // Waits up to 2 s, in 10 ms steps, for the first poll to fill the cache.
    for (int i = 0; i < 200 && !area.cached(a).OK; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(area.cached(a).Max, 4);
    auto t0 = std::chrono::steady_clock::now();
    loop.request_stop();
    loop.join();
    // Stopping must wake the loop from its sleep. Waiting out the period is not enough.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(linked.targets().size(), 1u);  // one poll per account, not per device
    // Neither the unlinked device's account nor the server's own account from Settings is polled.
    EXPECT_TRUE(unlinked.targets().empty());
}

TEST_F(ConnStatusTest, ASlowAccountKeepsOnePollOnItsWay) {
    std::atomic<bool> answer{false};
    struct Release {
        std::atomic<bool>& flag;
        // Sets the flag when the test ends, even after a failed assertion, so the blocked handler
        // returns. release is declared after slow, so it is destroyed first, while the Responder
        // is still alive.
        ~Release() { flag = true; }
    };
    Responder slow([&](const std::string&) {
        while (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Responder::Reply{200, R"({"user_info":{"active_cons":0,"max_connections":2}})"};
    });
    Release release{answer};
    const Provider a{.Server = slow.server(), .Username = "a"};
    st.Do([&](Data& d) { d.Devices.push_back(Device{.ID = "1", .Provider = a}); });
    // The loop runs on tasks, so the fixture's stopAll ends it.
    tasks.loop("Verbindungszählung", [this](std::stop_token stop) { area.accountingLoop(stop); });

    for (int i = 0; i < 500 && slow.targets().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(slow.targets().size(), 1u);
    // Three more rounds while the first poll waits for its answer.
    for (size_t round = 1; round <= 3; ++round) {
        // waitForSleeps(n) waits until the loop has slept n times. Advancing the clock by one
        // period then starts the next round.
        ASSERT_TRUE(clock.waitForSleeps(round));
        clock.advance(provider::Area::kAccountingPeriod);
    }
    // Four rounds have now run. The account is still marked in polling_, so no second request was
    // sent.
    ASSERT_TRUE(clock.waitForSleeps(4));
    EXPECT_EQ(slow.targets().size(), 1u);

    // Once it has its answer, a later round asks again (after the 2 s the
    // answer counts as fresh).
    answer = true;
    bool askedAgain = false;
    // Keeps advancing the clock, up to 200 times with 25 ms pauses, until the poll that has
    // finished and the 2 s freshness both allow a new request.
    for (int i = 0; i < 200 && !askedAgain; ++i) {
        clock.advance(provider::Area::kAccountingPeriod);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        askedAgain = slow.targets().size() == 2;
    }
    EXPECT_TRUE(askedAgain);
    EXPECT_EQ(area.cached(a).Max, 2);
}

}  // namespace
}  // namespace kvl
