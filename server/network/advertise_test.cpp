#include "network/advertise.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "core/platform.h"
#include "core/tasks.h"
#include "testsupport.h"

namespace kvl::network {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

bool logged(std::string_view msg) {
    for (const auto& e : logEntries())
        if (e.Msg == msg) return true;
    return false;
}

// Stand-ins for the registration tools: each records its arguments and its
// process id under the name "<tool><first argument>" and then stays running.
const char* kRecorder = R"(#!/bin/sh
out="$KVL_ADV_OUT/${0##*/}$1"
printf '%s\n' "$@" > "$out.args"
echo $$ > "$out.pid"
exec /bin/sleep 600
)";

class AdvertiseTest : public ::testing::Test {
public:
    AdvertiseTest() {
        resetLogForTest();
        fs::create_directories(tmp / "bin");
        fs::create_directories(tmp / "out");
        savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (tmp / "bin").c_str(), 1);
        setenv("KVL_ADV_OUT", (tmp / "out").c_str(), 1);
        st = std::move(*Store::open(tmp / "data"));
        srv = std::make_unique<Server>(*st, 8790);
        st->Do([](Data& d) { d.Settings.ServerName = "Wohnzimmer"; });
    }
    ~AdvertiseTest() override { setenv("PATH", savedPath_.c_str(), 1); }

    void tool(const std::string& name, const std::string& script = kRecorder) {
        std::ofstream(tmp / "bin" / name) << script;
        fs::permissions(tmp / "bin" / name, fs::perms::owner_all);
    }
    std::unique_ptr<Advertiser> make() {
        return std::make_unique<Advertiser>(*st, *srv, AdvertiseOptions{.localIP = [this] { return ip(); }});
    }
    std::string ip() {
        std::lock_guard lock(ipMu);
        return ipNow;
    }
    void setIP(std::string v) {
        std::lock_guard lock(ipMu);
        ipNow = std::move(v);
    }
    // The arguments a tool was started with, one per line, or "" before.
    std::string args(const std::string& key) {
        for (int i = 0; i < 300; ++i) {
            std::ifstream f(tmp / "out" / (key + ".args"));
            std::stringstream s;
            s << f.rdbuf();
            if (!s.str().empty()) return s.str();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }
    pid_t pid(const std::string& key) {
        args(key);  // written before the pid
        for (int i = 0; i < 300; ++i) {
            std::ifstream f(tmp / "out" / (key + ".pid"));
            pid_t p = 0;
            if (f >> p) return p;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    void forget(const std::string& key) {
        fs::remove(tmp / "out" / (key + ".args"));
        fs::remove(tmp / "out" / (key + ".pid"));
    }
    static bool alive(pid_t p) { return p > 0 && ::kill(p, 0) == 0; }
    static bool gone(pid_t p) {
        for (int i = 0; i < 300 && alive(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !alive(p);
    }
    std::string id() { return srv->identity().first; }

    TempDir tmp;
    std::unique_ptr<Store> st;
    std::unique_ptr<Server> srv;
    std::mutex ipMu;
    std::string ipNow = "192.168.1.20";

private:
    std::string savedPath_;
};

TEST_F(AdvertiseTest, DnsSdGetsTheServiceAndTheWebRecordInThisOrder) {
    tool("dns-sd");
    tool("avahi-publish");  // dns-sd wins when both are there
    auto adv = make();
    adv->readvertise();
    EXPECT_EQ(args("dns-sd-R"), "-R\nWohnzimmer\n_kavolin._tcp\nlocal\n8790\nversion=0.5\naddr=192.168.1.20:8790\nid=" +
                                    id() + "\n");
    EXPECT_EQ(args("dns-sd-P"), "-P\nWohnzimmer Web\n_http._tcp\nlocal\n8790\nkavolin.local\n192.168.1.20\n");
    EXPECT_FALSE(fs::exists(tmp / "out" / "avahi-publish-s.args"));
    EXPECT_TRUE(logged("Im Heimnetz sichtbar als „Wohnzimmer“ · http://kavolin.local:8790"));
}

TEST_F(AdvertiseTest, AvahiPublishWhenThereIsNoDnsSd) {
    tool("avahi-publish");
    srv->port80 = true;
    st->Do([](Data& d) { d.Settings.ServerName.clear(); });
    auto adv = make();
    adv->readvertise();
    EXPECT_EQ(args("avahi-publish-s"), "-s\nKavolin Media Server\n_kavolin._tcp\n8790\nversion=0.5\n"
                                       "addr=192.168.1.20:8790\nid=" + id() + "\n");
    EXPECT_EQ(args("avahi-publish-a"), "-a\n-R\nkavolin.local\n192.168.1.20\n");
    EXPECT_TRUE(logged("Im Heimnetz sichtbar als „Kavolin Media Server“ · http://kavolin.local"));
}

TEST_F(AdvertiseTest, WithoutAToolOrWithABrokenOneTheServerWorksOn) {
    struct Case {
        const char* name;
        std::function<void(AdvertiseTest&)> setup;
        const char* line;
    };
    const Case cases[] = {
        {"no tool", [](AdvertiseTest&) {}, "Bonjour nicht verfügbar – Apps finden den Server nur über die IP-Adresse"},
        {"tool that cannot start", [](AdvertiseTest& t) { t.tool("dns-sd", "#!/nonexistent/interpreter\n"); },
         "Bonjour: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetLogForTest();
        c.setup(*this);
        auto adv = make();
        adv->readvertise();
        EXPECT_TRUE(logged(c.line));
        adv->stopAdvertise();
        adv->readvertise();  // again: no stale state from the failed start
        EXPECT_TRUE(logged(c.line));
    }
}

TEST_F(AdvertiseTest, ReadvertiseLeavesExactlyOnePairRunningAndStopEndsIt) {
    tool("dns-sd");
    auto adv = make();
    adv->stopAdvertise();  // nothing running: nothing happens
    adv->readvertise();
    const pid_t first = pid("dns-sd-R"), firstWeb = pid("dns-sd-P");
    ASSERT_TRUE(alive(first) && alive(firstWeb));
    forget("dns-sd-R");
    forget("dns-sd-P");
    adv->readvertise();
    const pid_t second = pid("dns-sd-R"), secondWeb = pid("dns-sd-P");
    EXPECT_TRUE(gone(first) && gone(firstWeb));
    EXPECT_TRUE(alive(second) && alive(secondWeb));
    adv->stopAdvertise();
    EXPECT_TRUE(gone(second) && gone(secondWeb));
}

TEST_F(AdvertiseTest, ConcurrentCallersNeverLeaveTwoAdvertisements) {
    tool("dns-sd");
    auto adv = make();
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            for (int j = 0; j < 3; ++j) adv->readvertise();
        });
    callers.clear();
    // Every child but the last pair has been ended and reaped: the children
    // of this process are exactly two sleeps.
    const pid_t last = pid("dns-sd-R");
    EXPECT_TRUE(alive(last));
    auto out = runCommand({"/usr/bin/pgrep", "-P", std::to_string(getpid()), "-x", "sleep"}, 5000);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(std::count(out->out.begin(), out->out.end(), '\n'), 2) << out->out;
    adv.reset();
    EXPECT_TRUE(gone(last));
}

TEST_F(AdvertiseTest, AChildEndsWhenItsLauncherEnds) {
    // The kernel's parent-death signal stands in for the server being killed.
    tool("dns-sd");
    auto launcher = std::make_unique<ChildLauncher>();
    auto started = launcher->start({"dns-sd", "-R", "x"});
    ASSERT_TRUE(started.has_value());
    const pid_t child = pid("dns-sd-R");
    ASSERT_TRUE(alive(child));
    launcher.reset();
    for (int i = 0; i < 300 && ::waitpid(*started, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(child));
}

TEST_F(AdvertiseTest, WatchFollowsTheAddressAndAdvertisesOnlyWhilePairingIsAllowed) {
    tool("dns-sd");
    Advertiser adv(*st, *srv, AdvertiseOptions{.localIP = [this] { return ip(); },
                                               .watchEvery = std::chrono::milliseconds(20)});
    std::atomic<bool> pairing{false};
    Tasks tasks;
    tasks.loop("watch", [&](std::stop_token stop) { adv.watchIP(stop, [&] { return pairing.load(); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    setIP("192.168.1.21");
    auto waitLogged = [](const std::string& line) {
        for (int i = 0; i < 300 && !logged(line); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return logged(line);
    };
    EXPECT_TRUE(waitLogged("Neue Adresse im Heimnetz (192.168.1.21) – kavolin.local zeigt jetzt dorthin"));
    EXPECT_FALSE(fs::exists(tmp / "out" / "dns-sd-R.args"));

    pairing = true;
    setIP("127.0.0.1");  // losing the network is a change too
    EXPECT_TRUE(waitLogged("Neue Adresse im Heimnetz (127.0.0.1) – kavolin.local zeigt jetzt dorthin"));
    EXPECT_NE(args("dns-sd-R").find("addr=127.0.0.1:8790\n"), std::string::npos);
    EXPECT_EQ(args("dns-sd-P"), "-P\nWohnzimmer Web\n_http._tcp\nlocal\n8790\nkavolin.local\n127.0.0.1\n");
    tasks.stopAll();
}

}  // namespace
}  // namespace kvl::network
