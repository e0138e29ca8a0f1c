// The network state and the port test against tools/fake-cloud (cloud, IPv4
// echo and RDAP) and the real remote listener with its probe. UPnP discovery
// searches a loopback port where no router answers, so every refresh runs
// the whole discovery window and ends with "no router".

#include "network/reach.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "area_test.h"
#include "core/log.h"
#include "testsupport.h"

namespace kvl::network {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Accepts the request log as a bare array or as an object holding "requests"; any other shape
// gives -1, so a count check fails instead of reading as zero.
int countRoute(test::FakeCloudProcess& fc, const std::string& route) {
    int n = 0;
    json::value all = json::parse(fc.requests());
    const json::array* list = all.if_array();
    if (!list && all.is_object() && all.as_object().contains("requests")) list = all.at("requests").if_array();
    if (!list) return -1;
    for (const auto& r : *list)
        if (r.is_object() && r.as_object().contains("route") && r.at("route") == route.c_str()) ++n;
    return n;
}

// Polls every 20 ms until f holds or the time runs out, then asks once more so a change during the
// last sleep still counts.
template <class F>
bool eventually(F f, std::chrono::milliseconds within = 10s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

// A probe-speaking stand-in at the remote port: another device, or another
// Kavolin server with its own nonce.
class LineServer {
public:
    // Reads one chunk of up to 64 bytes, whatever it holds, and answers with the fixed reply.
    // reply_ is declared before server_, so it is set before the server can serve a connection.
    explicit LineServer(std::string reply)
        : reply_(std::move(reply)), server_([this](int c) {
              char buf[64];
              (void)::recv(c, buf, sizeof buf, 0);
              test::LoopbackServer::sendAll(c, reply_);
          }) {}
    int port() const { return server_.port(); }

private:
    std::string reply_;
    test::LoopbackServer server_;
};

// The fake cloud starts with two RDAP entries, an IPv6 /32 and an IPv4 /24, that the refresh
// test's addresses fall into.
class Reach : public ::testing::Test {
protected:
    Reach() : fc_(R"({"rdap": [{"prefix": "2001:db8::/32", "name": "DTAG-DIAL6", "org": "Deutsche Telekom AG", "country": "DE"},
                               {"prefix": "203.0.113.0/24", "name": "Beispiel Netz", "org": "Beispiel", "country": "DE"}]})") {}

    void SetUp() override {
        ASSERT_FALSE(fc_.base().empty()) << "fake-cloud did not start";
        // Cleared so the log counts below see only this test's lines.
        resetLogForTest();
        auto opened = Store::open(dir_.path() / "state");
        ASSERT_TRUE(opened.has_value());
        store_ = std::move(*opened);
        server_ = std::make_unique<Server>(*store_);
    }
    void TearDown() override {
        rt_->stop();
    }

    // The area with the fake cloud as every outside service.
    std::unique_ptr<Area> area(std::vector<std::string> v6 = {}) {
        // Every outside service points at the fake cloud. Discovery goes to a free loopback port
        // where nothing answers, and the IPv6 list and LAN address are fixed.
        Options o;
        o.cloud.cloudURL = fc_.base();
        o.cloud.apiKey = "test-key";
        o.cloud.ipv4EchoURL = fc_.base() + "/";
        o.cloud.rdapURL = fc_.base();
        o.search.address = "127.0.0.1";
        o.search.port = uint16_t(test::freePort());
        // The list is captured by value, so each refresh sees the same addresses.
        o.publicV6 = [v6] { return v6; };
        o.lanIP = [] { return std::string("192.168.1.20"); };
        return std::make_unique<Area>(*store_, *server_, probe_, std::move(o));
    }

    void remote(bool on, int port) {
        store_->Do([&](Data& d) {
            d.Settings.RemoteOn = on;
            d.Settings.RemotePort = port;
        });
    }

    test::FakeCloudProcess fc_;
    test::TempDir dir_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Server> server_;
    ProbeNonce probe_;
    std::unique_ptr<HttpRuntime> rt_ = HttpRuntime::create(2);
};

TEST_F(Reach, PortTestThroughTheRealProbeListenerVerifiesTheAddress) {
    // The listener gets the shared probe_, so it answers probes with the nonce runPortTest sets.
    remote(true, test::freePort());
    auto bound = startRemoteListener(*server_, *rt_, dir_.path(), probe_, [](Request&, Response& res) {
        res.send(200, "tls");
    });
    ASSERT_TRUE(bound.has_value());
    auto a = area();

    auto [port, results] = a->runPortTest();
    EXPECT_EQ(port, *bound);
    ASSERT_EQ(results.size(), 1u);  // the echo saw 127.0.0.1; no IPv6
    EXPECT_EQ(results[0].family, "IPv4");
    EXPECT_EQ(results[0].host, "127.0.0.1");
    EXPECT_TRUE(results[0].ok) << results[0].reason << " " << results[0].detail;
    EXPECT_EQ(summarizeResults(results), "IPv4 erreichbar");
    // A passing probe marks the host verified and stamps the book's last test.
    EXPECT_TRUE(a->portTests().isVerified("127.0.0.1"));
    EXPECT_FALSE(a->portTests().lastPortTest().checked.isZero());
    // Not mapped by any router, but verified from outside.
    EXPECT_EQ(a->endpoints(), (std::vector<std::string>{"https://127.0.0.1:" + std::to_string(*bound)}));

    // A second test within two minutes asks nobody.
    auto again = a->runPortTest();
    EXPECT_TRUE(again.results.at(0).ok);
    // The second answer came from the cache: one port-check request in total.
    EXPECT_EQ(countRoute(fc_, "port-check"), 1);
}

TEST_F(Reach, TwoPortTestsAtOnceShareOneNonce) {
    // The background loop and a person's button can start a test together;
    // each used to set its own nonce, so the probes of the first one met the
    // second one's nonce and read as "another server".
    remote(true, test::freePort());
    auto bound = startRemoteListener(*server_, *rt_, dir_.path(), probe_, [](Request&, Response& res) {
        res.send(200, "tls");
    });
    ASSERT_TRUE(bound.has_value());
    auto a = area();

    PortTestBook::Cached first, second;
    // Both calls start together; the one that waits on portTestMu_ then finds the other's result
    // fresh.
    std::thread other([&] { first = a->runPortTest(); });
    second = a->runPortTest();
    other.join();
    for (const auto* r : {&first, &second}) {
        ASSERT_EQ(r->results.size(), 1u);
        EXPECT_TRUE(r->results[0].ok) << r->results[0].reason;
    }
    // Two passing results but one request: the second test reused the first instead of replacing
    // its nonce.
    EXPECT_EQ(countRoute(fc_, "port-check"), 1);
}

TEST_F(Reach, PortTestReasonsForOtherDevicesClosedPortsAndABrokenService) {
    // Answers like a server with its own nonce, which cannot match the one the test set.
    LineServer otherServer("KVLOK 00000000000000000000000000000000\n");
    // A web server's reply, which is no probe answer at all.
    LineServer webServer("HTTP/1.1 400 Bad Request\r\n\r\n");
    struct Row {
        const char* what;
        int port;
        const char* knobs;  // port-check route knobs, or null
        const char* reason;
        const char* detail;
    };
    // Each row expects a failed result with its reason, and a detail only where one is given.
    const Row rows[] = {
        {"another Kavolin server answers", otherServer.port(), nullptr, "other-server", nullptr},
        {"another device answers", webServer.port(), nullptr, "wrong-device", nullptr},
        {"nothing listens", test::freePort(), nullptr, "refused", nullptr},
        {"the service answers HTML", test::freePort(), R"({"status": 502, "body": "<html>Wartung</html>"})", "service",
         "Prüfdienst: 502"},
        {"the service is overloaded", test::freePort(), R"({"status": 429, "body": "{\"reason\":\"limit\",\"detail\":\"später\"}"})",
         "limit", "später"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Clears earlier knobs first, so a status from a previous row does not carry over.
        ASSERT_EQ(fc_.control(R"({"routes": {"port-check": null}})").status, 200);
        if (r.knobs) {
            // Knobs set the status and body the fake port-check route answers with. HTML yields a
            // service reason built from the status; a JSON body yields its own reason and detail.
            ASSERT_EQ(fc_.control(std::string(R"({"routes": {"port-check": )") + r.knobs + "}}").status, 200);
        }
        remote(true, r.port);
        // A new area per row starts with an empty book, so no row is answered from another row's
        // cache.
        auto a = area();
        auto [port, results] = a->runPortTest();
        EXPECT_EQ(port, r.port);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0].ok);
        EXPECT_EQ(results[0].reason, r.reason);
        if (r.detail) {
            EXPECT_EQ(results[0].detail, r.detail);
        }
        EXPECT_FALSE(a->portTests().isVerified("127.0.0.1"));
        // Only the limit row makes retryAfterLimit true by a moment 3661 s ahead.
        EXPECT_EQ(a->portTests().retryAfterLimit(std::chrono::steady_clock::now() + 3661s),
                  std::string(r.reason) == "limit");
    }
}

TEST_F(Reach, RefreshWithoutRouterReportsOnceAndAsksRDAPOncePerPrefix) {
    // The echo answers with a fixed IPv4, and the two IPv6 addresses share one /48.
    ASSERT_EQ(fc_.control(R"({"echo_answer": "203.0.113.5"})").status, 200);
    // Port 0 here ends up as 8443 in the endpoints and the status answer.
    remote(true, 0);
    auto a = area({"2001:db8:1::5", "2001:db8:1::6"});

    auto began = std::chrono::steady_clock::now();
    a->refreshNet();
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 8s);  // discovery's window bounds the refresh

    NetState n = a->currentNet();
    EXPECT_EQ(n.PublicV4, "203.0.113.5");
    EXPECT_EQ(n.V6, "2001:db8:1::5");
    // The provider name comes from the RDAP entry covering the IPv6 prefix, since IPv6 is asked
    // first.
    EXPECT_EQ(n.ISP, "Telekom");
    // No router: nothing mapped, no carrier-NAT finding and nothing unsure.
    EXPECT_FALSE(n.UPnP);
    EXPECT_FALSE(n.Mapped);
    EXPECT_FALSE(n.CGNAT);
    EXPECT_FALSE(n.Unsure);
    EXPECT_EQ(n.UPnPError, kNoUPnP);
    EXPECT_FALSE(n.Checked.isZero());
    // Neither mapped nor verified: no IPv4 endpoint.
    const std::vector<std::string> want = {"https://[2001:db8:1::5]:8443", "https://[2001:db8:1::6]:8443"};
    EXPECT_EQ(a->endpoints(), want);

    // The fake cloud logs a request before it stores what it carried.
    auto [id, secret] = server_->identity();
    std::string stored;
    // The report runs in the background; a missing or null endpoints entry means it has not landed
    // yet.
    ASSERT_TRUE(eventually([&] {
        json::value state = json::parse(fc_.state());
        const auto* servers = state.at("servers").if_object();
        stored = servers && servers->contains(id) ? json::serialize(servers->at(id).at("endpoints")) : "";
        return stored != "" && stored != "null";
    })) << stored;
    EXPECT_EQ(stored, R"(["https://[2001:db8:1::5]:8443","https://[2001:db8:1::6]:8443"])");
    EXPECT_EQ(countRoute(fc_, "report"), 1);

    // A second refresh with the same addresses: no forced report, and the unforced one matches the
    // stored list.
    a->refreshNet();
    // Gives a wrongly sent background report time to show up in the count.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(countRoute(fc_, "report"), 1);  // same list, nothing changed
    EXPECT_EQ(countRoute(fc_, "rdap"), 1);    // one /48
    // The state line is logged only when the state changed, so two refreshes leave one.
    int lines = 0;
    for (const auto& e : logEntries())
        if (e.Msg == "Fernzugriff: IPv4 203.0.113.5 · IPv6 2001:db8:1::5") ++lines;
    EXPECT_EQ(lines, 1);
    // The server's secret must appear in no log line.
    for (const auto& e : logEntries()) EXPECT_EQ(e.Msg.find(secret), std::string::npos) << e.Msg;

    // Through the route: the stored state at once.
    Router router;
    a->registerRoutes(router);
    store_->Do([](Data& d) { test::seedSignedInUsers(d); });
    Handler frame = test::frameWithLookup(router, *store_);
    auto answer = test::callFrame(frame, "GET", "/api/netstatus", {}, {{"Cookie", test::kAdminCookie}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Both ports read 8443: the default, and what the stored 0 comes out as.
    EXPECT_EQ(answer.json.at("defaultPort"), 8443);
    EXPECT_EQ(answer.json.at("port"), 8443);
    EXPECT_EQ(answer.json.at("lanIp"), "192.168.1.20");
    EXPECT_EQ(answer.json.at("net").at("upnpError"), kNoUPnP.data());
    EXPECT_EQ(answer.json.at("net").at("isp"), "Telekom");
    EXPECT_EQ(json::serialize(answer.json.at("endpoints")), json::serialize(json::value_from(want)));
    // The routes need an administrator; a plain user gets 403.
    EXPECT_EQ(test::callFrame(frame, "GET", "/api/netstatus", {}, {{"Cookie", test::kUserCookie}}).status, 403);
}

TEST_F(Reach, RemoteAccessOffMapsNothingAndReportsNothing) {
    // An echo that answers a login page instead of an address.
    ASSERT_EQ(fc_.control(R"({"echo_answer": "<html><body>Bitte anmelden</body></html>"})").status, 200);
    remote(false, 0);
    auto a = area({"2001:db8:1::5"});
    a->refreshNet();
    EXPECT_EQ(a->currentNet().PublicV4, "");  // an echo that is no address
    EXPECT_EQ(a->endpoints(), std::nullopt);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(countRoute(fc_, "report"), 0);

    Router router;
    a->registerRoutes(router);
    store_->Do([](Data& d) { test::seedSignedInUsers(d); });
    Handler frame = test::frameWithLookup(router, *store_);
    auto status = test::callFrame(frame, "GET", "/api/netstatus", {}, {{"Cookie", test::kAdminCookie}});
    // With remote access off the endpoints field is JSON null.
    EXPECT_TRUE(status.json.at("endpoints").is_null());

    auto remoteTest = test::callFrame(frame, "POST", "/api/remote/test", {}, {{"Cookie", test::kAdminCookie}});
    // No external address is stored, so the check is refused with 400 before any request.
    EXPECT_EQ(remoteTest.status, 400);
    EXPECT_EQ(remoteTest.error(), "Keine externe Adresse eingetragen");

    // No public address at all: no request, an empty list, the summary in the log.
    auto b = area();
    Router routerB;
    b->registerRoutes(routerB);
    Handler frameB = test::frameWithLookup(routerB, *store_);
    auto porttest = test::callFrame(frameB, "POST", "/api/porttest", {}, {{"Cookie", test::kAdminCookie}});
    ASSERT_EQ(porttest.status, 200);
    // The port falls back to 8443 and the result list is empty, byte for byte.
    EXPECT_EQ(porttest.body, "{\"port\":8443,\"results\":[]}\n");
    EXPECT_TRUE(test::logged("Prüfung von außen (Port 8443): keine öffentliche Adresse"));
    EXPECT_EQ(countRoute(fc_, "port-check"), 0);
}

TEST_F(Reach, RemoteTestReadsTheInfoPageAtTheExternalAddress) {
    // A plain web server standing in for the address the administrator entered.
    std::atomic<int> status{200};
    std::string path;
    std::mutex mu;
    test::LoopbackServer web([&](int c) {
        char buf[2048];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        std::string req(buf, n > 0 ? size_t(n) : 0);
        {
            std::lock_guard lock(mu);
            // Keeps only the request line; mu guards it against the reading test thread.
            path = req.substr(0, req.find("\r\n"));
        }
        int s = status.load();
        std::string phrase = s == 200 ? "OK" : s == 403 ? "Forbidden" : "Not Found";
        test::LoopbackServer::sendAll(c, "HTTP/1.1 " + std::to_string(s) + " " + phrase +
                                             "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    });
    auto a = area();
    Router router;
    a->registerRoutes(router);
    store_->Do([&](Data& d) {
        test::seedSignedInUsers(d);
        // The entered URL ends in a slash, which the check must not double before /api/info.
        d.Settings.RemoteURL = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
    });
    Handler frame = test::frameWithLookup(router, *store_);
    struct Row {
        int status;
        bool ok;
        const char* msg;
    };
    // A 403 still counts as reachable, with a note, and a 404 as not reachable.
    for (const Row& r : {Row{200, true, "Erreichbar"},
                         Row{403, true, "Erreichbar – aber gesperrt (Fernzugriff aus oder kein HTTPS)"},
                         Row{404, false, "Antwort 404 Not Found"}}) {
        status = r.status;
        auto answer = test::callFrame(frame, "POST", "/api/remote/test", {}, {{"Cookie", test::kAdminCookie}});
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.json.at("ok").as_bool(), r.ok);
        EXPECT_EQ(answer.str("msg"), r.msg);
    }
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(path, "GET /api/info HTTP/1.1");  // no double slash
    }

    // Our own self-signed certificate does not verify.
    remote(false, test::freePort());
    auto bound = startRemoteListener(*server_, *rt_, dir_.path(), probe_, [](Request&, Response& res) {
        res.send(200, "{}");
    });
    ASSERT_TRUE(bound.has_value());
    store_->Do([&](Data& d) { d.Settings.RemoteURL = "https://127.0.0.1:" + std::to_string(*bound); });
    auto answer = test::callFrame(frame, "POST", "/api/remote/test", {}, {{"Cookie", test::kAdminCookie}});
    EXPECT_FALSE(answer.json.at("ok").as_bool());
    // The failure text starts with the not-reachable prefix, followed by details.
    EXPECT_TRUE(answer.str("msg").starts_with("Nicht erreichbar: ")) << answer.str("msg");
}

}  // namespace
}  // namespace kvl::network
