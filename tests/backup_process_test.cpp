// The full backup between two real servers: export from one, restore into a
// fresh one through its wizard, which restarts in the same process on the
// restored state; and downloads the client drops half-way.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testsupport.h"

namespace kvl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken(64, 'c');

// Bytes that do not compress.
std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(s.data(), std::streamsize(n));
    return s;
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A server past its setup with the administrator "anna", a paired app
// (token kToken), a finished recording and pictures; it makes its own
// certificate pair at start.
fs::path seededDataDir(const TempDir& tmp, size_t pictures = 1, size_t pictureBytes = 1000) {
    fs::path dir = tmp / "a";
    fs::create_directories(dir / "profilbilder");
    writeFile(tmp / "videos/film.ts", "ts");
    writeFile(dir / "data.json",
              stateWithAdmin("anna", "anna-pass-1",
                             R"("devices":[{"id":"d1","name":"Telefon","platform":"iOS","profile":"Ich","token":")" + kToken +
                                 R"(","paired":"2025-01-01T00:00:00Z","lastSeen":"0001-01-01T00:00:00Z","lastIp":"",)"
                                 R"("provider":{"server":"","username":"","password":"","maxConnections":0}}],)"
                                 R"("recordings":[{"id":"r1","title":"Der Film","status":"done","file":")" +
                                 (tmp / "videos/film.ts").string() +
                                 R"(","start":"2025-01-01T20:00:00Z","end":"2025-01-01T21:00:00Z","created":"2025-01-01T00:00:00Z"}])"));
    for (size_t i = 0; i < pictures; ++i)
        writeFile(dir / "profilbilder" / (i == 0 ? "a1.jpg" : "x" + std::to_string(i) + ".jpg"), randomBytes(pictureBytes));
    return dir;
}

// The certificate pin a paired app sees.
std::string pinSeenByApp(const std::string& base) {
    auto status = httpGet(base + "/api/status", {"Authorization: Bearer " + kToken});
    if (status.status != 200) return "status " + std::to_string(status.status);
    return std::string(boost::json::parse(status.body).as_object().at("pin").as_string());
}

// Each password check is a 210,000-round PBKDF2; in a sanitizer build on a
// busy machine one takes seconds.
constexpr long kPasswordCallMs = 60000;

TEST(BackupProcess, ARestoredServerComesBackInTheSameProcessOnTheRestoredState) {
    TempDir tmp;
    fs::path aDir = seededDataDir(tmp);
    ServerProcess a({.dataDir = aDir});
    ASSERT_TRUE(a.waitReady(60s)) << a.child().err();
    std::string cookie = login(a.base(), "anna", "anna-pass-1", kPasswordCallMs);
    ASSERT_FALSE(cookie.empty());
    const std::vector<std::string> asAnna = {"Cookie: kvl_session=" + cookie, "Content-Type: application/json"};
    ASSERT_EQ(http({"POST", a.base() + "/api/users", asAnna, R"({"username":"ben","password":"ben-pass-12"})", kPasswordCallMs})
                  .status,
              200);
    const std::string pin = pinSeenByApp(a.base());
    ASSERT_EQ(pin.size(), 64u) << pin;
    auto exported = httpGet(a.base() + "/api/backup/export", asAnna);
    ASSERT_EQ(exported.status, 200);
    ASSERT_EQ(exported.header("content-type"), "application/zip");
    EXPECT_TRUE(a.child().waitForStderr("anna hat eine vollständige Sicherung (.kvlbackup) heruntergeladen", 10s));

    ServerProcess b;
    ASSERT_TRUE(b.waitReady(60s)) << b.child().err();
    const pid_t pid = b.child().pid();
    ASSERT_NE(readFile(b.dataDir() / "tls-cert.pem"), readFile(aDir / "tls-cert.pem")) << "B starts with a pair of its own";
    for (const char* step : {R"({"to":2,"language":"de"})", R"({"to":3,"legal":"2026-01-01.1"})", R"({"to":4,"mode":"restore"})"})
        ASSERT_EQ(httpSend("POST", b.base() + "/api/setup/step", step).status, 200) << step;
    auto up = httpSend("POST", b.base() + "/api/setup/restore/upload", exported.body, {"Content-Type: application/zip"});
    ASSERT_EQ(up.status, 200) << up.body;
    auto applied = http({"POST", b.base() + "/api/setup/restore/apply", {"Content-Type: application/json"},
                         R"({"username":" ANNA ","password":"anna-pass-1"})", kPasswordCallMs});
    ASSERT_EQ(applied.status, 200) << applied.body;

    // The same process prints its ready line again.
    ASSERT_TRUE(b.child().waitForLine("KVL_READY", 60s, 2)) << b.child().err();
    EXPECT_EQ(b.child().pid(), pid);
    ASSERT_TRUE(b.waitReady(60s)) << b.child().err();
    EXPECT_TRUE(b.child().waitForStderr("Einrichtung hat eine Sicherung (.kvlbackup) wiederhergestellt – Server startet neu", 1s));

    // A's app goes on without pairing again, and still trusts the certificate.
    auto recs = httpGet(b.base() + "/api/recordings", {"Authorization: Bearer " + kToken});
    EXPECT_EQ(recs.status, 200) << recs.body;
    EXPECT_NE(recs.body.find("Der Film"), std::string::npos) << recs.body;
    EXPECT_EQ(pinSeenByApp(b.base()), pin);
    for (const char* f : {"tls-cert.pem", "tls-key.pem", "profilbilder/a1.jpg"})
        EXPECT_EQ(readFile(b.dataDir() / f), readFile(aDir / f)) << f;

    std::string bCookie = login(b.base(), "anna", "anna-pass-1", kPasswordCallMs);
    ASSERT_FALSE(bCookie.empty()) << b.child().err();
    auto users = httpGet(b.base() + "/api/users", {"Cookie: kvl_session=" + bCookie});
    EXPECT_EQ(users.status, 200);
    for (const char* name : {"\"Name\":\"anna\"", "\"Name\":\"ben\""})
        EXPECT_NE(users.body.find(name), std::string::npos) << users.body;
}

// Opens a download and drops the connection after the first bytes.
void dropDownload(int port, const std::string& cookie) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET /api/backup/export HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: kvl_session=" + cookie + "\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
    char buf[65536];
    size_t got = 0;
    while (got < 200000) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got += size_t(n);
    }
    ::close(fd);
}

TEST(BackupProcess, ADroppedDownloadLeavesNoFileAndNoBusyHandler) {
    TempDir tmp;
    fs::path aDir = seededDataDir(tmp, 8, 4 << 20);  // 32 MiB that do not compress
    ServerProcess a({.dataDir = aDir});
    ASSERT_TRUE(a.waitReady(60s)) << a.child().err();
    std::string cookie = login(a.base(), "anna", "anna-pass-1", kPasswordCallMs);
    ASSERT_FALSE(cookie.empty());
    auto before = namesIn(aDir);

    for (int i = 0; i < 20; ++i) dropDownload(a.port(), cookie);
    // Every handler is free again: a full download goes through at once.
    auto whole = http({.url = a.base() + "/api/backup/export", .headers = {"Cookie: kvl_session=" + cookie},
                       .timeoutMs = 60000});
    EXPECT_EQ(whole.status, 200);
    EXPECT_GT(whole.body.size(), size_t(32) << 20);
    EXPECT_EQ(namesIn(aDir), before);
    ASSERT_TRUE(a.child().waitForStderr("anna hat eine vollständige Sicherung", 10s));
    std::string err = a.child().err();
    size_t logged = 0;
    for (size_t at = 0; (at = err.find("hat eine vollständige Sicherung", at)) != std::string::npos; ++at) ++logged;
    EXPECT_EQ(logged, 1u) << "only the whole download is logged";
}

}  // namespace
}  // namespace kvl::test
