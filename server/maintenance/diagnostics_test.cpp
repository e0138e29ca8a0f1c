/*
 * Tests the report helpers and the diagnostics route. The pure functions (shortIP, uptimeText,
 * buildPlatform, LogMasker, errorLines, recentLines) are checked against tables of cases.
 * DiagnosticsTest builds a Diagnostics over a seeded store, with one FixedNetwork object serving
 * as both network view and port tests, fixed disk figures and the fixture's own log vector. Route
 * tests post through the frame against a closed port, a CaptureCloud loopback server that records
 * raw requests, or a fake cloud process whose answers can be changed. The last test plants every
 * kind of secret in the state and the log and searches the sent body for each.
 */
#include "maintenance/diagnostics.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "area_test.h"
#include "core/log.h"
#include "testsupport.h"

namespace kvl {
namespace {

namespace json = boost::json;
using maintenance::Diagnostics;
using maintenance::LogMasker;

// Empty and non-address text come back unchanged; IPv6 keeps two groups whatever its length.
TEST(ShortIP, KeepsOnlyTheNetworkPart) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"203.0.113.7", "203.0.x.x"},
        {"2001:db8::1", "2001:db8:…"},
        {"2a02:8106:21:7c00:1234:5678:9abc:def0", "2a02:8106:…"},
        {"", ""},
        {"kein-ip", "kein-ip"},
    };
    for (const auto& c : cases) EXPECT_EQ(maintenance::shortIP(c.in), c.want) << c.in;
}

// Half a minute rounds up: 29 s is still "0s", 30 s is "1m0s", and 3 h 2 min 40 s is "3h3m0s".
TEST(UptimeText, RoundsToWholeMinutes) {
    struct Case {
        int64_t seconds;
        const char* want;
    } cases[] = {
        {0, "0s"}, {20, "0s"}, {29, "0s"}, {30, "1m0s"}, {5 * 60 + 10, "5m0s"},
        {3 * 3600 + 2 * 60 + 40, "3h3m0s"}, {26 * 3600 + 3 * 60, "26h3m0s"}, {3600, "1h0m0s"},
    };
    for (const auto& c : cases) EXPECT_EQ(maintenance::uptimeText(std::chrono::seconds(c.seconds)), c.want) << c.seconds;
}

// An exact value is checked only on a Linux x86-64 build; elsewhere only the "os/arch" shape is
// checked.
TEST(BuildPlatform, NamesThisBuild) {
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(maintenance::buildPlatform(), "linux/amd64");
#else
    EXPECT_NE(maintenance::buildPlatform().find('/'), std::string::npos);
#endif
}

TEST(LogMasker, MasksSecretsAndShortensAddresses) {
    // "tok" has three characters and stays unmasked; the other two values are masked.
    LogMasker m({"s3cr3t-pass", "tok", "geheimnis"});
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"Login von 192.168.1.20 abgelehnt", "Login von 192.168.x.x abgelehnt"},
        {"Verbindung zu http://prov.example:8080/live/max/s3cr3t-pass/12.ts fehlgeschlagen",
         "Verbindung zu http://prov.example:8080/live/max/***/12.ts fehlgeschlagen"},
        {"Endpunkte [2001:db8::7]:8443 und 203.0.113.7:8443", "Endpunkte [2001:db8:…]:8443 und 203.0.x.x:8443"},
        {"IPv6 2a02:8106:21:7c00::1 gemeldet", "IPv6 2a02:8106:… gemeldet"},
        // Times, versions and short values stay as they are.
        {"Aufnahme um 12:30:45 (Version 0.5.1) tok", "Aufnahme um 12:30:45 (Version 0.5.1) tok"},
        {"geheimnis geheimnis", "*** ***"},
    };
    // "12:30:45" has two colons, but neither it nor "12:30" is valid IPv6, and "0.5.1" is no
    // dotted quad, so both survive; in "[2001:db8::7]:8443" the bracket separates address and
    // port.
    for (const auto& c : cases) EXPECT_EQ(m.mask(c.in), c.want) << c.in;
}

// Entries are 61 seconds apart, so minutes and seconds both change from line to line; reversing
// matches the newest-first order of logEntries.
std::vector<LogEntry> newestFirst(const std::vector<std::string>& oldestFirst, Time start) {
    std::vector<LogEntry> out;
    for (size_t i = 0; i < oldestFirst.size(); ++i) out.push_back(LogEntry{start.addSeconds(double(i) * 61), oldestFirst[i]});
    std::reverse(out.begin(), out.end());
    return out;
}

// Empty text yields no lines, as joinLines gives for an empty list; otherwise each "\n" separates
// one line.
std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t nl = s.find('\n', start);
        out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) return out;
        start = nl + 1;
    }
}

TEST(ErrorLines, TheLast15MatchingLinesOldestFirst) {
    const LogMasker none({});
    const Time start = Time::parse("2026-03-04T05:06:07+01:00").value();
    std::vector<std::string> msgs;
    // 40 messages alternate an error with a normal line; of the 20 errors the newest 15 are
    // numbers 19 down to 5, returned oldest first.
    for (int i = 0; i < 20; ++i) {
        msgs.push_back("Fehler " + std::to_string(i));
        msgs.push_back("Aufnahme geplant");
    }
    auto lines = splitLines(maintenance::errorLines(newestFirst(msgs, start), none));
    ASSERT_EQ(lines.size(), 15u);
    // find(' ', 7) skips the space after "dd.mm." at index 6 and finds the one after "HH:MM" at
    // index 12, leaving the message.
    EXPECT_EQ(lines.front().substr(lines.front().find(' ', 7) + 1), "Fehler 5");
    EXPECT_EQ(lines.back().substr(lines.back().find(' ', 7) + 1), "Fehler 19");

    // "alles gut" matches no fragment and is dropped; "Error" is matched after lowercasing.
    auto exactly = splitLines(maintenance::errorLines(
        newestFirst({"Anmeldung abgelehnt", "Port NICHT offen", "Error 5", "alles gut", "UPnP fehlt"}, start), none));
    ASSERT_EQ(exactly.size(), 4u);
    EXPECT_EQ(exactly[0], "04.03. 05:06 Anmeldung abgelehnt");  // the entry's own zone
    // The fifth entry is start plus 244 s, 05:10:11, shown without seconds.
    EXPECT_EQ(exactly[3], "04.03. 05:10 UPnP fehlt");
}

TEST(RecentLines, TheNewest300WithSeconds) {
    const LogMasker none({});
    // Two seconds before midnight, the second entry (+61 s) crosses into the next day and month;
    // later, with 400 entries, only the newest 300, numbers 100 to 399, remain.
    const Time start = Time::parse("2026-12-31T23:59:58Z").value();
    std::vector<std::string> msgs;
    for (int i = 0; i < 120; ++i) msgs.push_back("Zeile " + std::to_string(i));
    auto lines = splitLines(maintenance::recentLines(newestFirst(msgs, start), none));
    ASSERT_EQ(lines.size(), 120u);
    EXPECT_EQ(lines[0], "31.12. 23:59:58 Zeile 0");
    EXPECT_EQ(lines[1], "01.01. 00:00:59 Zeile 1");
    for (int i = 120; i < 400; ++i) msgs.push_back("Zeile " + std::to_string(i));
    lines = splitLines(maintenance::recentLines(newestFirst(msgs, start), none));
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_TRUE(lines[0].ends_with(" Zeile 100"));
    EXPECT_TRUE(lines[299].ends_with(" Zeile 399"));
}

// One object serves both interfaces; lastPortTest reports the fixture's verified list stamped with
// the current time.
struct FixedNetwork : maintenance::NetworkView, PortTests {
    maintenance::NetworkFacts facts;
    std::vector<std::string> verified;
    maintenance::NetworkFacts networkFacts() override { return facts; }
    PortTestState lastPortTest() override { return PortTestState{verified, Time::now()}; }
};

// Stands in for the cloud: keeps every request whole and answers a report
// number.
class CaptureCloud {
public:
    // Each connection is handed to serve; mu_ and requests_ are declared before server_, so they
    // exist before it can call serve and are destroyed after it.
    CaptureCloud() : server_([this](int c) { serve(c); }) {}
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    // A copy is taken under the lock, since serve may append at the same time.
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    // Reads until the headers end, then until Content-Length more bytes arrive; a closed or
    // failing socket ends the read with what came so far.
    void serve(int c) {
        std::string got;
        char buf[65536];
        size_t need = std::string::npos;
        while (need == std::string::npos || got.size() < need) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, size_t(n));
            auto end = got.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                auto cl = got.find("Content-Length: ");
                // The header is found by exact case; without it the body counts as empty. Headers
                // ending at index 200 with length 50 give need = 200 + 4 + 50 = 254.
                size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
                need = end + 4 + len;
            }
        }
        {
            std::lock_guard lock(mu_);
            requests_.push_back(got);
        }
        // Every request gets the same answer and report code.
        const std::string body = R"({"ok":true,"code":"KVL-4711"})";
        test::LoopbackServer::sendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }

    std::mutex mu_;
    std::vector<std::string> requests_;  // guarded by mu_
    test::LoopbackServer server_;
};

class DiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is reset so test::logged sees only this test's lines.
        resetLogForTest();
        st = std::make_unique<Store>(std::filesystem::path());
        st->Do([](Data& d) { test::seedSignedInUsers(d); });
        server = std::make_unique<Server>(*st);
    }

    // net is passed as both network view and port tests. The disk figures of 500,100,000,000 and
    // 27,900,000,000 bytes come out as 500 and 27 GB. logEntries reads the fixture's log when a
    // report is built, so a test may fill log after build.
    void build(const std::string& cloudURL, const std::string& key = "sb_publishable_cloudkey0123456789") {
        diagnostics = std::make_unique<Diagnostics>(
            *st, *server, CloudSettings{.cloudURL = cloudURL, .apiKey = key}, &net, &net,
            maintenance::DiagnosticsOptions{
                .diskSpace = [](const std::filesystem::path&) {
                    return std::optional<DiskFigures>(DiskFigures{.free = 27'900'000'000, .total = 500'100'000'000});
                },
                .logEntries = [this] { return log; }});
        router = Router();
        diagnostics->registerRoutes(router);
        frame = test::frameWithLookup(router, *st);
    }

    // Posts with the signed-in user's cookie unless another is given.
    test::Answer send(const std::string& body, const char* cookie = test::kUserCookie) {
        return test::callFrame(frame, "POST", "/api/diagnostics", body, {{"Cookie", cookie}});
    }

    // Builds the report directly, without the route or any cloud.
    json::object report(bool includeLog) { return json::parse(diagnostics->buildReport(includeLog)).as_object(); }

    FixedNetwork net;
    std::vector<LogEntry> log;  // newest first
    std::unique_ptr<Store> st;
    std::unique_ptr<Server> server;
    std::unique_ptr<Diagnostics> diagnostics;
    Router router;
    Handler frame;
};

// d3 is unlinked, so profiles are 2 and its Android sighting is missing from platforms, while d1
// counts for both iOS and tvOS. Only the second IPv6 is verified, so it alone carries the check
// mark. Uptime is "0s" because the server has just started.
TEST_F(DiagnosticsTest, ReportCountsSettingsAndNetwork) {
    st->Do([](Data& d) {
        d.Settings.Language = "de";
        d.Settings.PadBefore = 120;
        d.Settings.PadAfter = 600;
        d.Settings.MaxParallel = 2;
        d.Settings.RemoteOn = true;
        d.Settings.RemotePort = 9443;
        d.Settings.TMDBKey = "own-key";
        d.Devices.push_back(Device{.ID = "d1", .Seen = {{"a", SeenDevice{.Platform = "iOS"}}, {"b", SeenDevice{.Platform = "tvOS"}}}});
        d.Devices.push_back(Device{.ID = "d2", .Seen = {{"c", SeenDevice{.Platform = "iOS"}}}});
        d.Devices.push_back(Device{.ID = "d3", .Seen = {{"d", SeenDevice{.Platform = "Android"}}}, .Unlinked = true});
        d.Recordings.push_back(Recording{.ID = "r1", .Status = RecordingStatus::Done});
        d.Recordings.push_back(Recording{.ID = "r2", .Status = RecordingStatus::Done});
        d.Recordings.push_back(Recording{.ID = "r3", .Status = RecordingStatus::Scheduled});
    });
    net.facts = {.publicV6 = {"2001:db8:1::5", "2001:db8:2::6"}, .publicV4 = "198.51.100.23", .noOwnIPv4 = true,
                 .upnpFound = true, .upnpError = "", .unsure = true};
    net.verified = {"2001:db8:2::6"};
    // The cloud URL is empty; report() never contacts it.
    build("");
    auto r = report(false);
    EXPECT_EQ(r.at("version").as_string(), "0.5");
    EXPECT_EQ(r.at("uptime").as_string(), "0s");
    EXPECT_EQ(r.at("language").as_string(), "de");
    EXPECT_EQ(r.at("users").as_int64(), 2);
    EXPECT_EQ(r.at("admins").as_int64(), 1);
    EXPECT_EQ(r.at("profiles").as_int64(), 2);
    EXPECT_EQ(r.at("unlinkedProfiles").as_int64(), 1);
    EXPECT_EQ(json::serialize(r.at("platforms")), R"({"iOS":2,"tvOS":1})");
    EXPECT_EQ(json::serialize(r.at("recordings")), R"({"done":2,"scheduled":1})");
    EXPECT_EQ(r.at("padBefore").as_int64(), 120);
    EXPECT_EQ(r.at("padAfter").as_int64(), 600);
    EXPECT_EQ(r.at("maxParallel").as_int64(), 2);
    EXPECT_EQ(r.at("diskTotalGB").to_number<int64_t>(), 500);
    EXPECT_EQ(r.at("diskFreeGB").to_number<int64_t>(), 27);
    EXPECT_EQ(r.at("ownTmdbKey").as_bool(), true);
    EXPECT_EQ(r.at("ownDomain").as_bool(), false);
    const auto& n = r.at("net").as_object();
    EXPECT_EQ(n.at("summary").as_string(),
              "Fernzugriff an · IPv6 2 (1 erreichbar) · IPv4 198.51.x.x (DS-Lite/CGNAT) · UPnP true · Port 9443");
    EXPECT_EQ(json::serialize(n.at("v6")), R"(["2001:db8:…","2001:db8:… ✓"])");
    EXPECT_EQ(n.at("unsure").as_bool(), true);
    EXPECT_FALSE(r.contains("log"));
    EXPECT_TRUE(r.contains("errors"));
}

// The message is only whitespace, so the handler refuses before sending and the closed port is
// never tried.
TEST_F(DiagnosticsTest, AnEmptyMessageIsRefused) {
    build("http://127.0.0.1:" + std::to_string(test::closedPort()));
    auto a = send(R"({"message":"  \n "})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), "Beschreibe kurz, was nicht klappt");
}

// A 10 MiB message exceeds the 64 KiB read limit; the 413 comes before buildReport, and the
// capture server records nothing.
TEST_F(DiagnosticsTest, AHugeBodyIsRefusedWithoutSending) {
    CaptureCloud cloud;
    build(cloud.base());
    auto a = send("{\"message\":\"" + std::string(10 << 20, 'x') + "\"}");
    EXPECT_EQ(a.status, 413);
    EXPECT_TRUE(cloud.requests().empty());
}

// Nothing listens on the port, so sendDiagnostics has no answer and the handler returns the
// connection error.
TEST_F(DiagnosticsTest, UnreachableCloud) {
    build("http://127.0.0.1:" + std::to_string(test::closedPort()));
    auto a = send(R"({"message":"geht nicht"})");
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.error(), "Der Bericht konnte nicht gesendet werden (keine Internetverbindung?)");
}

TEST_F(DiagnosticsTest, AgainstTheFakeCloud) {
    // The fake cloud numbers reports from 2001, so the second send is logged as 2002; the "mit
    // Protokoll" suffix appears only when includeLog was true.
    test::FakeCloudProcess fc(R"({"first_report_number": 2001})");
    ASSERT_FALSE(fc.base().empty());
    build(fc.base());
    auto a = send(R"({"message":" Aufnahme startet nicht ","contact":" anna@example.org ","includeLog":true})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"code\":\"2001\",\"ok\":true}\n");
    EXPECT_TRUE(test::logged("Diagnose-Bericht 2001 an den Entwickler gesendet (von erika, mit Protokoll)"));
    // The cloud's stored copy shows message and contact without their surrounding spaces and a
    // report that holds the log.
    auto kept = json::parse(fc.state()).at("diagnostics").at(0).as_object();
    EXPECT_EQ(kept.at("message").as_string(), "Aufnahme startet nicht");
    EXPECT_EQ(kept.at("contact").as_string(), "anna@example.org");
    EXPECT_TRUE(kept.at("report").as_object().contains("log"));

    ASSERT_EQ(send(R"({"message":"nochmal"})").status, 200);
    EXPECT_TRUE(test::logged("Diagnose-Bericht 2002 an den Entwickler gesendet (von erika)"));

    struct Case {
        const char* knobs;
        const char* want;
    } refusals[] = {
        {R"({"status": 500, "body": "{}"})", "Fehler 500"},
        {R"({"status": 500, "body": "kaputt"})", "Fehler 500"},
        {R"({"status": 403, "body": "{\"ok\":false,\"error\":\"Server unbekannt\"}"})", "Server unbekannt"},
    };
    // Each case reconfigures the diagnostics route. A 500 with an empty object or a non-JSON body
    // gives "Fehler 500", and a 403 with an error member passes that text on; all end as 502.
    for (const auto& c : refusals) {
        ASSERT_EQ(fc.control(std::string(R"({"routes": {"diagnostics": )") + c.knobs + "}}").status, 200);
        auto r = send(R"({"message":"x"})");
        EXPECT_EQ(r.status, 502) << c.knobs;
        EXPECT_EQ(r.error(), c.want) << c.knobs;
    }
}

// Every kind of secret the server holds, in the state and in log lines; none
// may reach the cloud except the server secret in its own member.
TEST_F(DiagnosticsTest, TheRequestCarriesNoSecret) {
    // Each value is long enough for LogMasker and is stored where secretsOf collects it; the cloud
    // key reaches the masker through build.
    const std::vector<std::string> secrets = {
        "hash-0123456789abcdef0123456789abcdef",         // password hash
        "salt-fedcba9876543210",                          // salt
        "session-token-aaaaaaaaaaaaaaaaaaaaaaaaaaaa",     // session id
        "device-token-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",   // device token
        "provider-user-max",                              // provider user name (settings)
        "provider-pass-Xy7!",                             // provider password (settings)
        "device-prov-user",                               // provider user name (device)
        "device-prov-pass-9",                             // provider password (device)
        "pair-prov-user",                                 // provider user name (pairing request)
        "pair-prov-pass",                                 // provider password (pairing request)
        "tmdb-own-key-123456",                            // own cover key
        "media.example.org",                              // own domain
        "sb_publishable_cloudkey0123456789",              // cloud key
    };
    // The server secret must be masked in the log yet still be sent in its own member.
    const std::string serverSecret = std::string(64, 'e');
    st->Do([&](Data& d) {
        d.Settings.ServerID = std::string(24, 'a');
        d.Settings.ServerSecret = serverSecret;
        d.Users[0].Hash = secrets[0];
        d.Users[0].Salt = secrets[1];
        d.Sessions.push_back(Session{secrets[2], "u-admin", Time::now().addSeconds(60)});
        d.Devices.push_back(Device{.ID = "d1", .Token = secrets[3], .Provider = {"http://p.example", secrets[6], secrets[7], 1}});
        d.Settings.Provider = Provider{"http://p.example", secrets[4], secrets[5], 1};
        d.PairRequests.push_back(PairRequest{.ID = "p1", .Provider = {"http://p.example", secrets[8], secrets[9], 1}});
        d.Settings.TMDBKey = secrets[10];
        d.Settings.RemoteURL = secrets[11];
    });
    // The first two are the public addresses in the network facts; the others are a LAN address
    // and a remote peer. All may appear only shortened.
    const std::vector<std::string> addresses = {"198.51.100.23", "2001:db8:77::9", "192.168.178.44", "203.0.113.200"};
    net.facts = {.publicV6 = {addresses[1]}, .publicV4 = addresses[0], .upnpFound = false,
                 .upnpError = "Router 192.168.178.1 antwortet nicht"};
    // Log lines that carry each of them, as careless messages would.
    Time t = Time::now();
    // Every secret sits in an error line, so unmasked it would reach both "errors" and "log".
    for (const auto& s : secrets) log.push_back(LogEntry{t, "Fehler mit " + s + " beim Abruf"});
    log.push_back(LogEntry{t, "Server-Geheimnis " + serverSecret + " nicht gültig"});
    log.push_back(LogEntry{t, "Anmeldung von " + addresses[2] + " und [" + addresses[1] + "]:8443 abgelehnt"});
    log.push_back(LogEntry{t, "Verbindung zu " + addresses[3] + ":80 fehlgeschlagen; IPv4 " + addresses[0]});
    // Provider user and password inside a URL path, as a stream address would carry them.
    log.push_back(LogEntry{t, "http://p.example/live/" + secrets[4] + "/" + secrets[5] + "/1.ts nicht erreichbar"});

    CaptureCloud cloud;
    build(cloud.base());
    auto a = send(R"({"message":"Bitte helfen","includeLog":true})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.str("code"), "KVL-4711");
    auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& whole = requests[0];  // head and body
    // Only the body is searched; the head is split off at the blank line.
    const std::string body = whole.substr(whole.find("\r\n\r\n") + 4);
    for (const auto& s : secrets) EXPECT_EQ(body.find(s), std::string::npos) << s;
    for (const auto& ip : addresses) EXPECT_EQ(body.find(ip), std::string::npos) << ip;
    // The router address from upnpError, followed by the space from its message, must be gone too.
    EXPECT_EQ(body.find("192.168.178.1 "), std::string::npos);
    // The server secret only in its own member.
    json::object sent = json::parse(body).as_object();
    EXPECT_EQ(sent.at("secret").as_string(), serverSecret);
    // Removing the member before searching leaves its own member as the one allowed place.
    sent.erase("secret");
    EXPECT_EQ(json::serialize(sent).find(serverSecret), std::string::npos);
    // The lines themselves are still there, masked.
    const std::string logText(sent.at("report").at("log").as_string());
    // Masking keeps the line readable: addresses shortened, bracket and port intact.
    EXPECT_NE(logText.find("Anmeldung von 192.168.x.x und [2001:db8:…]:8443 abgelehnt"), std::string::npos) << logText;
}

}  // namespace
}  // namespace kvl
