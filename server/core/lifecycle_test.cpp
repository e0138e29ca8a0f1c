/*
 * Tests for start-up pieces of the server: command-line parsing, choosing a local IPv4 address
 * from interface rows, the server's home address, remote port and identity, the base-36 stamp, and
 * the restart queue's timing. Most tests are table-driven or trace one value through a few state
 * changes, so each expected string or number below is the observable contract of the code under
 * test.
 */
#include "lifecycle.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "platform.h"
#include "restart.h"
#include "server.h"

namespace kvl {
namespace {

// One row of the parse table: `exit` is the expected status when parsing ends the program, -1 when
// a CommandLine must come back; `errHas` must appear in the output; `port` and `data` are checked
// only for parsed rows.
struct ParseCase {
    std::vector<std::string> args;
    int exit;  // -1 = parsed
    int port;
    std::string data;
    std::string errHas;
};

TEST(CommandLine, FormsAndErrors) {
    // The default data folder is computed the same way the parser uses it, so rows without a data
    // option compare against it.
    std::string def = defaultDataDir().string();
    std::vector<ParseCase> cases = {
        {{"kavolind"}, -1, 8790, def, ""},
        {{"kavolind", "-port", "9000"}, -1, 9000, def, ""},
        {{"kavolind", "--port=9001"}, -1, 9001, def, ""},
        {{"kavolind", "-port=0x10"}, -1, 16, def, ""},
        {{"kavolind", "--data", "/tmp/x", "-port", "1_000"}, -1, 1000, "/tmp/x", ""},
        {{"kavolind", "-data=/a=b"}, -1, 8790, "/a=b", ""},
        {{"kavolind", "rest", "-port", "1"}, -1, 8790, def, ""},  // options end at the first argument
        {{"kavolind", "--", "-port", "1"}, -1, 8790, def, ""},
        {{"kavolind", "-h"}, 0, 0, "", "Port der Weboberfläche (default 8790)"},
        {{"kavolind", "--help"}, 0, 0, "", "Datenordner (default \""},
        {{"kavolind", "-verbose"}, 2, 0, "", "flag provided but not defined: -verbose"},
        {{"kavolind", "-port"}, 2, 0, "", "flag needs an argument: -port"},
        {{"kavolind", "-port", "abc"}, 2, 0, "", "invalid value \"abc\" for flag -port"},
        {{"kavolind", "---port=1"}, 2, 0, "", "bad flag syntax: ---port=1"},
    };
    for (const auto& c : cases) {
        std::ostringstream err;
        auto r = parseCommandLine(c.args, err);
        // Labels a failing row by its last argument, e.g. "1_000" or "--help", since the rows
        // share one loop.
        SCOPED_TRACE(c.args.back());
        // Every exit row, whether 0 after help or 2 after a bad option, must also have printed the
        // usage header.
        if (c.exit >= 0) {
            ASSERT_TRUE(std::holds_alternative<int>(r));
            EXPECT_EQ(std::get<int>(r), c.exit);
            EXPECT_NE(err.str().find(c.errHas), std::string::npos) << err.str();
            EXPECT_NE(err.str().find("Usage of kavolind:"), std::string::npos);
        } else {
            ASSERT_TRUE(std::holds_alternative<CommandLine>(r)) << err.str();
            EXPECT_EQ(std::get<CommandLine>(r).port, c.port);
            EXPECT_EQ(std::get<CommandLine>(r).dataDir.string(), c.data);
        }
    }
}

TEST(LocalIP, FirstPrivateIPv4OfAnUpInterface) {
    std::vector<InterfaceAddr> addrs = {
        {"lo", "127.0.0.1", true, true, true},
        {"eth0", "203.0.113.5", true, true, false},
        {"eth0", "fd00::1", false, true, false},
        {"wlan0", "192.168.1.9", true, false, false},  // down
        {"eth1", "10.0.0.5", true, true, false},
        {"eth2", "172.16.0.2", true, true, false},
    };
    EXPECT_EQ(localIPFrom(addrs), "10.0.0.5");
    addrs.erase(addrs.begin() + 4);
    EXPECT_EQ(localIPFrom(addrs), "172.16.0.2");
    EXPECT_EQ(localIPFrom({{"eth0", "203.0.113.5", true, true, false}, {"eth0", "172.32.0.1", true, true, false}}),
              "127.0.0.1");
}

TEST(Server, HomeAddressAndRemotePort) {
    Store st("");
    Server srv(st);
    srv.port = 9000;
    EXPECT_EQ(srv.homeAddress(), "kavolin.local:9000");
    // With port80 set the port suffix is left off the home address.
    srv.port80 = true;
    EXPECT_EQ(srv.homeAddress(), "kavolin.local");
    EXPECT_EQ(srv.remotePort(), 8443);
    // A setting changed through Store::Do is seen by the server at once: 8443 applies only while
    // RemotePort is unset.
    st.Do([](Data& d) { d.Settings.RemotePort = 9443; });
    EXPECT_EQ(srv.remotePort(), 9443);
}

TEST(Server, IdentityIsMadeOnceFromTheRandomSource) {
    Store st("");
    Server srv(st);
    auto [id, secret] = srv.identity();
    // The id is 24 lower-case hex characters; for the secret only its length of 64 is checked.
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A second call answers the same pair, so the identity is made once and then kept.
    EXPECT_EQ(srv.identity(), std::make_pair(id, secret));
}

TEST(Server, Base36StartStamp) {
    EXPECT_EQ(base36(0), "0");
    EXPECT_EQ(base36(35), "z");
    // 36 carries into a second digit, as 10 does in decimal.
    EXPECT_EQ(base36(36), "10");
    EXPECT_EQ(base36(1700000000), "s44we8");
}

TEST(RestartQueue, LaterRequestsAreAbsorbed) {
    RestartQueue q;
    const auto t0 = std::chrono::steady_clock::now();
    // The shorter second request does not bring the restart forward: wait still takes at least the
    // first 50 ms.
    q.requestAfter(std::chrono::milliseconds(50));
    q.requestAfter(std::chrono::milliseconds(10));
    EXPECT_FALSE(q.pending());
    std::stop_source never;
    // A token from a source that is never stopped, so only the request's delay can end the wait.
    EXPECT_TRUE(q.wait(never.get_token()));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    EXPECT_TRUE(q.pending());
}

TEST(RestartQueue, StopBeforeTheRequestIsDue) {
    RestartQueue q;
    // A delay of an hour makes sure that only the stop, after 20 ms, can end the wait; it answers
    // false and leaves nothing pending.
    q.requestAfter(std::chrono::hours(1));
    std::stop_source stop;
    std::thread signal([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    EXPECT_FALSE(q.wait(stop.get_token()));
    signal.join();
    EXPECT_FALSE(q.pending());
}

}  // namespace
}  // namespace kvl
