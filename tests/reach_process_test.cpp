// The real kavolind with tools/fake-cloud as IPv4 echo, RDAP and check
// service: the network loop at start tests the remote port from outside
// through the real probe listener, and the administrator's routes show it.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "testsupport.h"

namespace kvl::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Splices remote access on a free port into an administrator state, starts the server with the
// fake service's addresses, runs a port test, then checks that reach, network status and the cloud
// report all agree with it.
TEST(ReachProcess, PortTestFromOutsideReachesTheProbeListener) {
    FakeCloudProcess cloud;
    ASSERT_FALSE(cloud.base().empty());
    TempDir data;
    const int remotePort = freePort();
    std::string state = stateWithAdmin("anna", "anna-pass-1");
    // The settings object built by stateWithAdmin ends in exactly this text, so replacing it adds
    // remoteOn and remotePort without reparsing. If that tail changes, find returns npos and
    // replace throws.
    const std::string settingsEnd = R"("padAfter":600})";
    state.replace(state.find(settingsEnd), settingsEnd.size(),
                  R"("padAfter":600,"remoteOn":true,"remotePort":)" + std::to_string(remotePort) + "}");
    writeFile(data / "data.json", state);

    ServerProcess srv(ServerProcess::Options{
        .dataDir = data.path(),
        .env = {{"KVL_CLOUD_URL", cloud.base()},
                {"KVL_CLOUD_KEY", "k"},
                {"KVL_IPV4_ECHO_URL", cloud.base() + "/"},
                {"KVL_RDAP_URL", cloud.base()},
                {"KVL_IPV6_DIAL", ""}}});
    ASSERT_TRUE(srv.waitReady()) << srv.child().err();
    const std::string cookie = "Cookie: kvl_session=" + login(srv.base(), "anna", "anna-pass-1");

    // The test goes out to the check service and back to the probe listener, so this call gets a
    // full minute.
    auto porttest = http(HttpCall{.method = "POST", .url = srv.base() + "/api/porttest", .headers = {cookie},
                                  .body = "", .timeoutMs = 60000});
    ASSERT_EQ(porttest.status, 200) << porttest.body;
    json::value pt = json::parse(porttest.body);
    EXPECT_EQ(pt.at("port"), remotePort);
    // Exactly one result is expected, for the one IPv4 address the echo service gives.
    ASSERT_EQ(pt.at("results").as_array().size(), 1u) << porttest.body;
    EXPECT_EQ(pt.at("results").at(0).at("host"), "127.0.0.1");
    EXPECT_EQ(pt.at("results").at(0).at("ok"), true) << porttest.body;

    auto reach = httpGet(srv.base() + "/api/reach", {cookie});
    EXPECT_EQ(json::parse(reach.body).at("reachable"), true) << reach.body;

    auto net = httpGet(srv.base() + "/api/netstatus", {cookie});
    ASSERT_EQ(net.status, 200) << net.body;
    json::value ns = json::parse(net.body);
    EXPECT_EQ(ns.at("net").at("publicV4"), "127.0.0.1");
    // Comparing the serialised array as a whole makes any extra endpoint fail too.
    EXPECT_EQ(json::serialize(ns.at("endpoints")), "[\"https://127.0.0.1:" + std::to_string(remotePort) + "\"]");

    // The loop reported the verified endpoint to the cloud; the secret stayed out of the log.
    json::value stateNow;
    // The report reaches the cloud after the route answers, so the fake's state is polled up to
    // 100 times at 100 ms, about 10 s.
    for (int i = 0; i < 100; ++i) {
        stateNow = json::parse(cloud.state());
        if (!stateNow.at("reports").as_array().empty()) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(stateNow.at("reports").as_array().empty()) << json::serialize(stateNow);
    const std::string data_json = readFile(data / "data.json");
    json::value stored = json::parse(data_json);
    // stateWithAdmin writes no server identity, so this is the secret the server holds after
    // ServerProcess seeded one.
    const std::string secret(stored.at("settings").at("serverSecret").as_string());
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(srv.child().err().find(secret), std::string::npos);
    EXPECT_EQ(readFile(data / "protokoll.jsonl").find(secret), std::string::npos);
}

}  // namespace
}  // namespace kvl::test
