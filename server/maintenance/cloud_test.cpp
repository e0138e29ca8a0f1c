/*
 * Tests the cloud client in three settings: without a service, by decoding hand-built answers, and
 * against a fake cloud process started for each CloudCalls test. The fixture starts
 * FakeCloudProcess with the test key and a temporary releases folder and points CloudSettings at
 * it. knobs() reshapes one route's answer (status, body, drop, oversize, delay_ms, location), and
 * requestsOf and state() read back what the fake logged and stored. LineServer gives the fake's
 * port check a loopback listener to dial. expectNoSecretsIn checks that failure messages leak
 * neither the key, the secret, the address nor a route path.
 */
#include "maintenance/cloud.h"

#include <sys/socket.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "area_test.h"
#include "http/http_client.h"
#include "testsupport.h"

namespace kvl {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeCloudProcess;

// The identity sent by every call; expectNoSecretsIn searches failure messages for its secret.
const CloudIdentity kId{"0123456789abcdef01234567", "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567"};
// The key the fake is configured to accept; the fake logs `apikey` as "ok" when a request carries
// it.
constexpr const char* kKey = "sb_publishable_Kv0123456789abcdefghijklmnopqrstu";

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    // Puts each touched variable back to its value before the first set, unsetting those that were
    // unset.
    ~EnvGuard() {
        for (const auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const char* value) {
        // Only the first set of a name records the old value, so setting a name twice still
        // restores the original.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        // A null value unsets the variable. An empty string sets it to empty, which
        // loadCloudSettings treats as switched off.
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Stands in for a probe listener on 127.0.0.1: reads one line of each
// connection and answers `reply`.
class LineServer {
public:
    // `server_` is declared last, so the reply, mutex and line already exist when its thread can
    // first call serve.
    explicit LineServer(std::string reply) : reply_(std::move(reply)), server_([this](int c) { serve(c); }) {}
    int port() const { return server_.port(); }
    std::string firstLine() {
        std::lock_guard lock(mu_);
        return firstLine_;
    }

private:
    void serve(int c) {
        std::string line;
        char ch = 0;
        while (line.size() < 64 && ::recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
        {
            std::lock_guard lock(mu_);
            // Only the first connection's line is kept; later connections do not overwrite it.
            if (firstLine_.empty()) firstLine_ = line;
        }
        // The reply goes out whatever was read, including an empty reply, which just closes the
        // connection.
        test::LoopbackServer::sendAll(c, reply_);
    }

    std::string reply_;
    std::mutex mu_;
    std::string firstLine_;  // guarded by mu_
    test::LoopbackServer server_;
};

// Throws on text that is not JSON, which fails the test instead of comparing garbage.
json::value parsed(const std::string& text) { return json::parse(text); }

// The requests the fake cloud logged for one route.
std::vector<json::object> requestsOf(FakeCloudProcess& fc, const std::string& route) {
    std::vector<json::object> out;
    const json::value all = parsed(fc.requests());
    // Each logged request is an object with a `route`; `at` throws if one lacks it.
    for (const auto& v : all.as_array()) {
        if (v.as_object().at("route").as_string() == route) out.push_back(v.as_object());
    }
    return out;
}

// Every cloud message must be safe for the event log.
void expectNoSecretsIn(const std::string& message, const CloudSettings& cs) {
    EXPECT_EQ(message.find(cs.apiKey), std::string::npos) << message;
    EXPECT_EQ(message.find(kId.secret), std::string::npos) << message;
    EXPECT_EQ(message.find("127.0.0.1"), std::string::npos) << message;
    // Route paths count as part of the address and must not appear either.
    EXPECT_EQ(message.find("/functions/"), std::string::npos) << message;
    EXPECT_EQ(message.find("/rest/"), std::string::npos) << message;
}

TEST(CloudSettings, EnvironmentReplacesBuildSettingsAndEmptySwitchesOff) {
    EnvGuard env;
    env.set("KVL_CLOUD_URL", "http://127.0.0.1:9/");
    env.set("KVL_CLOUD_KEY", "key-from-env");
    env.set("KVL_IPV4_ECHO_URL", "http://127.0.0.1:9/ip/");
    env.set("KVL_RDAP_URL", "http://127.0.0.1:9//");
    CloudSettings cs = loadCloudSettings();
    EXPECT_EQ(cs.cloudURL, "http://127.0.0.1:9");
    EXPECT_EQ(cs.apiKey, "key-from-env");
    EXPECT_EQ(cs.ipv4EchoURL, "http://127.0.0.1:9/ip/");  // a full address, used as it is
    EXPECT_EQ(cs.rdapURL, "http://127.0.0.1:9");
    EXPECT_TRUE(cs.hasCloud());

    // Set to empty rather than unset, so the build values cannot come back.
    for (const char* name : {"KVL_CLOUD_URL", "KVL_CLOUD_KEY", "KVL_IPV4_ECHO_URL", "KVL_RDAP_URL"}) env.set(name, "");
    cs = loadCloudSettings();
    EXPECT_EQ(cs.cloudURL, "");
    EXPECT_EQ(cs.apiKey, "");
    EXPECT_EQ(cs.ipv4EchoURL, "");
    EXPECT_EQ(cs.rdapURL, "");
    EXPECT_FALSE(cs.hasCloud());
}

// A default CloudSettings has no URL, so all five calls must fail with NoService in under 100 ms,
// showing that no connection was tried.
TEST(CloudWithoutService, EveryCallFailsAtOnce) {
    const CloudSettings none;
    const auto began = Clock::now();
    std::vector<CloudFailure> failures;
    failures.push_back(sendEndpointReport(none, kId, {"https://[2001:db8::1]:8443"}).error());
    failures.push_back(requestPortCheck(none, kId, {"203.0.113.5"}, 8443, "00ff").error());
    failures.push_back(requestLatestRelease(none).error());
    failures.push_back(sendConsentLog(none, kId, {ConsentItem{"00", "1", "accepted", Time::now()}}).error());
    failures.push_back(sendDiagnostics(none, kId, "Hilfe", "", "{}").error());
    EXPECT_LT(Clock::now() - began, 100ms);
    for (const auto& f : failures) {
        EXPECT_EQ(f.kind, CloudFailureKind::NoService);
        EXPECT_TRUE(f.unreached());
        EXPECT_FALSE(f.message.empty());
    }
}

// Checks the exact text, the member order and the compact form; an empty endpoint list gives "[]".
TEST(CloudEndpointReport, BodyIsTheExactCompactText) {
    EXPECT_EQ(endpointReportBody(kId, {"https://[2001:db8::1]:8443", "https://203.0.113.5:8443"}),
              R"({"p_server":"0123456789abcdef01234567","p_secret":")" + kId.secret +
                  R"(","p_endpoints":["https://[2001:db8::1]:8443","https://203.0.113.5:8443"]})");
    EXPECT_EQ(endpointReportBody(kId, {}),
              R"({"p_server":"0123456789abcdef01234567","p_secret":")" + kId.secret + R"(","p_endpoints":[]})");
}

// A missing `latest` reads like null and extra keys are ignored. A string `latest`, a numeric
// version or a top-level array is BadAnswer, and so is valid JSON marked truncated. A 404 is
// Refused with its status.
TEST(CloudUpdateFeed, DecodesTheFeedObjectOnly) {
    struct Row {
        int status;
        std::string body;
        bool truncated;
        std::optional<CloudFailureKind> failure;  // none = decoded
        std::string version;                       // of `latest`; empty = null
    };
    const std::vector<Row> rows = {
        {200, R"({"latest":null})", false, std::nullopt, ""},
        {200, R"({})", false, std::nullopt, ""},
        {200, R"({"latest":{"version":"0.6","url":"https://x/a.zip","sha256":"AB","signature":"c2ln","notes":"n","date":"2025-05-01"},"other":1})",
         false, std::nullopt, "0.6"},
        {200, R"({"Latest":{"version":"0.7"}})", false, std::nullopt, "0.7"},
        {200, R"({"latest":"0.6"})", false, CloudFailureKind::BadAnswer, ""},
        {200, R"({"latest":{"version":6}})", false, CloudFailureKind::BadAnswer, ""},
        {200, R"([{"latest":null}])", false, CloudFailureKind::BadAnswer, ""},
        {200, "<html>Wartung</html>", false, CloudFailureKind::BadAnswer, ""},
        {200, R"({"latest":null})", true, CloudFailureKind::BadAnswer, ""},
        {404, R"({"latest":null})", false, CloudFailureKind::Refused, ""},
    };
    // The HttpResult is built by hand, so only the decoding rules are exercised, with no network.
    for (const auto& row : rows) {
        HttpResult res;
        res.status = row.status;
        res.body = row.body;
        res.truncated = row.truncated;
        auto got = decodeUpdateFeed(res);
        SCOPED_TRACE(row.body);
        if (row.failure) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, *row.failure);
            EXPECT_EQ(got.error().status, row.status);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(got->has_value() ? (*got)->version : "", row.version);
        }
    }
}

class CloudCalls : public ::testing::Test {
protected:
    // The fake gets the key it accepts and the folder it serves releases from. `releases_` is
    // declared before `fc_`, so its path exists at construction.
    CloudCalls() : fc_(R"({"api_key": ")" + std::string(kKey) + R"(", "releases_dir": ")" + releases_.path().string() + R"("})") {}

    void SetUp() override {
        // An empty base means the fake process did not start; the remaining tests would only fail
        // to connect.
        ASSERT_FALSE(fc_.base().empty()) << "fake-cloud did not start";
        cs_.cloudURL = fc_.base();
        cs_.apiKey = kKey;
    }

    // Replaces the answer of one route.
    void knobs(const std::string& route, const std::string& knobsJson) {
        // Setting the route to null first, then to the new knobs, keeps an earlier row's knobs
        // from mixing into this one.
        auto r = fc_.control(R"({"routes": {")" + route + R"(": null}})");
        ASSERT_EQ(r.status, 200) << r.body;
        r = fc_.control(R"({"routes": {")" + route + R"(": )" + knobsJson + "}}");
        ASSERT_EQ(r.status, 200) << r.body;
    }

    test::TempDir releases_;
    FakeCloudProcess fc_;
    CloudSettings cs_;
};

TEST_F(CloudCalls, EachCallReachesTheServiceWithTheKeyAndTheBearerOnlyOnTheReport) {
    // Two releases are on offer; the checks below expect 0.6 as the latest.
    test::writeFile(releases_ / "0.6.json",
                    R"({"version":"0.6","url":"https://example.invalid/k-0.6.zip","sha256":"ab","signature":"c2ln","notes":"Neu","date":"2025-06-01"})");
    test::writeFile(releases_ / "0.5.json", R"({"version":"0.5","url":"https://example.invalid/k-0.5.zip"})");
    const std::vector<std::string> endpoints = {"https://[2001:db8::1]:8443", "https://203.0.113.5:8443"};

    ASSERT_TRUE(sendEndpointReport(cs_, kId, endpoints).has_value());

    LineServer probe("KVLOK 0123456789abcdef0123456789abcdef\n");
    // The fake dials the LineServer on loopback. The probe must see "KVLPROBE" as its first line,
    // and its reply carrying the same nonce makes the result ok with a measured time.
    auto check = requestPortCheck(cs_, kId, {"127.0.0.1"}, probe.port(), "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(check.has_value()) << check.error().message;
    EXPECT_EQ(check->status, 200);
    ASSERT_TRUE(check->results.filled());
    ASSERT_EQ(check->results.size(), 1u);
    EXPECT_EQ(check->results[0].family, "IPv4");
    EXPECT_EQ(check->results[0].host, "127.0.0.1");
    EXPECT_TRUE(check->results[0].ok);
    EXPECT_GT(check->results[0].ms, 0);
    EXPECT_EQ(probe.firstLine(), "KVLPROBE");

    auto latest = requestLatestRelease(cs_);
    ASSERT_TRUE(latest.has_value()) << latest.error().message;
    ASSERT_TRUE(latest->has_value());
    EXPECT_EQ((*latest)->version, "0.6");
    EXPECT_EQ((*latest)->url, "https://example.invalid/k-0.6.zip");
    EXPECT_EQ((*latest)->notes, "Neu");

    const Time at = *Time::parse("2025-06-01T12:00:00+02:00");
    ASSERT_TRUE(sendConsentLog(cs_, kId, {ConsentItem{"00112233445566778899aabb", "2025-05", "accepted", at}}).has_value());

    auto diag = sendDiagnostics(cs_, kId, "  Aufnahme startet nicht \n", " a@b.de ", R"({"version":"0.5","users":1})");
    ASSERT_TRUE(diag.has_value()) << diag.error().message;
    EXPECT_TRUE(diag->ok);
    // "1001" is the report number the fake hands out for the first diagnostics report.
    EXPECT_EQ(diag->code, "1001");
    EXPECT_EQ(diag->status, 200);

    // Each route must be hit exactly once. The fake logs "ok" or "missing" for each header, and
    // only the report carries Authorization.
    for (const char* route : {"report", "port-check", "server-update", "consent-log", "diagnostics"}) {
        auto reqs = requestsOf(fc_, route);
        ASSERT_EQ(reqs.size(), 1u) << route;
        EXPECT_EQ(reqs[0].at("apikey").as_string(), "ok") << route;
        EXPECT_EQ(reqs[0].at("authorization").as_string(), std::string(route) == "report" ? "ok" : "missing") << route;
    }

    // The fake's stored state shows the endpoints, the consent time kept with its offset, the
    // trimmed message and contact, and the report inserted as an object.
    const auto state = parsed(fc_.state()).as_object();
    EXPECT_EQ(json::serialize(state.at("servers").at(kId.serverId).at("endpoints")),
              R"(["https://[2001:db8::1]:8443","https://203.0.113.5:8443"])");
    const auto& item = state.at("consent_batches").at(0).at("items").at(0).as_object();
    EXPECT_EQ(item.at("user_key").as_string(), "00112233445566778899aabb");
    EXPECT_EQ(item.at("action").as_string(), "accepted");
    EXPECT_EQ(item.at("at").as_string(), "2025-06-01T12:00:00+02:00");
    const auto& report = state.at("diagnostics").at(0).as_object();
    EXPECT_EQ(report.at("message").as_string(), "Aufnahme startet nicht");
    EXPECT_EQ(report.at("contact").as_string(), "a@b.de");
    EXPECT_EQ(report.at("version").as_string(), "0.5");
    EXPECT_EQ(json::serialize(report.at("report")), R"({"version":"0.5","users":1})");
}

TEST_F(CloudCalls, PortCheckReportsWhatAnsweredAtEachAddress) {
    struct Row {
        std::string reply;
        bool ok;
        std::string reason;
    };
    const std::string nonce = "00112233445566778899aabbccddeeff";
    // A matching nonce is ok. Another nonce or an empty one is "other-server", and a non-probe
    // reply or silence is "wrong-device".
    const std::vector<Row> rows = {
        {"KVLOK " + nonce + "\n", true, ""},
        {"KVLOK ffeeddccbbaa99887766554433221100\n", false, "other-server"},
        {"KVLOK \n", false, "other-server"},
        {"HTTP/1.1 400 Bad Request\r\n\r\n", false, "wrong-device"},
        {"", false, "wrong-device"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply);
        LineServer probe(row.reply);
        // The IPv6 loopback has nothing listening on that port.
        auto check = requestPortCheck(cs_, kId, {"127.0.0.1", "[::1]"}, probe.port(), nonce);
        ASSERT_TRUE(check.has_value()) << check.error().message;
        // The second host is sent as "[::1]" but reported without brackets, refused with a detail.
        ASSERT_EQ(check->results.size(), 2u);
        EXPECT_EQ(check->results[0].ok, row.ok);
        EXPECT_EQ(check->results[0].reason, row.reason);
        EXPECT_EQ(check->results[1].family, "IPv6");
        EXPECT_EQ(check->results[1].host, "::1");
        EXPECT_FALSE(check->results[1].ok);
        EXPECT_EQ(check->results[1].reason, "refused");
        EXPECT_FALSE(check->results[1].detail.empty());
    }
}

TEST_F(CloudCalls, CallsWithoutABodyToReadSucceedOnlyOnTheirStatuses) {
    struct Row {
        const char* route;
        std::string knobs;
        std::optional<CloudFailureKind> failure;
        int status;
    };
    // The report succeeds on any status under 300 and ignores its body, so even an oversized body
    // is fine. The consent log needs exactly 200. A dropped connection is Transport with status 0.
    const std::vector<Row> rows = {
        {"report", R"({"status": 299, "body": "ignored"})", std::nullopt, 0},
        {"report", R"({"status": 300})", CloudFailureKind::Refused, 300},
        {"report", R"({"status": 401})", CloudFailureKind::Refused, 401},
        {"report", R"({"drop": true})", CloudFailureKind::Transport, 0},
        {"report", R"({"oversize": 10000000})", std::nullopt, 0},
        {"consent-log", R"({"status": 200, "body": "not read"})", std::nullopt, 0},
        {"consent-log", R"({"status": 201})", CloudFailureKind::Refused, 201},
        {"consent-log", R"({"status": 503})", CloudFailureKind::Refused, 503},
        {"consent-log", R"({"drop": true})", CloudFailureKind::Transport, 0},
    };
    const std::vector<ConsentItem> items = {ConsentItem{"00112233445566778899aabb", "1", "declined", Time::now()}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.route) + " " + row.knobs);
        knobs(row.route, row.knobs);
        // The report is sent with an empty endpoint list; only its status matters here.
        auto got = std::string(row.route) == "report" ? sendEndpointReport(cs_, kId, {}) : sendConsentLog(cs_, kId, items);
        if (!row.failure) {
            EXPECT_TRUE(got.has_value()) << got.error().message;
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, *row.failure);
        EXPECT_EQ(got.error().status, row.status);
        expectNoSecretsIn(got.error().message, cs_);
    }
}

TEST_F(CloudCalls, PortCheckAnswersAreReadUpToTheirCap) {
    struct Row {
        std::string knobs;
        std::optional<CloudFailureKind> failure;
        int status;
        std::string reason;  // of the reply
        bool results;        // `results` present
    };
    // A valid object of exactly 16384 bytes: {"pad":"xx…"} is 10 bytes besides the pad.
    const std::vector<Row> rows = {
        {R"({"status": 429, "body": "{\"reason\":\"limit\",\"detail\":\"später\"}"})", std::nullopt, 429, "limit", false},
        {R"({"status": 403, "body": "{\"reason\":\"unregistered\"}"})", std::nullopt, 403, "unregistered", false},
        {R"({"body": "{\"results\":null,\"reason\":\"\"}"})", std::nullopt, 200, "", false},
        {R"({"body": "{\"results\":[]}"})", std::nullopt, 200, "", true},
        {R"({"body": "null"})", std::nullopt, 200, "", false},
        {R"({"oversize": 16384})", std::nullopt, 200, "", false},
        {R"({"oversize": 16385})", CloudFailureKind::BadAnswer, 200, "", false},
        {R"({"status": 502, "body": "<html>Bad Gateway</html>"})", CloudFailureKind::BadAnswer, 502, "", false},
        {R"({"body": "{\"results\":[{\"host\":\"1.2.3.4\",\"ms\":1.5}]}"})", CloudFailureKind::BadAnswer, 200, "", false},
        {R"({"body": "{\"results\":\"none\"}"})", CloudFailureKind::BadAnswer, 200, "", false},
        {R"({"drop": true})", CloudFailureKind::Transport, 0, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.knobs);
        knobs("port-check", row.knobs);
        auto got = requestPortCheck(cs_, kId, {"203.0.113.5"}, 8443, "00");
        if (row.failure) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, *row.failure);
            EXPECT_EQ(got.error().status, row.status);
            expectNoSecretsIn(got.error().message, cs_);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(got->status, row.status);
        EXPECT_EQ(got->reason, row.reason);
        EXPECT_EQ(got->results.filled(), row.results);
    }
}

TEST_F(CloudCalls, UpdateCheckAndDiagnosticsFollowTheirAnswerRules) {
    // The update feed cap is 65536 bytes. One byte more is BadAnswer, exactly at the cap still
    // decodes (to no release), and status 500 is Refused.
    knobs("server-update", R"({"oversize": 65537})");
    auto tooLong = requestLatestRelease(cs_);
    ASSERT_FALSE(tooLong.has_value());
    EXPECT_EQ(tooLong.error().kind, CloudFailureKind::BadAnswer);
    knobs("server-update", R"({"oversize": 65536})");
    auto atCap = requestLatestRelease(cs_);
    ASSERT_TRUE(atCap.has_value()) << atCap.error().message;
    EXPECT_FALSE(atCap->has_value());
    knobs("server-update", R"({"status": 500})");
    EXPECT_EQ(requestLatestRelease(cs_).error().kind, CloudFailureKind::Refused);

    struct Row {
        std::string knobs;
        int status;
        bool ok;
        std::string code;
        std::string error;
    };
    // A body that is not an object leaves every field unset. Keys match without regard to case
    // ("OK", "Code"). A numeric code is skipped while `ok` still counts, and an answer over 4096
    // bytes leaves `ok` false.
    const std::vector<Row> rows = {
        {R"({"status": 500, "body": "{}"})", 500, false, "", ""},
        {R"({"status": 500, "body": "Internal Server Error"})", 500, false, "", ""},
        {R"({"status": 429, "body": "{\"ok\":false,\"error\":\"Zu viele Berichte\"}"})", 429, false, "", "Zu viele Berichte"},
        {R"({"body": "{\"OK\":true,\"Code\":\"4711\"}"})", 200, true, "4711", ""},
        {R"({"body": "{\"ok\":true,\"code\":4711}"})", 200, true, "", ""},
        {R"({"oversize": 4097})", 200, false, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.knobs);
        knobs("diagnostics", row.knobs);
        auto got = sendDiagnostics(cs_, kId, "Hilfe", "", "{}");
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(got->status, row.status);
        EXPECT_EQ(got->ok, row.ok);
        EXPECT_EQ(got->code, row.code);
        EXPECT_EQ(got->error, row.error);
    }
    knobs("diagnostics", R"({"drop": true})");
    EXPECT_EQ(sendDiagnostics(cs_, kId, "Hilfe", "", "{}").error().kind, CloudFailureKind::Transport);
}

TEST_F(CloudCalls, RedirectsAreNotFollowed) {
    // The 307 points at another route. The call must stop at Refused 307 and the diagnostics route
    // must never be hit.
    knobs("report", R"({"status": 307, "location": ")" + fc_.base() + R"(/functions/v1/diagnostics"})");
    auto got = sendEndpointReport(cs_, kId, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, CloudFailureKind::Refused);
    EXPECT_EQ(got.error().status, 307);
    EXPECT_EQ(requestsOf(fc_, "report").size(), 1u);
    EXPECT_TRUE(requestsOf(fc_, "diagnostics").empty());
}

TEST_F(CloudCalls, AHangingServiceEndsAtTheWholeRequestTimeOut) {
    // A 12 s delay against the report's 8 s limit must end as Transport between 7.9 s and 10 s.
    knobs("report", R"({"delay_ms": 12000})");
    const auto began = Clock::now();
    auto got = sendEndpointReport(cs_, kId, {});
    const auto took = Clock::now() - began;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, CloudFailureKind::Transport);
    EXPECT_GE(took, 7900ms);
    EXPECT_LT(took, 10s);
    expectNoSecretsIn(got.error().message, cs_);
}

TEST_F(CloudCalls, AStopRequestEndsAWaitingCall) {
    // A stop after 200 ms must end a 15 s wait within 3 s, as an unreached failure.
    knobs("diagnostics", R"({"delay_ms": 15000})");
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto began = Clock::now();
    auto got = sendDiagnostics(cs_, kId, "Hilfe", "", "{}", stop.get_token());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().unreached());
    EXPECT_LT(Clock::now() - began, 3s);
}

}  // namespace
}  // namespace kvl
