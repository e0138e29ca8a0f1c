// The UPnP client against a real router daemon: Debian's miniupnpd in network
// namespaces the test makes. "<tag>l" is the LAN side, where the client runs
// on a thread of this test; "<tag>g" is the router, with a veth pair to the LAN
// and a WAN veth pair of its own. Nothing leaves the namespaces.

#include "network/upnp.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace kvl::upnp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRouterLan = "192.168.77.1";
constexpr const char* kClientLan = "192.168.77.20";
// miniupnpd refuses every reserved range as its external address, the
// documentation ranges included ("Port forwarding is impossible"), so the
// mapping path needs an address that looks public. It only ever exists on a
// veth inside the router namespace, which has no link out.
constexpr const char* kPublicLookingWan = "192.0.3.5";
// miniupnpd refuses a WAN address in this range, so the second test expects an empty external
// address and a refused mapping.
constexpr const char* kDocumentationWan = "203.0.113.5";

// Tries four fixed directories in this order and answers the first path that is executable for the
// real user. It answers an empty string when none is, which SetUp treats as "not installed".
std::string findTool(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        fs::path p = fs::path(dir) / name;
        if (access(p.c_str(), X_OK) == 0) return p.string();
    }
    return {};
}

// status stays -1 when the child gave no exit status within run's wait (value_or), so ok() means
// exit status zero only. output holds stdout followed by stderr, for failure messages.
struct Ran {
    int status = -1;
    std::string output;
    bool ok() const { return status == 0; }
};

// Each command gets at most 20 s. The status is empty when the child has not ended by then, and it
// comes back as -1.
Ran run(const std::vector<std::string>& argv) {
    kvl::test::Child child(argv);
    auto status = child.wait(20s);
    return {status.value_or(-1), child.out() + child.err()};
}

// Each test gets two fresh namespaces named from one tag. SetUp wires them and skips when the
// machine cannot do it. startRouter then adds the WAN address, the nftables chains and the daemon.
// TearDown releases the daemon before deleting every namespace it recorded.
class RouterNet : public ::testing::Test {
protected:
    void SetUp() override {
        // Creating namespaces and entering them with setns need root. Without it the test is
        // skipped, not failed.
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        for (const char* tool : {"ip", "nft", "miniupnpd", "upnpc"}) {
            if (findTool(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
        }
        ip_ = findTool("ip");
        // The process id plus a per-process counter keeps names apart both between fixtures and
        // between test processes running at once. For example, pid 4711 and the third fixture give
        // "kvu4711x2l" and "kvu4711x2g".
        static std::atomic<int> serial = 0;
        const std::string tag = "kvu" + std::to_string(getpid()) + "x" + std::to_string(serial++);
        lan_ = tag + "l";
        gw_ = tag + "g";
        // Only the first namespace decides whether the machine allows namespaces at all, so only
        // its failure skips. Each name is recorded right after it exists, so TearDown deletes
        // exactly the namespaces made, even when a later ASSERT ends SetUp early.
        Ran made = run({ip_, "netns", "add", lan_});
        if (!made.ok()) GTEST_SKIP() << "cannot make a network namespace: " << made.output;
        namespaces_.push_back(lan_);
        ASSERT_TRUE(ipOk({"netns", "add", gw_}));
        namespaces_.push_back(gw_);

        // The peer eth0 is created directly in the LAN namespace. Both ends of the WAN pair, wan0
        // and wan1, stay inside the router namespace, so the WAN side has no link anywhere else.
        ASSERT_TRUE(ipOk({"-n", gw_, "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", lan_}));
        ASSERT_TRUE(ipOk({"-n", gw_, "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"}));
        ASSERT_TRUE(ipOk({"-n", gw_, "addr", "add", std::string(kRouterLan) + "/24", "dev", "lan0"}));
        ASSERT_TRUE(ipOk({"-n", lan_, "addr", "add", std::string(kClientLan) + "/24", "dev", "eth0"}));
        for (const char* dev : {"lo", "lan0", "wan0", "wan1"}) ASSERT_TRUE(ipOk({"-n", gw_, "link", "set", dev, "up"}));
        for (const char* dev : {"lo", "eth0"}) ASSERT_TRUE(ipOk({"-n", lan_, "link", "set", dev, "up"}));
        ASSERT_TRUE(ipOk({"-n", lan_, "route", "add", "default", "via", kRouterLan}));
        ASSERT_TRUE(ipOk({"-n", lan_, "route", "add", "224.0.0.0/4", "dev", "eth0"}));
        ASSERT_TRUE(ipOk({"-n", gw_, "route", "add", "224.0.0.0/4", "dev", "lan0"}));
    }

    void TearDown() override {
        // The daemon's Child is released first, while its namespace still exists. The results of
        // the deletions are ignored.
        router_.reset();
        for (const auto& ns : namespaces_) run({ip_, "netns", "del", ns});
    }

    // Takes its arguments by value, because the ip binary is put in front. A failure is recorded
    // without stopping, together with the arguments and output, and the caller's ASSERT_TRUE ends
    // the step.
    bool ipOk(std::vector<std::string> args) {
        args.insert(args.begin(), ip_);
        Ran r = run(args);
        if (!r.ok()) ADD_FAILURE() << "ip " << ::testing::PrintToString(args) << ": " << r.output;
        return r.ok();
    }

    // Starts miniupnpd with `wan` on its WAN side; answers the URL of its
    // description, empty when it did not come up.
    std::string startRouter(const std::string& wan) {
        // Each failure below records a failure and answers an empty string. The callers assert
        // that the URL is non-empty before any client call.
        if (!ipOk({"-n", gw_, "addr", "add", wan + "/24", "dev", "wan0"})) return {};
        // The chains the nftables flavour of miniupnpd fills.
        kvl::test::writeFile(dir_ / "rules.nft", R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)");
        // ip netns exec makes the table land in the router namespace. The chains must already
        // exist under the names the configuration's upnp_*_chain lines give, since the daemon
        // fills them.
        Ran rules = run({ip_, "netns", "exec", gw_, findTool("nft"), "-f", (dir_ / "rules.nft").string()});
        if (!rules.ok()) {
            ADD_FAILURE() << "nft: " << rules.output;
            return {};
        }
        // http_port=0 leaves the port to the daemon, and it is read back from its stderr below.
        // The allow line admits ports 1024-65535 from the LAN subnet, and the deny line refuses
        // everything else. lease_file points at leaseFile(), which the first test reads.
        kvl::test::writeFile(dir_ / "miniupnpd.conf", "ext_ifname=wan0\n"
                                                      "listening_ip=lan0\n"
                                                      "http_port=0\n"
                                                      "enable_natpmp=no\n"
                                                      "enable_upnp=yes\n"
                                                      "secure_mode=no\n"
                                                      "system_uptime=yes\n"
                                                      "lease_file=" + leaseFile().string() + "\n"
                                                      "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                                      "friendly_name=Kavolin Testrouter\n"
                                                      "model_name=KVL Gateway 1\n"
                                                      "upnp_table_name=filter\n"
                                                      "upnp_nat_table_name=filter\n"
                                                      "upnp_forward_chain=miniupnpd\n"
                                                      "upnp_nat_chain=prerouting_miniupnpd\n"
                                                      "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                                                      "allow 1024-65535 192.168.77.0/24 1024-65535\n"
                                                      "deny 0-65535 0.0.0.0/0 0-65535\n");
        // The daemon is started through ip netns exec in the router namespace with the
        // configuration just written. Its stderr is kept by the Child for the wait below.
        router_ = std::make_unique<kvl::test::Child>(std::vector<std::string>{
            ip_, "netns", "exec", gw_, findTool("miniupnpd"), "-f", (dir_ / "miniupnpd.conf").string(), "-d", "-P",
            (dir_ / "miniupnpd.pid").string()});
        const std::string listening = "HTTP listening on port ";
        if (!router_->waitForStderr(listening, 10s)) {
            ADD_FAILURE() << "miniupnpd did not start: " << router_->err();
            return {};
        }
        std::string log = router_->err();
        int port = std::atoi(log.c_str() + log.find(listening) + listening.size());
        return "http://" + std::string(kRouterLan) + ":" + std::to_string(port) + "/rootDesc.xml";
    }

    fs::path leaseFile() const { return dir_ / "leases"; }

    // Runs `fn` on a thread inside the LAN namespace.
    template <class Fn>
    auto inLan(Fn fn) -> decltype(fn()) {
        std::optional<decltype(fn())> out;
        std::string error;
        std::thread t([&] {
            int fd = open(("/run/netns/" + lan_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
                error = std::strerror(errno);
                if (fd >= 0) close(fd);
                return;
            }
            close(fd);
            out.emplace(fn());
        });
        t.join();
        if (!out) throw std::runtime_error("cannot enter the LAN namespace: " + error);
        return std::move(*out);
    }

    // For external tools: ip netns exec runs the whole command with the LAN namespace's network.
    Ran inLanRun(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {ip_, "netns", "exec", lan_});
        return run(argv);
    }

    std::string ip_;
    std::string lan_;
    std::string gw_;
    std::vector<std::string> namespaces_;
    kvl::test::TempDir tmp_;
    // This relies on declaration order: tmp_ is declared before dir_, so it is constructed first
    // and its path exists.
    fs::path dir_ = tmp_.path();
    std::unique_ptr<kvl::test::Child> router_;
};

TEST_F(RouterNet, FindsTheRouterReadsItsAddressAndMapsThePort) {
    const std::string desc = startRouter(kPublicLookingWan);
    ASSERT_FALSE(desc.empty());
    struct Seen {
        std::expected<Gateway, std::string> gw;
        std::string external;
        std::expected<void, std::string> mapped, renewed, portInUse, refused;
    };
    Seen seen = inLan([] {
        // Only gw is initialised. When discovery fails, the early return leaves the other members
        // value-initialised, and the ASSERT on gw reports the error.
        Seen s{findGateway()};
        if (!s.gw) return s;
        s.external = s.gw->externalIP();
        s.mapped = s.gw->addMapping(8443, kClientLan);
        s.renewed = s.gw->addMapping(8443, kClientLan);
        s.portInUse = s.gw->addMapping(8443, "192.168.77.30");
        s.refused = s.gw->addMapping(80, kClientLan);
        return s;
    });
    ASSERT_TRUE(seen.gw) << seen.gw.error();
    EXPECT_EQ(seen.gw->control, desc.substr(0, desc.rfind('/')) + "/ctl/IPConn");
    EXPECT_EQ(seen.gw->service, "urn:schemas-upnp-org:service:WANIPConnection:2");
    EXPECT_EQ(seen.gw->name, "Debian KVL Gateway 1");
    EXPECT_EQ(seen.external, kPublicLookingWan);
    EXPECT_TRUE(seen.mapped) << seen.mapped.error();
    EXPECT_TRUE(seen.renewed) << seen.renewed.error();
    ASSERT_FALSE(seen.portInUse);
    EXPECT_EQ(seen.portInUse.error(), "Router: ConflictInMappingEntry");
    ASSERT_FALSE(seen.refused);
    // The deny line refuses port 80. Only the "Router: " prefix is checked, so the daemon's exact
    // wording is not pinned.
    EXPECT_TRUE(seen.refused.error().starts_with("Router: ")) << seen.refused.error();

    // The router's own records: its lease file and its answer to upnpc.
    std::string leases = kvl::test::readFile(leaseFile());
    // The lease file is matched by substrings: protocol, external port, client and internal port,
    // and the mapping description at its end.
    EXPECT_NE(leases.find("TCP:8443:192.168.77.20:8443:"), std::string::npos) << leases;
    EXPECT_NE(leases.find(":Kavolin Media Server"), std::string::npos) << leases;
    // upnpc reads the mappings from the daemon through the same description URL. It runs from the
    // LAN namespace, which is the only one with a route to the router.
    Ran list = inLanRun({findTool("upnpc"), "-u", desc, "-l"});
    EXPECT_NE(list.output.find("8443->192.168.77.20:8443"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("'Kavolin Media Server'"), std::string::npos) << list.output;
}

TEST_F(RouterNet, RouterWithoutPublicAddressAnswersNoneAndRefusesTheMapping) {
    ASSERT_FALSE(startRouter(kDocumentationWan).empty());
    struct Seen {
        std::expected<Gateway, std::string> gw;
        std::string external;
        std::expected<void, std::string> mapped;
    };
    Seen seen = inLan([] {
        Seen s{findGateway()};
        if (!s.gw) return s;
        s.external = s.gw->externalIP();
        s.mapped = s.gw->addMapping(8443, kClientLan);
        return s;
    });
    ASSERT_TRUE(seen.gw) << seen.gw.error();
    EXPECT_EQ(seen.external, "");
    ASSERT_FALSE(seen.mapped);
    EXPECT_EQ(seen.mapped.error(), "Router: ActionFailed");
}

// No router is started, so nothing answers and the search runs through its full window. With the
// constants, the time lies between 3 × 150 + 4000 = 4450 ms and 5950 ms.
TEST_F(RouterNet, WithoutRouterTheSearchEndsWithItsWindow) {
    auto start = Clock::now();
    auto gw = inLan([] { return findGateway(); });
    auto took = Clock::now() - start;
    ASSERT_FALSE(gw);
    EXPECT_EQ(gw.error(), kNoGateway);
    EXPECT_GE(took, kSearchRounds * kSearchPause + kAnswerWindow);
    EXPECT_LT(took, kSearchRounds * kSearchPause + kAnswerWindow + 1500ms);
}

}  // namespace
}  // namespace kvl::upnp
