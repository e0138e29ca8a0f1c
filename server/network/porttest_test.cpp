/*
 * Checks the port test's pure parts with table rows: the summary line and reason words, and how
 * resultsFromReply lays each kind of reply or failure onto a fixed target list. It also checks
 * PortTestBook's bookkeeping on a steady clock the test moves by hand. The clock runs through a
 * limit refusal before any test, a normal test, full and partial limit refusals, and an empty
 * test.
 */
#include "network/porttest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvl::network {
namespace {

using namespace std::chrono_literals;

// Detail stays empty and ms zero, so only family, host, ok and reason vary.
PortResult result(const char* family, const char* host, bool ok, const char* reason = "") {
    PortResult r;
    r.family = family;
    r.host = host;
    r.ok = ok;
    r.reason = reason;
    return r;
}

// IPv6 comes first even when listed after IPv4. An unknown code shows as written, from the first
// failure only, and an empty reason leaves "IPv4 " with its trailing space.
TEST(PortTestSummary, OneLinePerFamilyIPv6First) {
    struct Row {
        std::vector<PortResult> results;
        const char* line;
    };
    const std::vector<Row> rows = {
        {{result("IPv6", "2001:db8::a", true), result("IPv6", "2001:db8::b", false, "timeout"),
          result("IPv4", "203.0.113.5", false, "refused")},
         "IPv6 1 von 2 erreichbar · IPv4 abgelehnt"},
        {{result("IPv4", "203.0.113.5", true)}, "IPv4 erreichbar"},
        {{}, "keine öffentliche Adresse"},
        {{result("IPv4", "203.0.113.5", false, "wrong-device"), result("IPv6", "2001:db8::a", false, "other-server")},
         "IPv6 anderer Server · IPv4 falsches Gerät"},
        {{result("IPv6", "2001:db8::a", false, "busy"), result("IPv6", "2001:db8::b", false, "timeout")},
         "IPv6 busy"},  // unknown codes as they stand, the first failure speaks
        {{result("IPv6", "2001:db8::a", true), result("IPv6", "2001:db8::b", true)}, "IPv6 2 von 2 erreichbar"},
        {{result("IPv4", "203.0.113.5", false, "")}, "IPv4 "},
    };
    for (const auto& r : rows) EXPECT_EQ(summarizeResults(r.results), r.line);
    EXPECT_EQ(reasonWords("unregistered"), "Server nicht registriert");
    EXPECT_EQ(reasonWords("limit"), "zu viele Prüfungen");
    EXPECT_EQ(reasonWords("service"), "Prüfdienst nicht erreichbar");
    EXPECT_EQ(reasonWords("unreachable"), "nicht erreichbar");
}

TEST(PortTestReply, OneResultPerTargetWhateverTheServiceSays) {
    // Every row must give exactly these three results in this order, with family and host from the
    // targets whatever the reply holds.
    const std::vector<PortTarget> targets = {{"IPv4", "203.0.113.5"}, {"IPv6", "2001:db8::a"}, {"IPv6", "2001:db8::b"}};
    auto reply = [](List<PortCheckResult> results, std::string reason = {}, std::string detail = {}) {
        PortCheckReply r;
        r.status = 200;
        r.results = std::move(results);
        r.reason = std::move(reason);
        r.detail = std::move(detail);
        return std::expected<PortCheckReply, CloudFailure>(std::move(r));
    };
    // The failure's status is what the non-transport row prints; its message appears in no
    // expected detail.
    auto failure = [](CloudFailureKind kind, int status) {
        return std::expected<PortCheckReply, CloudFailure>(std::unexpected(CloudFailure{kind, status, "x"}));
    };
    PortCheckResult a = result("IPv6", "2001:db8::a", false, "timeout");
    a.detail = "keine Verbindung";
    PortCheckResult aLater = result("IPv6", "2001:db8::a", true);
    aLater.ms = 41;
    PortCheckResult v4 = result("IPv4", "203.0.113.5", false, "refused");
    PortCheckResult stranger = result("IPv4", "198.51.100.1", true);

    struct Row {
        const char* what;
        std::expected<PortCheckReply, CloudFailure> in;
        // reason, detail, ok, ms per target
        std::vector<std::tuple<std::string, std::string, bool, int64_t>> want;
    };
    // In the per-host row, aLater overrides a, so the first IPv6 target ends ok with 41 ms and no
    // detail. The stranger matches nothing, and 2001:db8::b, absent from the reply, stays failed
    // without a reason. An empty reply gets "service" but keeps the empty detail, and "limit"
    // keeps the service's own detail.
    const std::vector<Row> rows = {
        {"service not reached", failure(CloudFailureKind::Transport, 0),
         {{"service", "Prüfdienst nicht erreichbar", false, 0},
          {"service", "Prüfdienst nicht erreichbar", false, 0},
          {"service", "Prüfdienst nicht erreichbar", false, 0}}},
        {"no service configured", failure(CloudFailureKind::NoService, 0),
         {{"service", "Prüfdienst nicht erreichbar", false, 0},
          {"service", "Prüfdienst nicht erreichbar", false, 0},
          {"service", "Prüfdienst nicht erreichbar", false, 0}}},
        {"answer not JSON", failure(CloudFailureKind::BadAnswer, 502),
         {{"service", "Prüfdienst: 502", false, 0}, {"service", "Prüfdienst: 502", false, 0},
          {"service", "Prüfdienst: 502", false, 0}}},
        {"per host, later entries override, strangers ignored", reply({v4, a, stranger, aLater}),
         {{"refused", "", false, 0}, {"", "", true, 41}, {"", "", false, 0}}},
        {"unregistered for all", reply({}, "unregistered", "egal"),
         {{"unregistered", std::string(kUnregisteredDetail), false, 0},
          {"unregistered", std::string(kUnregisteredDetail), false, 0},
          {"unregistered", std::string(kUnregisteredDetail), false, 0}}},
        {"limit for all", reply({}, "limit", "später"),
         {{"limit", "später", false, 0}, {"limit", "später", false, 0}, {"limit", "später", false, 0}}},
        {"no reason at all", reply({}),
         {{"service", "", false, 0}, {"service", "", false, 0}, {"service", "", false, 0}}},
    };
    for (const auto& r : rows) {
        auto got = resultsFromReply(targets, r.in);
        ASSERT_EQ(got.size(), targets.size()) << r.what;
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(std::string(r.what) + " #" + std::to_string(i));
            EXPECT_EQ(got[i].family, targets[i].first);
            EXPECT_EQ(got[i].host, targets[i].second);
            EXPECT_EQ(got[i].reason, std::get<0>(r.want[i]));
            EXPECT_EQ(got[i].detail, std::get<1>(r.want[i]));
            EXPECT_EQ(got[i].ok, std::get<2>(r.want[i]));
            EXPECT_EQ(got[i].ms, std::get<3>(r.want[i]));
        }
    }
    // No targets return before any request, so empty settings and identity suffice.
    EXPECT_TRUE(checkAllFromOutside(CloudSettings{}, CloudIdentity{}, {}, 8443, "n").empty());
}

TEST(PortTestBook, LimitKeepsTheLastResultsAndBacksOff) {
    PortTestBook book;
    // Times are offsets from a fixed steady point t0, so each threshold is checked to the second.
    const auto t0 = PortTestBook::Clock::time_point{} + 1000h;
    // The wall time starts at zero, and no test counts as fresh before the first record.
    EXPECT_TRUE(book.lastTestTime().isZero());
    EXPECT_FALSE(book.fresh(t0));

    // A limit refusal before any test: its own results are shown, nothing kept.
    auto shown = book.record(8443, {result("IPv4", "203.0.113.5", false, "limit")}, t0);
    EXPECT_EQ(shown.results[0].reason, "limit");
    EXPECT_FALSE(book.fresh(t0));
    EXPECT_TRUE(book.lastTestTime().isZero());
    // The back-off ends strictly after kLimitBackoff: at +3660 s it still waits, and at +3661 s it
    // retries.
    EXPECT_FALSE(book.retryAfterLimit(t0 + 3660s));
    EXPECT_TRUE(book.retryAfterLimit(t0 + 3661s));

    const Time wall = Time::now();
    book.record(8443, {result("IPv4", "203.0.113.5", true), result("IPv6", "2001:db8::a", false, "timeout")}, t0 + 4000s,
                wall);
    EXPECT_FALSE(book.retryAfterLimit(t0 + 9000s));  // a test that went through ends the back-off
    EXPECT_TRUE(book.isVerified("203.0.113.5"));
    EXPECT_FALSE(book.isVerified("2001:db8::a"));
    EXPECT_EQ(book.lastTestTime(), wall);
    // The verified list holds only the host whose result was ok.
    EXPECT_EQ(book.lastPortTest().verified, std::vector<std::string>{"203.0.113.5"});
    // Recorded at +4000 s, the test is reused 119 s later but not at 120 s.
    ASSERT_TRUE(book.fresh(t0 + 4119s));
    EXPECT_FALSE(book.fresh(t0 + 4120s));

    // All "limit": the previous results come back, verified hosts stay.
    shown = book.record(9443, {result("IPv4", "203.0.113.5", false, "limit"), result("IPv6", "2001:db8::a", false, "limit")},
                        t0 + 5000s);
    // The shown port is the kept test's 8443, not the refused 9443, and lastTestTime keeps the
    // wall time of that test.
    EXPECT_EQ(shown.port, 8443);
    EXPECT_TRUE(shown.results[0].ok);
    EXPECT_TRUE(book.isVerified("203.0.113.5"));
    EXPECT_EQ(book.lastTestTime(), wall);

    // Only partly "limit": a normal test, which replaces the verified set.
    book.record(8443, {result("IPv4", "203.0.113.5", false, "limit"), result("IPv6", "2001:db8::a", true)}, t0 + 6000s);
    // A limit reason beside other results is an ordinary failure, so IPv4 loses its verified
    // status.
    EXPECT_FALSE(book.isVerified("203.0.113.5"));
    EXPECT_TRUE(book.isVerified("2001:db8::a"));

    // A test without any address is remembered but never answered again.
    book.record(8443, {}, t0 + 7000s);
    // No results means haveResults_ is false, and the verified set is emptied.
    EXPECT_FALSE(book.fresh(t0 + 7001s));
    EXPECT_FALSE(book.isVerified("2001:db8::a"));
}

}  // namespace
}  // namespace kvl::network
