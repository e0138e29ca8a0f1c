// The whole self-update with the real kavolind run from inside an application
// bundle folder: the fake cloud's feed and signed release, download,
// verification, unpacking, the server's exit and the detached swap script.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testsupport.h"
#include "zip_writer.h"

namespace kvl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

TEST(UpdateProcess, InstallsASignedReleaseAndSwapsTheBundle) {
    TempDir tmp;
    const fs::path releases = tmp / "releases";
    fs::create_directories(releases);
    // The release key, made as a vendor would, and its public half for the server.
    const fs::path key = releases / "key.pem";
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out '" + key.string() + "' 2>/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("openssl pkey -in '" + key.string() + "' -pubout -outform DER | tail -c 32 | base64 > '" +
                           (tmp / "pub").string() + "'")
                              .c_str()),
              0);
    const std::string pub = trimmed(readFile(tmp / "pub"));
    ASSERT_EQ(pub.size(), 44u);

    const std::string app = "Kavolin Media Server.app";
    writeFile(releases / "kavolin-0.6.zip", makeZip({{app + "/Contents/Resources/kavolind", "#!/bin/sh\necho neu\n"}}));
    writeFile(releases / "r06.json", R"({"version":"0.6","archive":"kavolin-0.6.zip","notes":"Neu."})");
    FakeCloudProcess cloud(R"({"releases_dir":")" + releases.string() + R"(","signing_key":")" + key.string() + "\"}");
    ASSERT_FALSE(cloud.base().empty());

    // The installed app: a copy of the server inside the bundle's resources.
    const fs::path bundle = tmp / "Programme" / app;
    const fs::path exe = bundle / "Contents" / "Resources" / "kavolind";
    fs::create_directories(exe.parent_path());
    fs::copy_file(builtProgram("server/kavolind"), exe);
    const fs::path data = tmp / "data";
    fs::create_directories(data);
    writeFile(data / "data.json", stateWithAdmin("anna", "anna-pass-1"));
    fs::create_directories(tmp / "updates");
    const int port = freePort();
    // A shell stands in for the launcher: it is the parent the server ends.
    Child launcher({"/bin/sh", "-c", "\"$0\" -port " + std::to_string(port) + " -data \"$1\"; sleep 30", exe.string(),
                    data.string()},
                   {{"KVL_UPDATE_FEED", cloud.base() + "/feed"},
                    {"KVL_UPDATE_PUBKEY", pub},
                    {"TMPDIR", (tmp / "updates").string()},
                    {"HOME", tmp.path().string()},
                    {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_TRUE(launcher.waitForLine("KVL_READY", 30s)) << launcher.err();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string cookie;
    for (int i = 0; i < 100 && cookie.empty(); ++i) {
        cookie = login(base, "anna", "anna-pass-1");
        if (cookie.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(cookie.empty());
    const std::vector<std::string> auth = {"Content-Type: application/json", "Cookie: kvl_session=" + cookie};

    auto check = httpSend("POST", base + "/api/update/check", "{}", auth);
    ASSERT_EQ(check.status, 200) << check.body;
    EXPECT_NE(check.body.find(R"("available":true)"), std::string::npos) << check.body;
    EXPECT_NE(check.body.find(R"("installable":true)"), std::string::npos) << check.body;
    auto install = httpSend("POST", base + "/api/update/install", R"({"mode":"now"})", auth);
    ASSERT_EQ(install.status, 200) << install.body;

    // The server ends its launcher and itself; the script then swaps the bundle.
    auto status = launcher.wait(30s);
    ASSERT_TRUE(status.has_value()) << launcher.err();
    EXPECT_EQ(*status, -SIGTERM);
    for (int i = 0; i < 150 && readFile(exe).find("echo neu") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(readFile(exe), "#!/bin/sh\necho neu\n");
    EXPECT_FALSE(fs::exists(bundle.string() + ".alt"));
    for (int i = 0; i < 50 && !fs::is_empty(tmp / "updates"); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fs::is_empty(tmp / "updates"));
    EXPECT_NE(launcher.err().find("Update auf 0.6 wird eingespielt – der Server startet gleich neu"), std::string::npos)
        << launcher.err();
}

}  // namespace
}  // namespace kvl::test
