/*
 * Tests the update path from version comparison through to the detached bundle swap. The low-level
 * pieces newerVersion, appBundle, genuineArchive, download, swapScript and unpackZip are exercised
 * directly against temporary folders, a local HTTP responder, and loopback sockets that misbehave
 * on purpose. UpdaterTest builds a real Updater over a Store, recordings, an advertisement and a
 * platform, and drives it through the admin HTTP routes. Its FakePlatform unpacks for real but
 * only records swaps, quarantine and launcher calls, while exitProcess counts exits. A freshly
 * generated Ed25519 key signs each published archive.
 */
#include "maintenance/update.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "area_test.h"
#include "core/digest.h"
#include "core/log.h"
#include "core/text.h"
#include "maintenance/digest.h"
#include "testsupport.h"
#include "zip_writer.h"

namespace kvl {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace maintenance;

TEST(NewerVersion, ComparesNumberByNumber) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    } cases[] = {
        {"0.6", "0.5", true},    {"0.5", "0.5.0", false}, {"0.5.0", "0.5", false}, {"0.10", "0.9", true},
        {"0.9", "0.10", false},  {"1", "1.0", false},     {"0.5.1", "0.5", true},  {"0.5a", "0.5", false},
        {"0.5a", "0.0", false},  {"1.0", "0.99.99", true}, {"", "0.5", false},     {"x.y", "0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// The cases show that appBundle follows symlinks and accepts only a file in Contents/Resources
// under a folder named with a non-empty stem and the suffix .app. MacOS instead of Resources, a
// missing Contents level, a bare .app name, a wrong suffix and a missing file all give no bundle.
TEST(AppBundle, OnlyInsideContentsResourcesOfAnApp) {
    test::TempDir tmp;
    auto make = [&](const std::string& rel) {
        fs::create_directories((tmp.path() / rel).parent_path());
        test::writeFile(tmp.path() / rel, "x");
        return tmp.path() / rel;
    };
    const fs::path inApp = make("Kavolin Media Server.app/Contents/Resources/kavolind");
    EXPECT_EQ(appBundle(inApp), tmp.path() / "Kavolin Media Server.app");
    // A link elsewhere leads to the bundle.
    fs::create_symlink(inApp, tmp.path() / "link");
    EXPECT_EQ(appBundle(tmp.path() / "link"), tmp.path() / "Kavolin Media Server.app");
    for (const char* rel : {"X.ap/Contents/Resources/kavolind", "X.app/Contents/MacOS/kavolind",
                            "X.app/Resources/kavolind", "bin/kavolind", ".app/Contents/Resources/kavolind"}) {
        EXPECT_FALSE(appBundle(make(rel)).has_value()) << rel;
    }
    EXPECT_FALSE(appBundle(tmp.path() / "missing").has_value());
}

// An Ed25519 key pair that signs like the vendor's release process.
class SigningKey {
public:
    // Each instance generates its own key, so vendor and other in the tests below sign with
    // different keys.
    SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    ~SigningKey() { EVP_PKEY_free(key_); }
    std::string publicB64() const {
        // An Ed25519 public key is 32 raw bytes.
        unsigned char raw[32];
        size_t len = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &len);
        return base64(std::string(reinterpret_cast<char*>(raw), len));
    }
    // Base64 of the signature over the 32 raw digest bytes of `bytes`.
    std::string sign(const std::string& bytes) const {
        // The signed message is the 32-byte SHA-256 digest, not the bytes themselves and not the
        // digest's hex text. The last GenuineArchive case relies on this.
        Digest d = sha256(bytes);
        unsigned char sig[64];
        size_t len = sizeof sig;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 takes no separate digest algorithm, so the digest argument is null and signing
        // happens in one EVP_DigestSign call.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, sig, &len, d.data(), d.size());
        EVP_MD_CTX_free(ctx);
        return base64(std::string(reinterpret_cast<char*>(sig), len));
    }

private:
    static std::string base64(const std::string& raw) {
        // Base64 needs 4 characters per started group of 3 bytes, plus the terminator that
        // EVP_EncodeBlock writes. For 32 bytes that is 4*11+1 = 45, and the result is trimmed to
        // the 44 returned.
        std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size()));
        out.resize(size_t(n));
        return out;
    }
    EVP_PKEY* key_;
};

// genuineArchive must accept the digest hex in upper case too. It must reject another key, a
// digest of other bytes, an unparsable or empty signature, a signature over the hex text, a
// malformed public key and a missing file.
TEST(GenuineArchive, DigestAndSignatureByTheReleaseKey) {
    test::TempDir tmp;
    const std::string bytes = "release archive bytes";
    test::writeFile(tmp / "update.zip", bytes);
    SigningKey vendor, other;
    const std::string hex = sha256Hex(bytes);
    std::string upper = hex;
    for (char& c : upper) c = char(std::toupper(c));
    struct Case {
        const char* what;
        std::string sha, sig;
        bool genuine;
    } cases[] = {
        {"as signed", hex, vendor.sign(bytes), true},
        {"digest in upper case", upper, vendor.sign(bytes), true},
        {"signed by another key", hex, other.sign(bytes), false},
        {"digest of other bytes", sha256Hex("other"), vendor.sign(bytes), false},
        {"signature not Base64", hex, "not base64 at all!", false},
        {"signature empty", hex, "", false},
        {"signature over the hex text", hex, vendor.sign(hex), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(genuineArchive(tmp / "update.zip", c.sha, c.sig, vendor.publicB64()), c.genuine) << c.what;
    EXPECT_FALSE(genuineArchive(tmp / "update.zip", hex, vendor.sign(bytes), "kurz"));
    EXPECT_FALSE(genuineArchive(tmp / "missing.zip", hex, vendor.sign(bytes), vendor.publicB64()));
}

// Serves named bodies over plain HTTP; everything else is 404.
class Files {
public:
    // The responder counts every request target before looking it up, so hits also counts 404s and
    // shows whether a download was attempted at all.
    Files()
        : responder_([this](const std::string& target) {
              std::lock_guard lock(mu_);
              ++hits_[target];
              auto it = files_.find(target);
              if (it == files_.end()) return test::Responder::Reply{404, "{}"};
              return test::Responder::Reply{200, it->second};
          }) {}
    void set(const std::string& path, std::string body) {
        std::lock_guard lock(mu_);
        files_[path] = std::move(body);
    }
    int hits(const std::string& path) {
        std::lock_guard lock(mu_);
        return hits_[path];
    }
    std::string url(const std::string& path) const { return responder_.base() + path; }

private:
    std::mutex mu_;
    std::map<std::string, std::string> files_;  // guarded by mu_
    std::map<std::string, int> hits_;           // guarded by mu_
    test::Responder responder_;
};

// One limits object is changed step by step. Plain HTTP is refused before any request (zero hits),
// a body of exactly maxBytes is accepted with the last progress at 1000 of 1000, a cap one byte
// lower refuses it, and a missing file reports its status.
TEST(Download, SchemeStatusAndSizeCap) {
    test::TempDir tmp;
    Files files;
    files.set("/a.zip", std::string(1000, 'z'));
    const fs::path to = tmp / "update.zip";
    DownloadLimits limits{.timeout = 10s, .maxBytes = 1000, .anyScheme = false};

    auto r = download(files.url("/a.zip"), to, limits, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "nur HTTPS");
    EXPECT_EQ(files.hits("/a.zip"), 0);

    limits.anyScheme = true;
    std::vector<DownloadProgress> seen;
    ASSERT_TRUE(download(files.url("/a.zip"), to, limits, [&](const DownloadProgress& p) { seen.push_back(p); }));
    EXPECT_EQ(fs::file_size(to), 1000u);  // exactly the cap is accepted
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().received, 1000u);
    EXPECT_EQ(seen.back().total, 1000u);

    limits.maxBytes = 999;  // one byte more than allowed
    r = download(files.url("/a.zip"), to, limits, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Datei zu groß");

    r = download(files.url("/missing.zip"), to, limits, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "HTTP 404");
}

TEST(Download, ChunkedBodyOverTheCapIsRefused) {
    test::TempDir tmp;
    // No length announced: the cap counts the bytes as they come.
    test::LoopbackServer server([](int c) {
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        std::string chunk(600, 'q');
        std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        // Chunk sizes are hex in chunked encoding, so 258 is 600 bytes. Three chunks deliver 1800
        // bytes against the 1000-byte cap.
        for (int i = 0; i < 3; ++i) out += "258\r\n" + chunk + "\r\n";
        out += "0\r\n\r\n";
        test::LoopbackServer::sendAll(c, out);
    });
    auto r = download("http://127.0.0.1:" + std::to_string(server.port()) + "/x.zip", tmp / "u.zip",
                      DownloadLimits{.timeout = 10s, .maxBytes = 1000, .anyScheme = true}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Datei zu groß");
}

// The server sends headers and a few bytes, then stays silent for 1.5 s. With a 400 ms limit the
// download must fail well before that silence ends, which the 1400 ms bound checks.
TEST(Download, AStalledTransferEndsAtTheTimeLimit) {
    test::TempDir tmp;
    test::LoopbackServer server([](int c) {
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        test::LoopbackServer::sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nsome bytes");
        std::this_thread::sleep_for(1500ms);
    });
    auto started = std::chrono::steady_clock::now();
    auto r = download("http://127.0.0.1:" + std::to_string(server.port()) + "/x.zip", tmp / "u.zip",
                      DownloadLimits{.timeout = 400ms, .maxBytes = 1 << 20, .anyScheme = true}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
}

// The quote in it's forces the '\'' escape in both the mv line and the relaunch arguments. Both
// pids must appear in the liveness test because launcher 9 is above 1.
TEST(SwapScript, QuotesEveryPath) {
    SwapPlan plan{.server = 10, .launcher = 9, .bundle = "/A/it's.app", .newBundle = "/t/neu/it's.app",
                  .tempDir = "/t", .relaunch = {"open", "/A/it's.app"}};
    const std::string s = swapScript(plan);
    EXPECT_NE(s.find("mv '/A/it'\\''s.app' '/A/it'\\''s.app.alt'"), std::string::npos) << s;
    EXPECT_NE(s.find("'open' '/A/it'\\''s.app'"), std::string::npos) << s;
    EXPECT_NE(s.find("kill -0 9"), std::string::npos);
    EXPECT_NE(s.find("kill -0 10"), std::string::npos);
}

// The swap script run for real on a fake bundle, with a fake `open` on PATH.
class SwapScriptRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp / "bin");
        // The fake open appends its arguments to the file opened, so a test can read whether the
        // relaunch ran and with what.
        test::writeFile(tmp / "bin" / "open", "#!/bin/sh\necho \"$@\" >> '" + (tmp / "opened").string() + "'\n");
        // Without execute permission the script could not run this open from PATH.
        fs::permissions(tmp / "bin" / "open", fs::perms::owner_all);
        bundle = tmp / "Apps" / "Kavolin Media Server.app";
        // fresh lies inside work, so removing tempDir at the end of the script also removes any
        // leftover new bundle.
        work = tmp / "kvl-update-1";
        fresh = work / "neu" / bundle.filename();
        test::writeFile(tmp / "Apps" / "Kavolin Media Server.app" / "Contents" / "Resources" / "kavolind", "old");
        fs::create_directories(fresh / "Contents" / "Resources");
        test::writeFile(fresh / "Contents" / "Resources" / "kavolind", "new");
    }

    // A process id that is certainly gone.
    static pid_t deadPid() {
        // Forks a child that exits at once, then reaps it, so the returned pid no longer names a
        // live child of this test.
        pid_t p = ::fork();
        if (p == 0) ::_exit(0);
        ::waitpid(p, nullptr, 0);
        return p;
    }

    // Runs the script in the foreground through system, with the fake bin folder first on PATH.
    // The return is the shell's wait status, 0 when its last command succeeded.
    int run(const SwapPlan& plan) {
        const std::string cmd = "PATH='" + (tmp / "bin").string() + "':/usr/bin:/bin /bin/sh -c " +
                                shellQuote(swapScript(plan));
        return std::system(cmd.c_str());
    }

    test::TempDir tmp;
    fs::path bundle, work, fresh;
};

// With both pids dead, the wait loop breaks on its first pass, so the whole run stays under 3 s.
TEST_F(SwapScriptRun, SwapsTheBundleRelaunchesAndCleansUp) {
    SwapPlan plan{.server = deadPid(), .launcher = deadPid(), .bundle = bundle, .newBundle = fresh,
                  .tempDir = work, .relaunch = {"open", bundle.string()}};
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run(plan), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);  // nobody to wait for
    EXPECT_EQ(test::readFile(bundle / "Contents" / "Resources" / "kavolind"), "new");
    EXPECT_FALSE(fs::exists(bundle.string() + ".alt"));
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(test::readFile(tmp / "opened"), bundle.string() + "\n");
}

TEST_F(SwapScriptRun, WaitsForTheServerToEnd) {
    // The child lives for 1.5 s, so the script's once-a-second polling sees it alive at least once
    // and the run takes at least a second.
    pid_t server = ::fork();
    if (server == 0) {
        ::usleep(1500 * 1000);
        ::_exit(0);
    }
    // Reaped by a thread, so the process really disappears when it ends.
    std::thread reaper([server] { ::waitpid(server, nullptr, 0); });
    // launcher 0 means only the server pid is polled.
    SwapPlan plan{.server = server, .launcher = 0, .bundle = bundle, .newBundle = fresh, .tempDir = work, .relaunch = {}};
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run(plan), 0);
    reaper.join();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(test::readFile(bundle / "Contents" / "Resources" / "kavolind"), "new");
    EXPECT_FALSE(fs::exists(tmp / "opened"));  // no relaunch asked for
}

// With newBundle removed, the second mv fails and the parked copy is moved back, so no .alt folder
// remains.
TEST_F(SwapScriptRun, WithoutItsNewBundleTheOldOneStays) {
    fs::remove_all(fresh);
    SwapPlan plan{.server = deadPid(), .launcher = 0, .bundle = bundle, .newBundle = fresh, .tempDir = work,
                  .relaunch = {"open", bundle.string()}};
    ASSERT_EQ(run(plan), 0);
    EXPECT_EQ(test::readFile(bundle / "Contents" / "Resources" / "kavolind"), "old");
    EXPECT_FALSE(fs::exists(bundle.string() + ".alt"));
}

// Three archives are tried. A good one with a folder entry must unpack. One whose entry climbs out
// with ../.. must fail and write nothing above tmp. Malformed archive bytes must fail with a
// message.
TEST(UnpackZip, UnpacksFoldersAndFilesAndRefusesEscapes) {
    test::TempDir tmp;
    test::writeFile(tmp / "ok.zip", test::makeZip({{"X.app/", ""}, {"X.app/Contents/Resources/kavolind", "bin"}}));
    ASSERT_TRUE(unpackZip(tmp / "ok.zip", tmp / "neu"));
    EXPECT_EQ(test::readFile(tmp / "neu" / "X.app" / "Contents" / "Resources" / "kavolind"), "bin");

    test::writeFile(tmp / "evil.zip", test::makeZip({{"../../escaped", "x"}}));
    EXPECT_FALSE(unpackZip(tmp / "evil.zip", tmp / "neu2"));
    EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "escaped"));

    test::writeFile(tmp / "broken.zip", "PK\x03\x04 kaputt");
    auto r = unpackZip(tmp / "broken.zip", tmp / "neu3");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

// The system steps, recorded; unpacking is the real one.
struct FakePlatform : UpdatePlatform {
    std::expected<void, std::string> unpack(const fs::path& archive, const fs::path& dest) override {
        return unpackZip(archive, dest);
    }
    void clearQuarantine(const fs::path& b) override { quarantined = b; }
    // startSwap may run on the updater's own thread while the test reads swaps(), hence the mutex.
    std::expected<void, std::string> startSwap(const SwapPlan& p) override {
        std::lock_guard lock(mu);
        plans.push_back(p);
        return {};
    }
    std::vector<std::string> relaunchCommand(const fs::path& b) override { return {"open", b.string()}; }
    void endLauncher() override { ++launcherEnded; }

    std::vector<SwapPlan> swaps() {
        std::lock_guard lock(mu);
        return plans;
    }

    std::mutex mu;
    std::vector<SwapPlan> plans;  // guarded by mu
    fs::path quarantined;
    std::atomic<int> launcherEnded{0};
};

// stop removes the id from the live list and records it in stopped, so a waiting updater sees the
// recording end; stopAll only counts.
struct FakeRecordings : UpdateRecordings {
    std::vector<std::string> liveIds() override {
        std::lock_guard lock(mu);
        return ids;
    }
    bool stop(const std::string& id) override {
        std::lock_guard lock(mu);
        stopped.push_back(id);
        std::erase(ids, id);
        return true;
    }
    void stopAll() override { ++allStopped; }
    void set(std::vector<std::string> v) {
        std::lock_guard lock(mu);
        ids = std::move(v);
    }

    std::mutex mu;
    std::vector<std::string> ids, stopped;  // guarded by mu
    std::atomic<int> allStopped{0};
};

// Counts stopAdvertise calls so an install can be checked to stop advertising exactly once.
struct CountingAdvertisement : admin::Advertisement {
    void readvertise() override {}
    void stopAdvertise() override { ++stops; }
    std::atomic<int> stops{0};
};

class UpdaterTest : public ::testing::Test {
protected:
    // Each test starts from a cleared log and a store holding signed-in users and one running
    // recording r1. The executable sits in Contents/Resources of an .app bundle under tmp, and a
    // vendor-signed release 0.6 is on the feed.
    void SetUp() override {
        resetLogForTest();
        st = std::make_unique<Store>(fs::path());
        st->Do([](Data& d) {
            test::seedSignedInUsers(d);
            d.Recordings.push_back(Recording{.ID = "r1", .Title = "Tatort", .Status = RecordingStatus::Recording});
        });
        const fs::path exe = tmp / "Kavolin Media Server.app" / "Contents" / "Resources" / "kavolind";
        fs::create_directories(exe.parent_path());
        test::writeFile(exe, "running");
        executable = exe;
        release(test::makeZip({{"Kavolin Media Server.app/Contents/Resources/kavolind", "new server"}}));
    }
    void TearDown() override { tasks.stopAll(); }

    // The archive the feed names, signed by `signer` (the release key by default).
    void release(const std::string& zip, const SigningKey* signer = nullptr, const std::string& version = "0.6") {
        // Publishes zip at /release.zip and a feed whose latest entry carries its version, URL,
        // SHA-256 hex and a signature by signer, or by vendor when signer is null.
        files.set("/release.zip", zip);
        json::object latest{{"version", version},
                            {"url", files.url("/release.zip")},
                            {"sha256", sha256Hex(zip)},
                            {"signature", (signer ? signer : &vendor)->sign(zip)},
                            {"notes", "Schneller.\nSchöner."},
                            {"date", "2026-12-01"}};
        files.set("/feed", json::serialize(json::object{{"latest", latest}}));
    }

    void build(UpdateSettings settings, fs::path exe, CloudSettings cloud = {}) {
        // The previous updater's tasks are stopped before it is replaced, so they cannot act on
        // the shared fakes. exitProcess only counts, so the test process survives a finished
        // install.
        tasks.stopAll();
        UpdaterOptions o;
        o.firstCheck = 1h;
        o.idlePoll = 20ms;
        o.stopSettle = 10ms;
        o.beforeExit = 1ms;
        o.download.timeout = 10s;
        o.tempDir = tmp.path();
        o.exitProcess = [this] { ++exited; };
        updater = std::make_unique<Updater>(*st, tasks, recordings, &advertisement, platform, std::move(cloud),
                                            std::move(settings), std::move(exe), std::move(o));
        router = Router();
        updater->registerRoutes(router);
        frame = test::frameWithLookup(router, *st);
    }
    void buildWithFeed() { build(UpdateSettings{files.url("/feed"), vendor.publicB64()}, executable); }

    test::Answer call(const std::string& method, const std::string& target, const std::string& body = {}) {
        // Every call carries the admin cookie; StatusBeforeAnyCheck checks the user cookie
        // separately for 403.
        return test::callFrame(frame, method, target, body, {{"Cookie", test::kAdminCookie}});
    }
    template <class F>
    bool eventually(F cond) {
        // Polls cond every 10 ms for at most 500 rounds, about 5 s, then returns its final value.
        for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
        return cond();
    }
    bool settled() {
        auto s = updater->state();
        // An install ends either in the error state or with a call to exitProcess, counted in
        // exited.
        return s == UpdateState::error || exited > 0;
    }

    test::TempDir tmp;
    fs::path executable;
    SigningKey vendor;
    Files files;
    Tasks tasks;
    FakePlatform platform;
    FakeRecordings recordings;
    CountingAdvertisement advertisement;
    std::atomic<int> exited{0};
    std::unique_ptr<Store> st;
    std::unique_ptr<Updater> updater;
    Router router;
    Handler frame;
};

// Before any check, checked is the zero time, current is 0.5 and the state is idle. Non-admin
// users get 403.
TEST_F(UpdaterTest, StatusBeforeAnyCheck) {
    buildWithFeed();
    auto a = call("GET", "/api/update");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"checked":"0001-01-01T00:00:00Z","current":"0.5","error":"","installable":true,)"
                      R"("recording":[],"state":"idle"})"
                      "\n");
    EXPECT_EQ(test::callFrame(frame, "GET", "/api/update", "", {{"Cookie", test::kUserCookie}}).status, 403);
}

// The live id r1 is reported by the title of its recording in the store.
TEST_F(UpdaterTest, CheckShowsANewerRelease) {
    buildWithFeed();
    recordings.set({"r1"});
    auto a = call("POST", "/api/update/check");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json.at("available").as_bool(), true);
    EXPECT_EQ(a.str("latest"), "0.6");
    EXPECT_EQ(a.str("notes"), "Schneller.\nSchöner.");
    EXPECT_EQ(a.str("date"), "2026-12-01");
    EXPECT_NE(a.str("checked"), "0001-01-01T00:00:00Z");
    EXPECT_EQ(json::serialize(a.json.at("recording")), R"(["Tatort"])");
    EXPECT_TRUE(test::logged("Update verfügbar: Version 0.6"));
}

// Feeds without a newer usable release succeed with no available field. Invalid JSON, a latest
// that is not an object, and a body over 65536 bytes give 502. None of these leaves the idle
// state. A 404 feed and a closed port then show the two other error messages.
TEST_F(UpdaterTest, FeedAnswersThatShowNothing) {
    buildWithFeed();
    struct Case {
        const char* what;
        std::string feed;
        std::string error;  // empty: the check succeeds
    } cases[] = {
        {"latest null", R"({"latest":null})", ""},
        {"same version", R"({"latest":{"version":"0.5.0","url":"https://x"}})", ""},
        {"no latest", R"({"other":1})", ""},
        {"not JSON", "<html>", "Update-Dienst antwortet nicht richtig (200)"},
        {"latest not a record", R"({"latest":"0.9"})", "Update-Dienst antwortet nicht richtig (200)"},
        {"over 65536 bytes", R"({"latest":null,"pad":")" + std::string(70000, 'p') + "\"}",
         "Update-Dienst antwortet nicht richtig (200)"},
    };
    for (const auto& c : cases) {
        files.set("/feed", c.feed);
        auto a = call("POST", "/api/update/check");
        if (c.error.empty()) {
            EXPECT_EQ(a.status, 200) << c.what;
            EXPECT_EQ(a.at("available"), nullptr) << c.what;
        } else {
            EXPECT_EQ(a.status, 502) << c.what;
            EXPECT_EQ(a.error(), c.error) << c.what;
        }
        EXPECT_EQ(updater->state(), UpdateState::idle);
    }
    build(UpdateSettings{files.url("/nothing-here"), vendor.publicB64()}, executable);
    auto a = call("POST", "/api/update/check");
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.error(), "Update-Dienst antwortet nicht richtig (404)");
    build(UpdateSettings{"http://127.0.0.1:" + std::to_string(test::closedPort()) + "/feed", ""}, executable);
    a = call("POST", "/api/update/check");
    EXPECT_EQ(a.error(), "Update-Dienst nicht erreichbar");
}

// Without a check there is nothing to install. An executable outside a bundle can still check, but
// it reports installable false, refuses to install and starts no swap.
TEST_F(UpdaterTest, InstallRefusals) {
    buildWithFeed();
    auto a = call("POST", "/api/update/install", R"({"mode":"now"})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), "Kein Update verfügbar");

    // Outside an application bundle the release shows but cannot be installed.
    test::writeFile(tmp / "kavolind", "x");
    build(UpdateSettings{files.url("/feed"), vendor.publicB64()}, tmp / "kavolind");
    ASSERT_EQ(call("POST", "/api/update/check").status, 200);
    EXPECT_EQ(call("GET", "/api/update").json.at("installable").as_bool(), false);
    a = call("POST", "/api/update/install", R"({"mode":"now"})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), "Updates lassen sich nur in der installierten Mac-App einspielen");
    EXPECT_TRUE(platform.swaps().empty());
}

// A full install: the archive is downloaded, verified and unpacked under a kvl-update- folder in
// tmp. The plan names this process as server and takes its relaunch from the platform.
// Advertising, recordings and the launcher are each stopped once, and exit is requested once.
TEST_F(UpdaterTest, InstallsAGenuineRelease) {
    buildWithFeed();
    ASSERT_EQ(call("POST", "/api/update/check").status, 200);
    auto a = call("POST", "/api/update/install", R"({"mode":"now"})");
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(eventually([&] { return settled(); })) << call("GET", "/api/update").body;
    // The state stays installing after exit was requested, because exitProcess here only counts
    // and the process keeps running.
    EXPECT_EQ(updater->state(), UpdateState::installing);
    auto swaps = platform.swaps();
    ASSERT_EQ(swaps.size(), 1u);
    const SwapPlan& p = swaps[0];
    EXPECT_EQ(p.bundle, tmp / "Kavolin Media Server.app");
    EXPECT_EQ(p.newBundle, p.tempDir / "neu" / "Kavolin Media Server.app");
    EXPECT_TRUE(p.tempDir.filename().string().starts_with("kvl-update-"));
    EXPECT_EQ(test::readFile(p.newBundle / "Contents" / "Resources" / "kavolind"), "new server");
    EXPECT_EQ(p.server, ::getpid());
    EXPECT_EQ(p.relaunch, (std::vector<std::string>{"open", p.bundle.string()}));
    EXPECT_EQ(platform.quarantined, p.newBundle);
    EXPECT_EQ(advertisement.stops, 1);
    EXPECT_EQ(recordings.allStopped, 1);
    EXPECT_EQ(platform.launcherEnded, 1);
    EXPECT_EQ(exited, 1);
    EXPECT_TRUE(test::logged("admin: Update auf 0.6 wird installiert"));
    EXPECT_TRUE(test::logged("Update auf 0.6 wird eingespielt – der Server startet gleich neu"));
}

// Each case publishes a flawed release, then checks and installs. The state must end in error with
// the given message, which is also logged, and no swap or exit may happen in any case. For the
// non-ZIP case only the unpack prefix is checked, since the library's message is not fixed by the
// test.
TEST_F(UpdaterTest, FailuresLeaveTheErrorStateAndInstallNothing) {
    SigningKey stranger;
    const std::string zip = test::makeZip({{"Kavolin Media Server.app/Contents/Resources/kavolind", "new server"}});
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string error;
    } cases[] = {
        {"signed by another key", [&] { release(zip, &stranger); },
         "Das Update-Paket ist nicht echt oder beschädigt – nicht installiert."},
        {"archive gone", [&] { files.set("/feed", R"({"latest":{"version":"0.6","url":")" + files.url("/gone.zip") + "\"}}"); },
         "Download: HTTP 404"},
        {"no server inside", [&] { release(test::makeZip({{"Kavolin Media Server.app/Contents/Info.plist", "x"}})); },
         "Das Update-Paket ist unvollständig."},
        {"other bundle name", [&] { release(test::makeZip({{"Other.app/Contents/Resources/kavolind", "x"}})); },
         "Das Update-Paket ist unvollständig."},
        {"not a ZIP", [&] { release("no zip at all"); }, ""},
    };
    buildWithFeed();
    for (const auto& c : cases) {
        c.prepare();
        ASSERT_EQ(call("POST", "/api/update/check").status, 200) << c.what;
        ASSERT_EQ(call("POST", "/api/update/install", R"({"mode":"now"})").status, 200) << c.what;
        ASSERT_TRUE(eventually([&] { return settled(); })) << c.what;
        auto s = call("GET", "/api/update");
        EXPECT_EQ(s.str("state"), "error") << c.what;
        if (!c.error.empty()) EXPECT_EQ(s.str("error"), c.error) << c.what;
        else EXPECT_TRUE(s.str("error").starts_with("Entpacken: ")) << s.str("error");
        EXPECT_TRUE(test::logged("Update fehlgeschlagen: " + s.str("error"))) << c.what;
    }
    EXPECT_TRUE(platform.swaps().empty());
    EXPECT_EQ(exited, 0);
}

// With no feed URL, the check goes to the cloud's server-update function. Its plain HTTP archive
// URL is refused before any request is made, as the zero hits show.
TEST_F(UpdaterTest, PlainHttpArchiveOnlyWithTheFeedOverride) {
    // Through the cloud's update call, which answers the same feed.
    Files cloud;
    cloud.set("/functions/v1/server-update", R"({"latest":{"version":"0.6","url":")" + files.url("/release.zip") + "\"}}");
    build(UpdateSettings{"", vendor.publicB64()}, executable, CloudSettings{.cloudURL = cloud.url(""), .apiKey = "k"});
    ASSERT_EQ(call("POST", "/api/update/check").status, 200);
    ASSERT_EQ(call("POST", "/api/update/install", R"({"mode":"now"})").status, 200);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(call("GET", "/api/update").str("error"), "Download: nur HTTPS");
    EXPECT_EQ(files.hits("/release.zip"), 0);
}

// In after mode the updater keeps polling while r1 is live and installs once the list is empty,
// without stopping any recording itself.
TEST_F(UpdaterTest, WaitsForTheRunningRecordingThenInstalls) {
    buildWithFeed();
    recordings.set({"r1"});
    ASSERT_EQ(call("POST", "/api/update/check").status, 200);
    auto a = call("POST", "/api/update/install", R"({"mode":"after"})");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.str("state"), "waiting");
    EXPECT_TRUE(test::logged("admin: Update auf 0.6 wird nach der laufenden Aufnahme installiert"));
    std::this_thread::sleep_for(100ms);  // several polls
    EXPECT_EQ(updater->state(), UpdateState::waiting);
    EXPECT_TRUE(platform.swaps().empty());
    recordings.set({});
    ASSERT_TRUE(eventually([&] { return !platform.swaps().empty(); }));
    EXPECT_TRUE(recordings.stopped.empty());
}

// Asking for now during a wait stops r1 through stop(), installs and exits. The extra 100 ms gives
// the waiting task time to install a second time, which must not happen.
TEST_F(UpdaterTest, NowWhileWaitingStopsTheRecordingAndInstallsOnce) {
    buildWithFeed();
    recordings.set({"r1"});
    ASSERT_EQ(call("POST", "/api/update/check").status, 200);
    ASSERT_EQ(call("POST", "/api/update/install", "{}").str("state"), "waiting");
    auto a = call("POST", "/api/update/install", R"({"mode":"now"})");
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(eventually([&] { return exited > 0; }));
    std::this_thread::sleep_for(100ms);  // the wait task must not install a second time
    EXPECT_EQ(platform.swaps().size(), 1u);
    EXPECT_EQ(recordings.stopped, std::vector<std::string>{"r1"});
    EXPECT_TRUE(test::logged("admin: laufende Aufnahme für das Update beendet"));
}

// The archive server sends 2 of 100 announced bytes and then waits 800 ms. The first install is
// therefore still downloading when the second request arrives, and that request gets 409.
TEST_F(UpdaterTest, ASecondRequestDuringTheDownloadIsRefused) {
    // An archive that trickles in slowly.
    test::LoopbackServer slow([](int c) {
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        test::LoopbackServer::sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nxx");
        std::this_thread::sleep_for(800ms);
    });
    buildWithFeed();
    files.set("/feed", R"({"latest":{"version":"0.6","url":"http://127.0.0.1:)" + std::to_string(slow.port()) + "/a.zip\"}}");
    ASSERT_EQ(call("POST", "/api/update/check").status, 200);
    ASSERT_EQ(call("POST", "/api/update/install", R"({"mode":"now"})").status, 200);
    EXPECT_EQ(updater->state(), UpdateState::downloading);
    auto a = call("POST", "/api/update/install", R"({"mode":"now"})");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.error(), "Das Update wird bereits installiert");
    ASSERT_TRUE(eventually([&] { return settled(); }));
}

}  // namespace
}  // namespace kvl
