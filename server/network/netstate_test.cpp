/*
 * Checks the pure rules of the network state with table rows, from carrier-NAT detection and
 * change detection to endpoint order, public IPv6 choice, the RDAP provider name and its cache
 * key, and hardware address text. A root-only fixture then builds a network namespace with real
 * addresses and reads the kernel's flags from a thread that joins it. That way kernelIPv6,
 * publicIPv6s and lanMAC run against live kernel state.
 */
#include "network/netstate.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace kvl::network {
namespace {

using namespace std::chrono_literals;

// The last rows pin the edges: an empty router address is never CGNAT, a non-private router
// address with no echo to compare is not CGNAT, and text that is no address counts as private.
TEST(NetState, CarrierNATFromRouterAndPublicAddress) {
    struct Row {
        const char* router;
        const char* pub;
        bool cgnat;
    };
    const Row rows[] = {
        {"203.0.113.5", "203.0.113.5", false},  // the router holds the public address
        {"100.72.1.9", "203.0.113.5", true},    // shared address space of the provider
        {"100.72.1.9", "", true},               // private even without an echo
        {"192.168.178.1", "", true},            // a second router in front
        {"198.51.100.7", "203.0.113.5", true},  // another outside address than the echo saw
        {"198.51.100.7", "", false},            // nothing to compare with
        {"", "203.0.113.5", false},             // no router address: never CGNAT
        {"kaputt", "203.0.113.5", true},        // not an address counts as private
    };
    for (const auto& r : rows) EXPECT_EQ(behindCarrierNAT(r.router, r.pub), r.cgnat) << r.router << " / " << r.pub;
}

// b differs only in fields that are not news. Each lambda below then alters one field that is, and
// swapping V6All shows the list is compared in order, not as a set.
TEST(NetState, ChangedOnlyByAddressesAndMapping) {
    NetState a;
    a.PublicV4 = "203.0.113.5";
    a.V6All = {"2001:db8::1", "2001:db8::2"};
    a.Mapped = true;
    NetState b = a;
    b.ISP = "Telekom";
    b.Router = "FRITZ!Box 7590";
    b.Checked = Time::now();
    b.UPnPError = "anders";
    EXPECT_FALSE(netChanged(a, b));
    for (auto change : std::vector<std::function<void(NetState&)>>{
             [](NetState& n) { n.PublicV4 = "203.0.113.6"; },
             [](NetState& n) { n.V6All = {"2001:db8::2", "2001:db8::1"}; },
             [](NetState& n) { n.V6All.pop_back(); },
             [](NetState& n) { n.Mapped = false; },
         }) {
        NetState c = a;
        change(c);
        EXPECT_TRUE(netChanged(a, c));
    }
}

// "(Port offen)" follows the IPv4 address when Mapped is set, and the IPv6 part shows V6, not
// V6All.
TEST(NetState, RemoteAccessLine) {
    NetState n;
    EXPECT_EQ(remoteAccessLine(n), "Fernzugriff: IPv4 – · IPv6 –");
    n.PublicV4 = "203.0.113.5";
    n.Mapped = true;
    n.V6 = "2001:db8::1";
    EXPECT_EQ(remoteAccessLine(n), "Fernzugriff: IPv4 203.0.113.5 (Port offen) · IPv6 2001:db8::1");
}

// Every row shares two IPv6 addresses and one IPv4 address on port 8443; only the mapping, carrier
// NAT and the verified set vary. Verified hosts move to the front while the others keep their
// order, as the last row shows with ::2 before ::1.
TEST(NetState, EndpointsListVerifiedHostsFirstAndIPv4OnlyWhenReachable) {
    struct Row {
        const char* what;
        bool mapped;
        bool cgnat;
        std::set<std::string> verified;
        std::vector<std::string> want;
    };
    const std::vector<Row> rows = {
        {"mapped, no test yet", true, false, {},
         {"https://[2001:db8::1]:8443", "https://[2001:db8::2]:8443", "https://203.0.113.5:8443"}},
        {"neither mapped nor verified", false, false, {}, {"https://[2001:db8::1]:8443", "https://[2001:db8::2]:8443"}},
        {"verified IPv4 first", false, false, {"203.0.113.5"},
         {"https://203.0.113.5:8443", "https://[2001:db8::1]:8443", "https://[2001:db8::2]:8443"}},
        {"behind carrier NAT even when mapped", true, true, {}, {"https://[2001:db8::1]:8443", "https://[2001:db8::2]:8443"}},
        {"second IPv6 verified", true, false, {"2001:db8::2"},
         {"https://[2001:db8::2]:8443", "https://[2001:db8::1]:8443", "https://203.0.113.5:8443"}},
    };
    for (const auto& r : rows) {
        NetState n;
        n.PublicV4 = "203.0.113.5";
        n.V6All = {"2001:db8::1", "2001:db8::2"};
        n.Mapped = r.mapped;
        n.CGNAT = r.cgnat;
        // The callback receives hosts without brackets, the form endpointHost gives.
        auto got = endpointsFor(n, 8443, [&](std::string_view h) { return r.verified.count(std::string(h)) > 0; });
        EXPECT_EQ(got, r.want) << r.what;
    }
    NetState none;
    EXPECT_TRUE(endpointsFor(none, 8443, [](std::string_view) { return true; }).empty());
    EXPECT_EQ(endpointHost("https://[2001:db8::1]:9443"), "2001:db8::1");
    EXPECT_EQ(endpointHost("https://203.0.113.5:8443"), "203.0.113.5");
}

// The temporary ::aaaa stays last though the interface list names it too. The deprecated ::7 and
// the unusable ::9, skipped in the flagged list, come back from the interface list as stable, in
// its order, beside 3ffe::1. The uppercase spelling collapses onto ::5, so duplicates are found in
// canonical form.
TEST(NetState, PublicIPv6StableFirstOnlyGlobalEachOnce) {
    std::vector<KernelV6> flagged = {
        {"2001:db8:1::aaaa", true, false, false},    // temporary
        {"2001:db8:1::5", false, false, false},      // stable (e.g. with mngtmpaddr)
        {"2001:db8:2::7", false, true, false},       // deprecated: skipped here
        {"2001:db8:3::9", false, false, true},       // duplicate detection failed
        {"fd00::2", false, false, false},            // unique local
        {"fe80::1", false, false, false},            // link-local
        {"::ffff:203.0.113.5", false, false, false}, // IPv4 as IPv6
        {"ff02::1", false, false, false},            // multicast
        {"2001:DB8:1:0::5", false, false, false},    // same address, other spelling
    };
    std::vector<std::string> all = {"2001:db8:1::5", "2001:db8:2::7", "2001:db8:1::aaaa", "::1", "3ffe::1", "2001:db8:3::9"};
    EXPECT_EQ(pickPublicIPv6(flagged, all),
              (std::vector<std::string>{"2001:db8:1::5", "2001:db8:2::7", "3ffe::1", "2001:db8:3::9", "2001:db8:1::aaaa"}));
    // Canonical form lowercases, drops leading zeros, compresses zero runs and strips the zone;
    // 4000::1 lies outside 2000::/3.
    EXPECT_EQ(publicV6Text("2001:0DB8:0000::0001"), "2001:db8::1");
    EXPECT_EQ(publicV6Text("2001:db8::1%eth0"), "2001:db8::1");
    EXPECT_FALSE(publicV6Text("203.0.113.5"));
    EXPECT_FALSE(publicV6Text("4000::1"));
}

// A provider word matches only with its trailing space, so the fifth row falls through to the
// first name member as written; spaces around the colon are allowed.
TEST(NetState, ProviderNameFromRDAP) {
    struct Row {
        const char* body;
        const char* name;
    };
    const Row rows[] = {
        {R"({"name":"DTAG-DIAL","remarks":[{"description":["Deutsche Telekom AG"]}]})", "Telekom"},
        {R"({"name":"VODAFONE-DE","entities":[]})", "Vodafone"},
        {R"({"name":"KABELDEUTSCHLAND-NET"})", "Vodafone"},
        {R"({"name":"O2 Germany"})", "o2"},  // "o2 " with its space
        {R"({"name":"O2-DSL"})", "O2-DSL"},  // no space after o2: the name as written
        {R"({"name":"DE-VERSATEL"})", "1&1"},
        {R"({"handle":"X", "name" : "Beispiel Netz GmbH", "name":"second"})", "Beispiel Netz GmbH"},
        {R"({"handle":"X"})", ""},
        {"<html>Fehler</html>", ""},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(ispFromRDAP(r.body), r.name) << r.body;
}

// Groups are counted as written, not expanded, so 2001:db8::1 keeps an empty third group and ends
// in a colon.
TEST(NetState, ProviderCacheKeyIsTheSlash48) {
    EXPECT_EQ(ispCacheKey("2001:db8:1:2::5"), "2001:db8:1");
    EXPECT_EQ(ispCacheKey("2001:db8:1:ffff::9"), "2001:db8:1");
    EXPECT_EQ(ispCacheKey("203.0.113.5"), "203.0.113.5");
    EXPECT_EQ(ispCacheKey("2001:db8::1"), "2001:db8:");  // the written groups, as they stand
}

// 0x6e has the locally administered bit (0x02 of the first octet) set; 0x3c does not.
TEST(NetState, HardwareAddressText) {
    const unsigned char global[6] = {0x3c, 0x22, 0xfb, 0x01, 0xa0, 0xff};
    const unsigned char local[6] = {0x6e, 0x22, 0xfb, 0x01, 0xa0, 0x0f};
    LanMAC g = macText(global, 6), l = macText(local, 6);
    EXPECT_EQ(g.mac, "3c:22:fb:01:a0:ff");
    EXPECT_FALSE(g.privateMac);
    EXPECT_EQ(l.mac, "6e:22:fb:01:a0:0f");
    EXPECT_TRUE(l.privateMac);
    EXPECT_EQ(macText(global, 8).mac, "");
    const unsigned char zero[6] = {};
    EXPECT_EQ(macText(zero, 6).mac, "");
    EXPECT_EQ(lanMAC("127.0.0.1").mac, "");  // loopback has no hardware address
}

// The kernel's own flags, read in a network namespace the test makes: a
// stable address with kernel-made temporary addresses beside it, a
// deprecated one, a unique-local one.
class KernelAddresses : public ::testing::Test {
protected:
    // Skips without root or when the namespace cannot be made. made_ is set only after creation,
    // so TearDown deletes only a namespace this run made, named by its pid.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        ns_ = "kvn" + std::to_string(getpid());
        if (!ip({"netns", "add", ns_})) GTEST_SKIP() << "cannot make a network namespace";
        made_ = true;
        ASSERT_TRUE(ip({"-n", ns_, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}));
        // Temporary addresses are on and duplicate detection is off, so the kernel makes temporary
        // addresses and none stays tentative when read.
        ASSERT_TRUE(sysctl("net.ipv6.conf.lan0.use_tempaddr=2"));
        ASSERT_TRUE(sysctl("net.ipv6.conf.lan0.accept_dad=0"));
        for (const char* dev : {"lo", "lan0", "lan1"}) ASSERT_TRUE(ip({"-n", ns_, "link", "set", dev, "up"}));
        // mngtmpaddr has the kernel derive temporary addresses from this prefix; preferred_lft 0
        // below deprecates 2001:db8:2::7 at once.
        ASSERT_TRUE(ip({"-n", ns_, "addr", "add", "2001:db8:1::5/64", "dev", "lan0", "mngtmpaddr", "valid_lft",
                        "86400", "preferred_lft", "14400"}));
        ASSERT_TRUE(ip({"-n", ns_, "addr", "add", "2001:db8:2::7/64", "dev", "lan0", "preferred_lft", "0"}));
        ASSERT_TRUE(ip({"-n", ns_, "addr", "add", "fd00::2/64", "dev", "lan0"}));
        ASSERT_TRUE(ip({"-n", ns_, "addr", "add", "192.168.66.20/24", "dev", "lan0"}));
    }
    void TearDown() override {
        if (made_) ip({"netns", "del", ns_});
    }

    // A timeout or nonzero exit records a non-fatal failure with the arguments and stderr, and
    // returns false.
    bool ip(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/sbin/ip");
        test::Child c(args);
        auto st = c.wait(10s);
        if (st.value_or(-1) != 0) ADD_FAILURE() << testing::PrintToString(args) << ": " << c.err();
        return st.value_or(-1) == 0;
    }
    bool sysctl(const std::string& setting) { return ip({"netns", "exec", ns_, "/usr/sbin/sysctl", "-q", "-w", setting}); }

    // setns moves only the calling thread, so fn runs on a fresh thread and the test thread keeps
    // its namespace. out stays empty when the namespace cannot be entered, and that turns into an
    // exception.
    template <class Fn>
    auto inside(Fn fn) -> decltype(fn()) {
        std::optional<decltype(fn())> out;
        std::thread t([&] {
            int fd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
            close(fd);
            out.emplace(fn());
        });
        t.join();
        if (!out) throw std::runtime_error("cannot enter the namespace");
        return std::move(*out);
    }

    std::string ns_;
    bool made_ = false;
};

// The deprecated address comes second because the interface list offers it again, and a
// kernel-made temporary address comes last. lanMAC finds lan0 by its IPv4 address and gives
// 17-character colon text.
TEST_F(KernelAddresses, StableBeforeTemporaryAndPrivateOnesLeftOut) {
    auto flagged = inside([] { return kernelIPv6(); });
    std::vector<std::string> temporary;
    bool sawDeprecated = false;
    for (const auto& k : flagged) {
        if (k.temporary) temporary.push_back(k.addr);
        if (k.addr == "2001:db8:2::7") sawDeprecated = k.deprecated;
    }
    EXPECT_TRUE(sawDeprecated);
    ASSERT_FALSE(temporary.empty()) << "the kernel made no temporary address";
    EXPECT_TRUE(temporary[0].starts_with("2001:db8:1:"));

    auto list = inside([] { return publicIPv6s(); });
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[0], "2001:db8:1::5");
    EXPECT_EQ(list[1], "2001:db8:2::7");  // deprecated, offered again by the interface list
    EXPECT_EQ(list.back(), temporary[0]);
    for (const auto& a : list) EXPECT_FALSE(a.starts_with("fd") || a.starts_with("fe80")) << a;

    auto mac = inside([] { return lanMAC("192.168.66.20"); });
    EXPECT_EQ(mac.mac.size(), 17u);
}

}  // namespace
}  // namespace kvl::network
