// The real kavolind as a child process: ready line, options, signals, restart.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "testsupport.h"

namespace kvl::test {
namespace {

using namespace std::chrono_literals;

// Holds port 80 for the life of the object when this process may bind it.
// A server of another test (the browser tests run beside these) may hold it
// for a while; then the holder waits for it, since that server could let go
// just before the one under test starts.
struct Port80Holder {
    // Stays -1 while the port is not held.
    int fd = -1;
    // Retries every 50 ms as long as bind fails with EADDRINUSE and patience remains. Any other
    // error, such as having no right to bind port 80, stops at once and leaves fd at -1. With 0 ms
    // there is exactly one attempt.
    explicit Port80Holder(std::chrono::milliseconds patience = 30s) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (!tryBind() && errno == EADDRINUSE && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
        }
    }
    // Releases port 80 when the holder goes out of scope.
    ~Port80Holder() {
        if (fd >= 0) close(fd);
    }

private:
    bool tryBind() {
        fd = socket(AF_INET6, SOCK_STREAM, 0);
        int one = 1;
        // SO_REUSEADDR lets the bind succeed while an earlier socket on port 80 is still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(80);
        a.sin6_addr = in6addr_any;
        // listen is called too, so the port is really taken for other servers and not merely
        // bound.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0) return true;
        // close may change errno. Saving and restoring it keeps the bind or listen error for the
        // constructor's EADDRINUSE check.
        const int err = errno;
        close(fd);
        fd = -1;
        errno = err;
        return false;
    }
};

// Makes one attempt with no waiting. The socket closes when h goes out of scope, so the port is
// free again on return.
bool port80Free() {
    Port80Holder h(0ms);
    return h.fd >= 0;
}

TEST(Process, ReadyLineWithoutPort80CarriesThePort) {
    // With port 80 held here, or not bindable at all, the server has to fall back to its own port.
    Port80Holder hold;  // taken by us (or not bindable at all)
    ServerProcess srv;
    auto line = srv.child().waitForLine("KVL_READY", 20s);
    ASSERT_TRUE(line) << srv.child().err();
    EXPECT_EQ(*line, "KVL_READY http://kavolin.local:" + std::to_string(srv.port()));
    EXPECT_TRUE(srv.waitReady());
    // The startup log on stderr names the version and the data folder in use.
    EXPECT_NE(srv.child().err().find("Server gestartet · Version 0.5 · Daten: " + srv.dataDir().string()),
              std::string::npos);
}

TEST(Process, ReadyLineWithPort80) {
    if (!port80Free()) GTEST_SKIP() << "port 80 cannot be bound here";
    ServerProcess srv;
    auto line = srv.child().waitForLine("KVL_READY", 20s);
    ASSERT_TRUE(line) << srv.child().err();
    // Another server started beside this test may have taken the port first.
    if (*line != "KVL_READY http://kavolin.local" && !port80Free()) GTEST_SKIP() << "port 80 was taken meanwhile";
    EXPECT_EQ(*line, "KVL_READY http://kavolin.local");
    srv.child().signal(SIGTERM);
    EXPECT_EQ(srv.child().wait(10s), 0);
}

TEST(Process, HelpAndUnknownOption) {
    // -h ends with status 0 and writes its usage text to stderr only.
    Child help({builtProgram("server/kavolind").string(), "-h"});
    EXPECT_EQ(help.wait(10s), 0);
    EXPECT_NE(help.err().find("Port der Weboberfläche (default 8790)"), std::string::npos);
    EXPECT_EQ(help.out(), "");

    // An unknown flag ends with status 2. The message names the flag, and the usage text that
    // follows mentions the data folder.
    Child bad({builtProgram("server/kavolind").string(), "--bogus"});
    EXPECT_EQ(bad.wait(10s), 2);
    EXPECT_NE(bad.err().find("flag provided but not defined: -bogus"), std::string::npos);
    EXPECT_NE(bad.err().find("Datenordner"), std::string::npos);
}

TEST(Process, EmptyKvlDataMeansTheDefaultFolder) {
    TempDir home;
    Port80Holder hold;
    int port = freePort();
    // KVL_DATA and XDG_DATA_HOME are set empty, so the data folder must come from HOME.
    // ASAN_OPTIONS switches off LeakSanitizer's leak check for this child.
    Child c({builtProgram("server/kavolind").string(), "-port", std::to_string(port)},
            {{"KVL_DATA", ""}, {"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_TRUE(c.waitForLine("KVL_READY", 20s)) << c.err();
    auto dir = home.path() / ".local/share/Kavolin Media Server";
    EXPECT_TRUE(std::filesystem::exists(dir / "protokoll.jsonl"));
    // The default recordings folder is written into data.json, not only computed at startup.
    auto data = readFile(dir / "data.json");  // the default recordings folder was stored
    EXPECT_NE(data.find((home.path() / "Videos/Kavolin Aufnahmen").string()), std::string::npos) << data;
}

TEST(Process, SigtermEndsWithStatusZero) {
    Port80Holder hold;
    ServerProcess srv;
    ASSERT_TRUE(srv.waitReady()) << srv.child().err();
    srv.child().signal(SIGTERM);
    EXPECT_EQ(srv.child().wait(10s), 0);
    EXPECT_NE(srv.child().err().find("Server beendet"), std::string::npos);
}

TEST(Process, WhatRequestsMarkedSurvivesAnOrderlyStop) {
    Port80Holder hold;
    TempDir data;
    // 64 'a' characters, the token of device d1 in the state written below.
    const std::string token(64, 'a');
    writeFile(data / "data.json",
              R"({"settings":{"setupDone":true},"devices":[{"id":"d1","name":"TV","token":")" + token + R"("}]})");
    ServerProcess srv({data.path(), {}, {}});
    ASSERT_TRUE(srv.waitReady()) << srv.child().err();
    // A device request with a device-name header. Afterwards lastSeen, lastIp, the device name and
    // a "seen" entry must be in data.json once the server has stopped in an orderly way.
    auto me = httpGet(srv.base() + "/api/me", {"Authorization: Bearer " + token, "X-KVL-Device: Wohnzimmer"});
    ASSERT_EQ(me.status, 200) << me.body;
    srv.child().signal(SIGTERM);
    ASSERT_EQ(srv.child().wait(10s), 0);
    auto dev = boost::json::parse(readFile(data / "data.json")).at("devices").at(0).as_object();
    // The zero time value is what a device that was never seen holds.
    EXPECT_NE(dev.at("lastSeen").as_string(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(dev.at("lastIp").as_string(), "127.0.0.1");
    EXPECT_EQ(dev.at("name").as_string(), "Wohnzimmer");
    EXPECT_TRUE(dev.at("seen").as_object().contains("Wohnzimmer"));
}

TEST(Process, UnusableDataFolderFailsTheStart) {
    TempDir t;
    // Because "file" is a regular file, the data folder below it cannot be created.
    writeFile(t / "file", "x");  // a file where the data folder should be
    Port80Holder hold;
    ServerProcess srv({t / "file" / "data", {}, {}});
    // The start fails with status 1 and an error on stderr, and no ready line is printed to
    // stdout.
    EXPECT_EQ(srv.child().wait(10s), 1);
    EXPECT_NE(srv.child().err().find("Datenordner: "), std::string::npos) << srv.child().err();
    EXPECT_EQ(srv.child().out(), "");
}

TEST(Process, WebPortTakenEndsWithStatusOneAfterTheReadyLine) {
    Port80Holder hold;
    // Binds port 0 on all addresses so the kernel picks a free port. After listen, getsockname
    // reads back the port, which is then held busy while the server is started on it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = 0;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    TempDir t;
    Child c({builtProgram("server/kavolind").string(), "-port", std::to_string(port), "-data", (t / "d").string()},
            {{"ASAN_OPTIONS", "detect_leaks=0"}});
    // The ready line comes first, and binding the web port fails afterwards, ending with status 1.
    EXPECT_EQ(c.wait(15s), 1);
    EXPECT_NE(c.out().find("KVL_READY"), std::string::npos);
    EXPECT_NE(c.err().find("Port " + std::to_string(port) + ": "), std::string::npos) << c.err();
    close(fd);
}

// A stand-in dns-sd that records its process id and stays running.
std::filesystem::path fakeDnsSd(const TempDir& t) {
    auto bin = t / "bin";
    std::filesystem::create_directories(bin);
    // The script writes its own shell PID ($$) to a file named "pid" followed by its first
    // argument. A call with -R, for example, writes t/pid-R. exec keeps that PID for the sleep
    // that follows.
    writeFile(bin / "dns-sd", "#!/bin/sh\necho $$ > \"" + (t / "pid").string() + "$1\"\nexec /bin/sleep 600\n");
    // owner_all makes the script executable.
    std::filesystem::permissions(bin / "dns-sd", std::filesystem::perms::owner_all);
    return bin;
}

// Polls the file up to 500 times every 20 ms, about ten seconds. Returns 0 if no number could ever
// be read.
pid_t waitPid(const std::filesystem::path& file) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream f(file);
        pid_t p = 0;
        if (f >> p) return p;
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

// Gone, or a zombie waiting for whoever adopted it.
bool ended(pid_t p) {
    // The first three fields of /proc/<pid>/stat are the PID, the command in parentheses and the
    // state letter. A missing file means the process is gone, and state Z means a zombie. Both
    // count as ended.
    std::ifstream f("/proc/" + std::to_string(p) + "/stat");
    std::string pid, comm, state;
    return !(f >> pid >> comm >> state) || state == "Z";
}

bool endsSoon(pid_t p) {
    // Waits up to 250 × 20 ms, five seconds.
    for (int i = 0; i < 250 && !ended(p); ++i) std::this_thread::sleep_for(20ms);
    return ended(p);
}

TEST(Process, TheAdvertisementEndsWithTheServerHoweverItEnds) {
    // SIGKILL cannot be caught, so the server gets no chance to stop its children. Yet both
    // scripts must still end.
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        Port80Holder hold;
        TempDir t;
        const auto bin = fakeDnsSd(t);
        writeFile(t / "data" / "data.json", R"({"settings":{"setupDone":true,"serverName":"Keller"}})");
        // The directory with the script comes first in PATH, so the server starts it as dns-sd.
        ServerProcess srv({t / "data", {}, {{"PATH", bin.string() + ":/usr/bin:/bin"}}});
        ASSERT_TRUE(srv.waitReady()) << srv.child().err();
        // The two calls are told apart by their first argument, -R or -P, and each writes its own
        // PID file.
        const pid_t service = waitPid(t / "pid-R"), web = waitPid(t / "pid-P");
        ASSERT_GT(service, 0) << srv.child().err();
        ASSERT_GT(web, 0);
        EXPECT_NE(srv.child().err().find("Im Heimnetz sichtbar als „Keller“"), std::string::npos);
        srv.child().signal(sig);
        // The exit status is not checked, because after SIGKILL it cannot be zero.
        srv.child().wait(10s);
        EXPECT_TRUE(endsSoon(service));
        EXPECT_TRUE(endsSoon(web));
    }
}

}  // namespace
}  // namespace kvl::test
