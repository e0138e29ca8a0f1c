/*
 * Checks the client without a real router. First it checks the exact texts sent, and the reading
 * of descriptions, names and SOAP answers. Then it checks the network calls against fakes on the
 * loopback interface. FakeHttp answers each HTTP request through a callback that returns a
 * Scripted text. A text marked true leaves the connection silent after it is sent, which the
 * timeout cases rely on. FakeSsdp hands each search datagram, with its index, to a callback and
 * sends back the answers it returns. The tests measure time, so their bounds follow the header's
 * constants.
 */
#include "network/upnp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "area_test.h"
#include "network/upnp_test_peers.h"

namespace kvl::upnp {
namespace {

using namespace std::chrono_literals;
using test::Clock;
using test::description;
using test::FakeHttp;
using test::FakeSsdp;
using test::httpAnswer;
using test::Scripted;
using test::serviceBlock;
using test::ssdpAnswer;

// Service types used in description blocks. kIP1 and kPPP1 qualify as WAN connection services;
// kL3F never does.
constexpr const char* kIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kPPP1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
constexpr const char* kL3F = "urn:schemas-upnp-org:service:Layer3Forwarding:1";

// ---- texts sent to the router ----

TEST(UpnpTexts, SearchDatagramIsTheExactText) {
    // searchDatagram takes no SearchTarget, so HOST always names the standard group. The discovery
    // tests compare redirected searches with this same text.
    EXPECT_EQ(searchDatagram("urn:schemas-upnp-org:device:InternetGatewayDevice:1"),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
              "MAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n");
}

// With empty arguments the action element is empty. The service type appears only as the u
// namespace.
TEST(UpnpTexts, SoapEnvelopeIsOneLineAroundTheArguments) {
    EXPECT_EQ(soapEnvelope("GetExternalIPAddress", kIP1, ""),
              "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
              "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
              "</u:GetExternalIPAddress></s:Body></s:Envelope>");
}

// The port appears as both external and internal port. An empty NewRemoteHost asks for any remote
// host, and the description and lease are kMappingDescription and kLeaseSeconds.
TEST(UpnpTexts, MappingArgumentsCarryPortTwiceAndTheClient) {
    EXPECT_EQ(mappingArguments(8443, "192.168.1.20"),
              "<NewRemoteHost></NewRemoteHost><NewExternalPort>8443</NewExternalPort><NewProtocol>TCP</NewProtocol>"
              "<NewInternalPort>8443</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient>"
              "<NewEnabled>1</NewEnabled><NewPortMappingDescription>Kavolin Media Server</NewPortMappingDescription>"
              "<NewLeaseDuration>7200</NewLeaseDuration>");
}

// ---- router name ----

TEST(UpnpRouterName, FromManufacturerModelAndFriendlyName) {
    // The expected names trace the rule. A model that does not contain the manufacturer's first
    // word is joined to it. A model that does, ignoring case, stands alone; the umlaut case shows
    // the case folding reaches beyond ASCII. Each text is trimmed at its ends only, so inner
    // double spaces stay. friendlyName counts only without a model. The first manufacturer and
    // model in document order win over a nested device's. Empty texts give an empty name.
    struct Case {
        const char* doc;
        const char* want;
    } cases[] = {
        {"<manufacturer>AVM Berlin</manufacturer><modelName>FRITZ!Box 7590</modelName>", "AVM Berlin FRITZ!Box 7590"},
        {"<manufacturer>Technicolor</manufacturer><modelName>TECHNICOLOR TG3442DE</modelName>",
         "TECHNICOLOR TG3442DE"},
        {"<manufacturer> TP-Link  Systems </manufacturer><modelName> Deco X20 </modelName>",
         "TP-Link  Systems Deco X20"},
        {"<manufacturer>Sagemcom</manufacturer><modelName>F@st 5655</modelName><friendlyName>Box</friendlyName>",
         "Sagemcom F@st 5655"},
        {"<manufacturer>Zyxel</manufacturer><friendlyName> Heimrouter </friendlyName>", "Heimrouter"},
        {"<modelName>Speedport Smart 4</modelName><friendlyName>x</friendlyName>", "Speedport Smart 4"},
        {"<friendlyName>Wohnzimmer</friendlyName>", "Wohnzimmer"},
        {"<manufacturer>ÄÖ Netz</manufacturer><modelName>äö router</modelName>", "äö router"},
        {"<device><manufacturer>Vantiva</manufacturer><modelName>CGA6444VF</modelName>"
         "<device><manufacturer>MiniUPnP</manufacturer><modelName>WAN Device</modelName></device></device>",
         "Vantiva CGA6444VF"},
        {"<manufacturer>AVM</manufacturer><modelName></modelName><friendlyName></friendlyName>", ""},
        {"nothing of a description", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(routerName(c.doc), c.want) << c.doc;
}

// ---- description ----

TEST(UpnpDescription, PicksTheFirstWanServiceAndResolvesItsControlURL) {
    const std::string loc = "http://192.168.178.1:49000/igd/desc.xml";
    struct Case {
        std::string body;
        std::string control;
        std::string service;
    } cases[] = {
        // Layer-3 forwarding first, the PPP connection second.
        {description(serviceBlock(kL3F, "/ctl/L3F") + serviceBlock(kPPP1, "/ctl/PPPConn")),
         "http://192.168.178.1:49000/ctl/PPPConn", kPPP1},
        // An absolute path against URLBase's host and port when there is one…
        {description(serviceBlock(kIP1, "/upnp/control/WANIPConn1"), "http://192.168.178.1:5000/"),
         "http://192.168.178.1:5000/upnp/control/WANIPConn1", kIP1},
        // …a relative path against URLBase without a path of its own…
        {description(serviceBlock(kIP1, "ctl/IPConn"), " http://192.168.178.1:5000 "),
         "http://192.168.178.1:5000/ctl/IPConn", kIP1},
        // …and a relative one against the location's folder.
        {description(serviceBlock(kIP1, "../ctl/IPConn")), "http://192.168.178.1:49000/ctl/IPConn", kIP1},
        // An absolute control URL stays.
        {description(serviceBlock(kIP1, "http://10.0.0.138:80/ctl"), "http://192.168.178.1:5000/"),
         "http://10.0.0.138:80/ctl", kIP1},
        // White space around both texts goes; the first of two WAN services wins.
        {description(serviceBlock("\n  urn:dslforum-org:service:WANIPConnection:2 \t", "\n /ctl/v2 \n") +
                     serviceBlock(kPPP1, "/ctl/PPP")),
         "http://192.168.178.1:49000/ctl/v2", "urn:dslforum-org:service:WANIPConnection:2"},
        // No well-formed XML: no URLBase, the blocks are still found.
        {"<root><URLBase>http://10.9.9.9/</URLBase><manufacturer>AVM Berlin</manufacturer><modelName>FRITZ!Box 7590"
         "</modelName>" + serviceBlock(kIP1, "/ctl/IPConn") + "<unclosed>",
         "http://192.168.178.1:49000/ctl/IPConn", kIP1},
        // A URLBase that is no absolute URI cannot be a base; the location still is.
        {description(serviceBlock(kIP1, "/ctl/IPConn"), "not a url"), "http://192.168.178.1:49000/ctl/IPConn", kIP1},
        // A service type with a line break would split the SOAPAction header.
        {description(serviceBlock("urn:x:service:WANIPConnection:1\r\nX-Extra: 1", "/ctl/evil") +
                     serviceBlock(kIP1, "/ctl/IPConn")),
         "http://192.168.178.1:49000/ctl/IPConn", kIP1},
    };
    // ASSERT_TRUE inside the loop ends the test at the first case that does not parse, and prints
    // that body.
    for (const auto& c : cases) {
        auto gw = parseDescription(c.body, loc);
        ASSERT_TRUE(gw) << c.body << " → " << gw.error();
        EXPECT_EQ(gw->control, c.control) << c.body;
        EXPECT_EQ(gw->service, c.service) << c.body;
        EXPECT_EQ(gw->name, "AVM Berlin FRITZ!Box 7590") << c.body;
    }
}

// The bodies are a non-WAN service only, no service, a WAN block without a control URL, a control
// URL that cannot be resolved, and an empty body. Each gives kNoPortService.
TEST(UpnpDescription, WithoutWanServiceTheRouterHasNoPortService) {
    const std::string loc = "http://192.168.178.1:49000/desc.xml";
    for (const std::string& body : {
             description(serviceBlock(kL3F, "/ctl/L3F")),
             description(""),
             std::string("<service><serviceType>" ) + kIP1 + "</serviceType></service>",  // no control URL
             description(serviceBlock(kIP1, "http://[::1")),                               // control no URL
             std::string(),
         }) {
        auto gw = parseDescription(body, loc);
        ASSERT_FALSE(gw) << body;
        EXPECT_EQ(gw.error(), kNoPortService);
    }
}

// Entity definitions whose expansion would take gigabytes.
std::string entityBomb(std::string_view urlBase, const std::string& services = serviceBlock(kIP1, "/ctl/&lol9;")) {
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE root [\n<!ENTITY lol0 \"lollollollollollollollollollol\">\n";
    for (int i = 1; i <= 9; ++i) {
        doc += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) doc += "&lol" + std::to_string(i - 1) + ";";
        doc += "\">\n";
    }
    doc += "<!ENTITY xxe SYSTEM \"file:///etc/passwd\">\n]>\n";
    doc += R"(<root xmlns="urn:schemas-upnp-org:device-1-0"><URLBase>)" + std::string(urlBase) + "</URLBase>";
    doc += "<device><friendlyName>&lol9;</friendlyName><serviceList>" + services + "</serviceList></device></root>";
    return doc;
}

TEST(UpnpDescription, EntitiesAreNeverExpanded) {
    EXPECT_EQ(descriptionURLBase(entityBomb("&lol9;")), "&lol9;");
    EXPECT_EQ(descriptionURLBase(entityBomb("&xxe;")), "&xxe;");
    // The predefined entities and character references still are.
    EXPECT_EQ(descriptionURLBase(entityBomb("http://10.0.0.1:1&#58;2/?a=1&amp;b=2")), "http://10.0.0.1:1:2/?a=1&b=2");

    // "&lol9;" is no absolute URI, so the location is the base, and the control path keeps its
    // entity text literally. With no manufacturer or model, the name falls back to friendlyName,
    // also unexpanded.
    auto gw = parseDescription(entityBomb("&lol9;"), "http://192.168.1.1:5000/desc.xml");
    ASSERT_TRUE(gw) << gw.error();
    EXPECT_EQ(gw->control, "http://192.168.1.1:5000/ctl/&lol9;");
    EXPECT_EQ(gw->name, "&lol9;");
}

TEST(UpnpDescription, DeepNestingAndPrefixedURLBase) {
    std::string deep;
    // Two hundred thousand openings and no close: the text is not well-formed, so there is no
    // URLBase. Without a service block, parseDescription fails as well.
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    EXPECT_EQ(descriptionURLBase(deep), "");
    EXPECT_FALSE(parseDescription(deep, "http://192.168.1.1/"));

    // The root and URLBase match by local name despite the d: prefix, and the text is trimmed.
    EXPECT_EQ(descriptionURLBase("<d:root xmlns:d=\"urn:schemas-upnp-org:device-1-0\"><d:URLBase> http://10.0.0.1:80/ "
                                 "</d:URLBase></d:root>"),
              "http://10.0.0.1:80/");
    // Only the root's own child counts.
    EXPECT_EQ(descriptionURLBase("<root><device><URLBase>http://10.0.0.1/</URLBase></device></root>"), "");
}

TEST(UpnpDescribe, FetchesAndReadsTheDescription) {
    // The 404 answer carries a usable description. describe reads the body whatever the status, so
    // both fetches succeed.
    FakeHttp router([](const test::Exchange& ex) {
        if (ex.target == "/rootDesc.xml") return Scripted{httpAnswer(200, description(serviceBlock(kIP1, "/ctl/IPConn")))};
        // Any status: the body is read as it is.
        return Scripted{httpAnswer(404, description(serviceBlock(kPPP1, "/ctl/PPP")))};
    });
    auto gw = describe(router.url("/rootDesc.xml"));
    ASSERT_TRUE(gw) << gw.error();
    EXPECT_EQ(gw->control, router.url("/ctl/IPConn"));
    EXPECT_EQ(gw->service, kIP1);
    auto other = describe(router.url("/missing.xml"));
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->control, router.url("/ctl/PPP"));
    EXPECT_EQ(router.requests().at(0).method, "GET");
}

TEST(UpnpDescribe, ReadsOnlyTheFirstMebibyte) {
    // 10u << 20 is 10,485,760 spaces. early has its service within the first MiB, and late has it
    // after the padding, past kDescribeMaxBytes. So late is cut off and read without a service,
    // and gives kNoPortService rather than a transfer error.
    const std::string tenMiB(10u << 20, ' ');
    const std::string early = description(serviceBlock(kIP1, "/ctl/early") + tenMiB);
    const std::string late = description(tenMiB + serviceBlock(kIP1, "/ctl/late"));
    FakeHttp router([&](const test::Exchange& ex) {
        return Scripted{httpAnswer(200, ex.target == "/early.xml" ? early : late)};
    });
    auto gw = describe(router.url("/early.xml"));
    ASSERT_TRUE(gw) << gw.error();
    EXPECT_EQ(gw->control, router.url("/ctl/early"));
    auto none = describe(router.url("/late.xml"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), kNoPortService);
}

TEST(UpnpDescribe, TransportErrorsComeAsTheyAre) {
    // closedPort() gives a port without a listener, so the connection itself fails.
    auto closed = describe("http://127.0.0.1:" + std::to_string(kvl::test::closedPort()) + "/rootDesc.xml");
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().starts_with("Verbindung fehlgeschlagen")) << closed.error();

    FakeHttp router([](const test::Exchange& ex) {
        if (ex.target == "/broken.xml") {
            // Promises more than it sends, then closes.
            return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + description(serviceBlock(kIP1, "/c"))};
        }
        // Any other target, /silent.xml here, gets a header and then silence. It must end near
        // kDescribeTimeout of 4 s, between 3.9 s and 6 s.
        return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n<root>", true};
    });
    auto broken = describe(router.url("/broken.xml"));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Übertragung fehlgeschlagen")) << broken.error();

    auto start = Clock::now();
    auto silent = describe(router.url("/silent.xml"));
    auto took = Clock::now() - start;
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "Zeitüberschreitung");
    EXPECT_GE(took, 3900ms);
    EXPECT_LT(took, 6s);
}

// ---- SOAP ----

class UpnpSoap : public ::testing::Test {
protected:
    // The router answers SOAP calls from `next`, set per test.
    FakeHttp router{[this](const test::Exchange& ex) { return next(ex); }};
    std::function<Scripted(const test::Exchange&)> next = [](const test::Exchange&) {
        return Scripted{httpAnswer(200, "<ok/>")};
    };
    // The fields are control, service and name. The control URL points at the fake server, so its
    // path shows up as the request target.
    Gateway gw{router.url("/upnp/control/WANIPConn1"), kIP1, "AVM Berlin FRITZ!Box 7590"};
};

TEST_F(UpnpSoap, AddMappingPostsTheExactRequest) {
    ASSERT_TRUE(gw.addMapping(8443, "192.168.1.20"));
    auto reqs = router.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/upnp/control/WANIPConn1");
    EXPECT_EQ(r.header("Content-Type"), "text/xml; charset=\"utf-8\"");
    // SOAPAction is the quoted service type, then "#", then the action name.
    EXPECT_EQ(r.header("SOAPAction"), "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
    EXPECT_EQ(r.body, soapEnvelope("AddPortMapping", kIP1, mappingArguments(8443, "192.168.1.20")));
    EXPECT_NE(r.body.find("<NewExternalPort>8443</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>8443"
                          "</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient>"),
              std::string::npos);
}

// The cases are: the address trimmed inside an envelope, the first of two elements, an empty
// element, no element, a 500 answer that still holds an address, and text that is no HTTP at all.
// Each failure gives an empty string.
TEST_F(UpnpSoap, ExternalAddressIsTheTrimmedElementOrEmpty) {
    struct Case {
        std::string answer;
        std::string want;
    } cases[] = {
        {httpAnswer(200, "<s:Envelope><s:Body><u:GetExternalIPAddressResponse xmlns:u=\"x\"><NewExternalIPAddress>\n"
                         " 203.0.113.5 \n</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>"),
         "203.0.113.5"},
        {httpAnswer(200, "<NewExternalIPAddress>100.72.1.9</NewExternalIPAddress>"
                         "<NewExternalIPAddress>1.1.1.1</NewExternalIPAddress>"),
         "100.72.1.9"},
        {httpAnswer(200, "<NewExternalIPAddress></NewExternalIPAddress>"), ""},
        {httpAnswer(200, "<s:Envelope/>"), ""},
        {httpAnswer(500, "<NewExternalIPAddress>203.0.113.5</NewExternalIPAddress>"), ""},
        {"garbage", ""},
    };
    for (const auto& c : cases) {
        // next captures the case by reference. This is enough, because externalIP returns before
        // the loop moves on.
        next = [&](const test::Exchange&) { return Scripted{c.answer}; };
        EXPECT_EQ(gw.externalIP(), c.want) << c.answer;
    }
    // The last request belongs to the garbage case. It was still sent in full, so its header and
    // body show the GetExternalIPAddress request.
    auto last = router.requests().back();
    EXPECT_EQ(last.header("SOAPAction"), "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"");
    EXPECT_EQ(last.body, soapEnvelope("GetExternalIPAddress", kIP1, ""));
}

// Status 500 with a fault gives "Router: " plus errorDescription, and an empty errorDescription
// leaves just "Router: ". A fault without one gives the status, and so does 204, since only 200
// counts. 70000 spaces push errorDescription past the first 65536 bytes, so it is not found. A
// short body or a text that is no HTTP gives the transport's error.
TEST_F(UpnpSoap, FaultsBecomeTheRoutersWords) {
    const std::string fault =
        "<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>718</errorCode>"
        "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
    struct Case {
        std::string answer;
        std::string want;
        // The transport errors carry details after the prefix, so those cases compare with
        // starts_with only.
        bool prefix = false;  // the transport's own words follow
    } cases[] = {
        {httpAnswer(500, fault), "Router: ConflictInMappingEntry"},
        {httpAnswer(500, "<errorDescription></errorDescription>"), "Router: "},
        {httpAnswer(500, "<s:Fault><faultstring>UPnPError</faultstring></s:Fault>"), "Router antwortet 500"},
        {httpAnswer(401, ""), "Router antwortet 401"},
        {httpAnswer(204, ""), "Router antwortet 204"},
        // The description comes from the first 64 KiB only.
        {httpAnswer(500, std::string(70000, ' ') + "<errorDescription>late</errorDescription>"), "Router antwortet 500"},
        {"HTTP/1.1 500 X\r\nContent-Length: 900\r\n\r\n<errorDescription>cut</errorDescription>",
         "Übertragung fehlgeschlagen: ", true},
        {"not http at all\r\n\r\n", "Übertragung fehlgeschlagen: ", true},
    };
    for (const auto& c : cases) {
        next = [&](const test::Exchange&) { return Scripted{c.answer}; };
        auto res = gw.addMapping(8443, "192.168.1.20");
        ASSERT_FALSE(res) << c.answer;
        if (c.prefix) {
            EXPECT_TRUE(res.error().starts_with(c.want)) << res.error();
        } else {
            EXPECT_EQ(res.error(), c.want);
        }
    }
}

// A 1 MiB body at status 200 is cut to kSoapMaxBytes, 65536 bytes, and still counts as success.
TEST_F(UpnpSoap, SuccessfulAnswerIsReadUpToItsCap) {
    next = [](const test::Exchange&) { return Scripted{httpAnswer(200, std::string(1 << 20, 'x'))}; };
    auto body = gw.soap("GetStatusInfo", "");
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->size(), kSoapMaxBytes);
}

TEST_F(UpnpSoap, SilentRouterTimesOut) {
    // The router accepts the request but never answers. The call must end near kSoapTimeout of 5
    // s, between 4.9 s and 7 s.
    next = [](const test::Exchange&) { return Scripted{"", true}; };
    auto start = Clock::now();
    auto res = gw.addMapping(8443, "192.168.1.20");
    auto took = Clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "Zeitüberschreitung");
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 7s);
}

TEST(UpnpSoapTransport, ClosedControlPort) {
    // The control URL names a closed port. addMapping gives the connection error, and externalIP
    // turns the same failure into an empty string.
    Gateway gw{"http://127.0.0.1:" + std::to_string(kvl::test::closedPort()) + "/ctl", kIP1, ""};
    auto res = gw.addMapping(8443, "192.168.1.20");
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().starts_with("Verbindung fehlgeschlagen")) << res.error();
    EXPECT_EQ(gw.externalIP(), "");
}

// ---- discovery against responders on the loopback interface ----

TEST(UpnpDiscovery, SendsThreeRoundsOfTheThreeSearches) {
    // No answers arrive. Nine datagrams are expected, three rounds of the three targets. Within
    // each round the order is the gateway device, then WANIPConnection, then WANPPPConnection,
    // checked with i % 3.
    FakeSsdp ssdp([](int, const std::string&) { return std::vector<std::string>{}; });
    auto start = Clock::now();
    auto gw = findGateway({}, ssdp.target());
    auto took = Clock::now() - start;
    ASSERT_FALSE(gw);
    EXPECT_EQ(gw.error(), kNoGateway);
    // Three pauses, then the whole answer window.
    EXPECT_GE(took, 3 * kSearchPause + kAnswerWindow);
    EXPECT_LT(took, 3 * kSearchPause + kAnswerWindow + 1500ms);

    auto got = ssdp.received();
    ASSERT_EQ(got.size(), 9u);
    const char* targets[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1", kIP1, kPPP1};
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, searchDatagram(targets[i % 3])) << i;
    // The rounds are apart by the pause; arrival times jitter on a busy
    // machine, so only the span over two pauses is checked, with slack.
    EXPECT_GE(got[6].at - got[0].at, 2 * kSearchPause - 100ms);
}

TEST(UpnpDiscovery, BadAnswersAreSkippedUntilOneWorks) {
    // Only /desc.xml holds a WAN service, PPP after a Layer-3 block. The entity document has only
    // a Layer-3 block, and any other target gets an empty 404.
    FakeHttp router([](const test::Exchange& ex) {
        if (ex.target == "/l3f.xml") return Scripted{httpAnswer(200, description(serviceBlock(kL3F, "/ctl/L3F")))};
        if (ex.target == "/bomb.xml") return Scripted{httpAnswer(200, entityBomb("&lol9;", serviceBlock(kL3F, "/&lol9;")))};
        if (ex.target == "/desc.xml") {
            return Scripted{httpAnswer(200, description(serviceBlock(kL3F, "/ctl/L3F") + serviceBlock(kPPP1, "/ctl/PPP")))};
        }
        return Scripted{httpAnswer(404, "")};
    });
    const std::string closed = "http://127.0.0.1:" + std::to_string(kvl::test::closedPort()) + "/desc.xml";
    std::string huge = ssdpAnswer("http://127.0.0.1:1/nowhere");
    // The 60000 filler bytes go before LOCATION. The datagram is cut at kDatagramBytes, 2048, so
    // its location is never seen and port 1 is never contacted.
    huge.insert(huge.find("LOCATION"), std::string(60000, 'x') + "\r\n");  // LOCATION past the first 2048 bytes
    const std::string ok = ssdpAnswer(router.url("/desc.xml"));
    FakeSsdp ssdp([&](int index, const std::string&) {
        if (index != 0) return std::vector<std::string>{};
        // Only the answer to the first datagram is filled. The list runs: binary garbage, the cut
        // datagram, an empty LOCATION, a closed port, a file URL, then three router targets that
        // fail. Last comes a lowercase header with spaces that works. The fetch list shows that
        // only the four router targets reached the fake, in answer order.
        return std::vector<std::string>{
            std::string("\x00\xff\xfe garbage \r\n\r\n", 16),
            huge,
            "HTTP/1.1 200 OK\r\nST: x\r\nLOCATION:\r\n\r\n",
            ssdpAnswer(closed),
            ssdpAnswer("file:///etc/passwd"),
            ssdpAnswer(router.url("/l3f.xml")),
            ssdpAnswer(router.url("/bomb.xml")),
            ssdpAnswer(router.url("/missing.xml")),
            "HTTP/1.1 200 OK\r\nlocation:   " + router.url("/desc.xml") + "\r\n\r\n",
        };
    });
    auto gw = findGateway({}, ssdp.target());
    ASSERT_TRUE(gw) << gw.error();
    // The PPP block wins because the Layer-3 block before it does not qualify.
    EXPECT_EQ(gw->control, router.url("/ctl/PPP"));
    EXPECT_EQ(gw->service, kPPP1);
    EXPECT_EQ(gw->name, "AVM Berlin FRITZ!Box 7590");
    std::vector<std::string> fetched;
    for (const auto& r : router.requests()) fetched.push_back(r.target);
    EXPECT_EQ(fetched, (std::vector<std::string>{"/l3f.xml", "/bomb.xml", "/missing.xml", "/desc.xml"}));
}

TEST(UpnpDiscovery, TheSameRouterIsTriedAgainWhenItAnswersAgain) {
    // Every datagram gets the same answer. The first fetch finds no service yet, and the answer to
    // a later datagram fetches again and succeeds. Exactly two requests show the search ends at
    // the first success without fetching the remaining answers.
    std::atomic<int> calls = 0;
    FakeHttp router([&](const test::Exchange&) {
        // Still starting: the first description has no services yet.
        if (calls++ == 0) return Scripted{httpAnswer(200, description(""))};
        return Scripted{httpAnswer(200, description(serviceBlock(kIP1, "/ctl/IPConn")))};
    });
    FakeSsdp ssdp([&](int, const std::string&) { return std::vector<std::string>{ssdpAnswer(router.url("/d.xml"))}; });
    auto gw = findGateway({}, ssdp.target());
    ASSERT_TRUE(gw) << gw.error();
    EXPECT_EQ(gw->control, router.url("/ctl/IPConn"));
    EXPECT_EQ(router.requests().size(), 2u);
}

TEST(UpnpDiscovery, ASilentDescriptionCannotStretchTheSearch) {
    FakeHttp router([](const test::Exchange&) { return Scripted{"", true}; });
    FakeSsdp ssdp([&](int index, const std::string&) {
        // An answer halfway through the window: its fetch gets only the rest.
        if (index != 8) return std::vector<std::string>{};
        std::this_thread::sleep_for(kAnswerWindow / 2);
        return std::vector<std::string>{ssdpAnswer(router.url("/slow.xml"))};
    });
    auto start = Clock::now();
    auto gw = findGateway({}, ssdp.target());
    auto took = Clock::now() - start;
    ASSERT_FALSE(gw);
    EXPECT_EQ(gw.error(), kNoGateway);
    EXPECT_LT(took, 3 * kSearchPause + kAnswerWindow + 1500ms);
    EXPECT_EQ(router.requests().size(), 1u);
}

TEST(UpnpDiscovery, StopEndsTheSearchAtOnce) {
    // The stop comes at 700 ms, after the 450 ms of rounds, during the answer window. The search
    // must end with "Abgebrochen" within 1.5 s instead of running to 4450 ms.
    FakeSsdp ssdp([](int, const std::string&) { return std::vector<std::string>{}; });
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(700ms);
        stop.request_stop();
    });
    auto start = Clock::now();
    auto gw = findGateway(stop.get_token(), ssdp.target());
    auto took = Clock::now() - start;
    stopper.join();
    ASSERT_FALSE(gw);
    EXPECT_EQ(gw.error(), "Abgebrochen");
    EXPECT_LT(took, 1500ms);
}

}  // namespace
}  // namespace kvl::upnp
