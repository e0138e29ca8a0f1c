// Durability on the real binary: killed with SIGKILL at random moments while
// several clients change the state, kavolind leaves a complete data.json that
// holds every change it answered 200; a full disk while saving keeps the
// previous file, and the next save after space returns lands.
//
// KVL_CRASH_ROUNDS sets the number of kill rounds (10 by default; 100 for the
// long run).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/big_state.h"
#include "testsupport.h"

namespace kvl::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

// The outside services the network loop would ask, switched off.
const std::map<std::string, std::string> kOffline = {
    {"KVL_RDAP_URL", ""}, {"KVL_IPV4_ECHO_URL", ""}, {"KVL_IPV6_DIAL", ""}, {"KVL_CLOUD_URL", ""}};

int roundsFromEnv() {
    const char* v = std::getenv("KVL_CRASH_ROUNDS");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 10;
}

// What the server answered 200 for, per kind of change. Each client owns its
// keys, so the newest acknowledged value of each is known.
struct Acknowledged {
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, double> progress;  // (viewer, recording) → newest pos
    std::set<std::string> plans;                                      // recording ids
    std::set<std::string> users;                                      // names
    int64_t padBefore = -1;                                           // newest value

    size_t count() {
        std::lock_guard lk(mu);
        return progress.size() + plans.size() + users.size() + (padBefore >= 0);
    }
};

// One state of 10,000 recordings, an administrator whose session the clients
// use, and paired profiles whose tokens they use.
struct CrashProcess : ::testing::Test {
    TempDir t;
    fs::path data = t / "data";
    std::string adminCookie, userId, deviceId, deviceToken;
    std::vector<std::string> recordingIds;

    void SetUp() override {
        Data d = bench::bigState();
        d.Users[0].Admin = true;
        // Nothing leaves the machine: the provider is a closed local port.
        d.Settings.Provider = {"http://127.0.0.1:9", "anna", "kvl-crash-provider-pw", 2};
        for (auto& dev : d.Devices) dev.Provider = d.Settings.Provider;
        userId = d.Users[0].ID;
        adminCookie = "Cookie: kvl_session=" + d.Sessions[0].Token;
        deviceId = d.Devices[0].ID;
        deviceToken = d.Devices[0].Token;
        for (int i = 0; i < 200; ++i) recordingIds.push_back(d.Recordings[size_t(5000 + i)].ID);
        fs::create_directories(data);
        Store st(data / "data.json", std::move(d));
        st.Do([](Data&) {});
        ASSERT_TRUE(fs::exists(data / "data.json"));
    }

    std::string base;

    bool ok(const std::string& method, const std::string& path, const std::string& body,
            std::vector<std::string> headers, std::string* answer = nullptr) {
        headers.push_back("Content-Type: application/json");
        auto r = http(HttpCall{.method = method, .url = base + path, .headers = headers, .body = body, .timeoutMs = 30000});
        if (answer) *answer = r.body;
        return r.status == 200;
    }

    // The clients, each until `stop`: watch positions from a profile and from
    // the administrator, plans, the paddings, and new users.
    std::vector<std::jthread> drive(Acknowledged& ack, std::atomic<bool>& stop, int round) {
        std::vector<std::jthread> clients;
        auto progress = [&, round](std::string viewer, std::vector<std::string> auth, size_t first) {
            for (int n = 1; !stop; ++n) {
                const std::string& rec = recordingIds[first + size_t(n) % 100];
                double pos = round * 100000.0 + n;
                if (ok("PUT", "/api/progress/" + rec, fmt::format(R"({{"pos":{}}})", pos), auth)) {
                    std::lock_guard lk(ack.mu);
                    ack.progress[{viewer, rec}] = pos;
                }
            }
        };
        clients.emplace_back(progress, "p:" + deviceId, std::vector<std::string>{"Authorization: Bearer " + deviceToken},
                             0);
        clients.emplace_back(progress, "u:" + userId, std::vector<std::string>{adminCookie}, 100);
        clients.emplace_back([&, round] {
            for (int n = 1; !stop; ++n) {
                std::string body = fmt::format(
                    R"({{"title":"Absturz {}-{}","channelId":"{}","channelName":"Kanal {}",)"
                    R"("start":"2099-{:02}-{:02}T20:00:00Z","end":"2099-{:02}-{:02}T21:00:00Z"}})",
                    round, n, n % 50, n % 50, 1 + round % 12, 1 + n % 28, 1 + round % 12, 1 + n % 28);
                std::string answer;
                if (!ok("POST", "/api/recordings", body, {adminCookie}, &answer)) continue;
                std::string id(json::parse(answer).at("id").as_string());
                std::lock_guard lk(ack.mu);
                ack.plans.insert(id);
            }
        });
        clients.emplace_back([&, round] {
            for (int64_t n = round * 1000 + 1; !stop; ++n) {
                if (ok("PUT", "/api/settings", fmt::format(R"({{"language":"de","padBefore":{},"padAfter":600}})", n),
                       {adminCookie})) {
                    std::lock_guard lk(ack.mu);
                    ack.padBefore = n;
                }
            }
        });
        clients.emplace_back([&, round] {
            for (int n = 1; !stop; ++n) {
                std::string name = fmt::format("absturz-{}-{}", round, n);
                if (ok("POST", "/api/users", fmt::format(R"({{"username":"{}","password":"passwort-{}"}})", name, n),
                       {adminCookie})) {
                    std::lock_guard lk(ack.mu);
                    ack.users.insert(name);
                }
            }
        });
        return clients;
    }

    // data.json as one complete document holding every acknowledged change.
    void expectDurable(Acknowledged& ack, int round) {
        const std::string text = readFile(data / "data.json");
        boost::system::error_code ec;
        json::value v = json::parse(text, ec);
        ASSERT_FALSE(ec) << "round " << round << ": data.json is no complete document (" << text.size() << " bytes)";
        const json::object& st = v.as_object();
        ASSERT_GE(st.at("recordings").as_array().size(), 10000u) << "round " << round;

        std::set<std::string> ids, names;
        for (const auto& r : st.at("recordings").as_array()) ids.insert(std::string(r.at("id").as_string()));
        for (const auto& u : st.at("users").as_array()) names.insert(std::string(u.at("name").as_string()));
        std::lock_guard lk(ack.mu);
        for (const auto& id : ack.plans) EXPECT_TRUE(ids.contains(id)) << "round " << round << ": plan " << id << " lost";
        for (const auto& name : ack.users)
            EXPECT_TRUE(names.contains(name)) << "round " << round << ": user " << name << " lost";
        if (ack.padBefore >= 0) {
            EXPECT_GE(st.at("settings").at("padBefore").to_number<int64_t>(), ack.padBefore) << "round " << round;
        }
        const json::object* progress = st.if_contains("progress") ? st.at("progress").if_object() : nullptr;
        for (const auto& [key, pos] : ack.progress) {
            const json::value* ws = nullptr;
            if (progress && progress->contains(key.first)) ws = progress->at(key.first).as_object().if_contains(key.second);
            ASSERT_TRUE(ws) << "round " << round << ": progress " << key.first << "/" << key.second << " lost";
            EXPECT_GE(ws->at("pos").to_number<double>(), pos) << "round " << round << ": " << key.first << "/" << key.second;
        }
    }
};

TEST_F(CrashProcess, SigkillAtAnyMomentLosesNoAcknowledgedChange) {
    const int rounds = roundsFromEnv();
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> killAfterMs(0, 2000);
    size_t acknowledged = 0;
    const auto began = std::chrono::steady_clock::now();

    for (int round = 0; round < rounds; ++round) {
        ServerProcess srv({.dataDir = data, .env = kOffline});
        ASSERT_TRUE(srv.waitReady(60s)) << "round " << round << "\n" << srv.child().err();
        EXPECT_EQ(srv.child().err().find("beschädigt"), std::string::npos) << srv.child().err();
        base = srv.base();

        Acknowledged ack;
        std::atomic<bool> stop = false;
        {
            auto clients = drive(ack, stop, round);
            // From the first answer on, every moment is one the kill may hit.
            for (auto until = std::chrono::steady_clock::now() + 60s;
                 ack.count() == 0 && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(rng)));
            srv.child().signal(SIGKILL);
            ASSERT_TRUE(srv.child().wait(10s));
            stop = true;
        }
        expectDurable(ack, round);
        acknowledged += ack.count();
        if (HasFatalFailure()) return;
    }

    // The last state opens, and the server answers from it.
    ServerProcess srv({.dataDir = data, .env = kOffline});
    ASSERT_TRUE(srv.waitReady(60s)) << srv.child().err();
    auto settings = httpGet(srv.base() + "/api/settings", {adminCookie});
    ASSERT_EQ(settings.status, 200) << settings.body;
    EXPECT_EQ(json::parse(settings.body).at("padBefore"),
              json::parse(readFile(data / "data.json")).at("settings").at("padBefore"));

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%d kill rounds in %.1f s; %zu acknowledged changes (distinct keys per round) all kept\n", rounds,
                seconds, acknowledged);
    EXPECT_GT(acknowledged, size_t(rounds)) << "the clients got too few answers to prove anything";
}

// Fills the tmpfs the data folder lies on to its last byte.
void fillUp(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << file;
    std::string chunk(65536, 'x');
    for (size_t size = chunk.size(); size > 0; size /= 2)
        while (::write(fd, chunk.data(), size) == ssize_t(size)) {
        }
    ::close(fd);
}

TEST(CrashProcessDisk, AFullDiskKeepsThePreviousStateAndALaterSaveLands) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    TempDir t;
    const fs::path data = t / "data";
    writeFile(data / "data.json", stateWithAdmin("admin", "geheim-1234"));
    // The data folder becomes a 1 MiB tmpfs in a mount namespace of the
    // server's own, with the prepared state copied in.
    const std::string mountAndRun =
        R"(set -e; seed=$(mktemp -d); cp -a "$0/." "$seed/"; mount -t tmpfs -o size=1m,mode=0755 kvl-full "$0"; )"
        R"(cp -a "$seed/." "$0/"; rm -rf "$seed"; exec "$@")";
    ServerProcess srv({.dataDir = data,
                       .env = kOffline,
                       .runUnder = {findProgram("unshare"), "--mount", "--propagation", "private", "sh", "-c",
                                    mountAndRun, data.string()}});
    ASSERT_TRUE(srv.waitReady(60s)) << srv.child().err();
    // The server's view of its folder, from outside its namespace.
    const fs::path seen = fs::path("/proc") / std::to_string(srv.child().pid()) / "root" / data.relative_path();
    const std::string cookie = "Cookie: kvl_session=" + login(srv.base(), "admin", "geheim-1234");
    auto setPad = [&](const std::string& field, int value) {
        return httpSend("PUT", srv.base() + "/api/settings",
                        fmt::format(R"({{"language":"de","{}":{}}})", field, value),
                        {"Content-Type: application/json", cookie});
    };
    auto saved = [&](const char* field) {
        return json::parse(readFile(seen / "data.json")).at("settings").at(field).to_number<int64_t>();
    };

    ASSERT_EQ(setPad("padBefore", 111).status, 200);
    ASSERT_EQ(saved("padBefore"), 111);
    const std::string before = readFile(seen / "data.json");

    fillUp(seen / "fill");
    // The changes live on in memory; the saves fail without touching the
    // file. Each change logs a line, until the log's last page is full too.
    for (int pad = 201; pad <= 240; ++pad) EXPECT_EQ(setPad("padBefore", pad).status, 200);
    EXPECT_TRUE(srv.child().waitForStderr("Speichern fehlgeschlagen: write", 10s)) << srv.child().err();
    EXPECT_NE(srv.child().err().find("No space left on device"), std::string::npos) << srv.child().err();
    EXPECT_EQ(readFile(seen / "data.json"), before);
    EXPECT_FALSE(fs::exists(seen / "data.json.tmp"));
    auto shown = httpGet(srv.base() + "/api/settings", {cookie});
    ASSERT_EQ(shown.status, 200);
    EXPECT_EQ(json::parse(shown.body).at("padBefore"), 240);

    fs::remove(seen / "fill");
    ASSERT_EQ(setPad("padAfter", 333).status, 200);
    EXPECT_EQ(saved("padBefore"), 240) << "the changes made while the disk was full reached the file";
    EXPECT_EQ(saved("padAfter"), 333);
    EXPECT_TRUE(srv.child().running());

    // The event log holds whole lines only: one the full disk cut off does
    // not swallow the next, and the line after space returned is there.
    const std::string log = readFile(seen / "protokoll.jsonl");
    size_t lines = 0;
    for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
        boost::system::error_code ec;
        json::parse(std::string_view(log).substr(at, nl - at), ec);
        EXPECT_FALSE(ec) << "line " << lines + 1 << ": " << log.substr(at, nl - at);
    }
    EXPECT_TRUE(log.ends_with("\n"));
    EXPECT_NE(log.rfind("Nachlauf"), std::string::npos);
    EXPECT_GT(log.rfind("Nachlauf"), log.rfind("Vorlauf")) << log;
}

}  // namespace
}  // namespace kvl::test
