#include "network/https.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/store.h"
#include "testsupport.h"

namespace kvl::network {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A blocking loopback connection with a 15 s read limit.
class RawConn {
public:
    explicit RawConn(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{15, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConn() { ::close(fd_); }
    void send(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Everything until the server closes; nullopt when it did not close in time.
    std::optional<std::string> untilClosed() {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return out;
            if (n < 0) return errno == ECONNRESET ? std::optional(out) : std::nullopt;
            out.append(buf, size_t(n));
        }
    }
    bool connected = false;

private:
    int fd_ = -1;
};

std::string runText(std::vector<std::string> argv) {
    test::Child c(std::move(argv));
    c.wait(30s);
    return c.out();
}

bool logged(std::string_view text) {
    for (const auto& e : logEntries()) {
        if (e.Msg == text) return true;
    }
    return false;
}

TEST(ProbeNonce, AnswersTheCurrentNonceUntilItExpires) {
    ProbeNonce p;
    auto now = ProbeNonce::Clock::now();
    EXPECT_EQ(p.answer(now), "KVLOK \n");
    p.set("0123456789abcdef0123456789abcdef", 90s);
    struct Case {
        ProbeNonce::Clock::duration after;
        std::string answer;
    } cases[] = {{0s, "KVLOK 0123456789abcdef0123456789abcdef\n"},
                 {60s, "KVLOK 0123456789abcdef0123456789abcdef\n"},
                 {91s, "KVLOK \n"}};
    for (const auto& c : cases) EXPECT_EQ(p.answer(now + c.after), c.answer);

    auto hook = p.hook();
    EXPECT_EQ(hook.prefixLength, 8u);
    EXPECT_EQ(hook.onFirstBytes("KVLPROBE"), "KVLOK 0123456789abcdef0123456789abcdef\n");
    for (std::string_view other : {"KVLPROB", "kvlprobe", "\x16\x03\x01\x02\x00\x01\x00\x01", "GET / HT"})
        EXPECT_EQ(hook.onFirstBytes(other), std::nullopt) << other;
}

class RemoteListener : public ::testing::Test {
protected:
    void SetUp() override {
        resetLogForTest();
        auto opened = Store::open(dir.path() / "state");
        ASSERT_TRUE(opened.has_value());
        store = std::move(*opened);
        server = std::make_unique<Server>(*store);
    }
    void TearDown() override { rt->stop(); }

    // Starts the listener on a free port with the certificate files in `dataDir`.
    std::optional<int> start(const fs::path& dataDir) {
        int free = test::freePort();
        store->Do([&](Data& d) { d.Settings.RemotePort = free; });
        return startRemoteListener(*server, *rt, dataDir, probe, [](Request& req, Response& res) {
            res.send(200, std::string(req.tls ? "tls " : "plain ") + req.path);
        });
    }

    std::string served(int port) {
        return runText({"/usr/bin/curl", "-sk", "--http2", "https://127.0.0.1:" + std::to_string(port) + "/x"});
    }

    test::TempDir dir;
    std::unique_ptr<Store> store;
    std::unique_ptr<Server> server;
    std::unique_ptr<HttpRuntime> rt = HttpRuntime::create(2);
    ProbeNonce probe;
};

TEST_F(RemoteListener, ServesTlsWithThePinnedCertificateAndAnswersProbes) {
    auto port = start(dir.path());
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(*port, server->remotePort());
    EXPECT_EQ(served(*port), "tls /x");

    // The pin is the SHA-256 of the DER certificate the listener presents.
    std::string pem = runText({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(*port)});
    test::writeFile(dir / "shown.pem", pem);
    std::string der = runText({"/usr/bin/openssl", "x509", "-in", (dir / "shown.pem").string(), "-outform", "DER"});
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(server->pin(), secretHash(der));
    EXPECT_EQ(server->pin().size(), 64u);

    probe.set("feedc0de", 90s);
    RawConn p(*port);
    p.send("KVLPROBE x\n");
    EXPECT_EQ(p.untilClosed(), "KVLOK feedc0de\n");
    // A TLS client right after is not disturbed.
    EXPECT_EQ(served(*port), "tls /x");
}

TEST_F(RemoteListener, ABrokenPairIsReplacedAndServed) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"garbage certificate", [](const fs::path& d) { test::writeFile(d / kCertFile, "not a certificate\n"); }},
        {"key of another pair",
         [](const fs::path& d) {
             test::TempDir other;
             ASSERT_TRUE(loadOrCreateCert(other.path()).has_value());
             fs::copy_file(other / kKeyFile, d / kKeyFile, fs::copy_options::overwrite_existing);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir data;
        auto first = loadOrCreateCert(data.path());
        ASSERT_TRUE(first.has_value());
        c.damage(data.path());
        auto port = start(data.path());
        ASSERT_TRUE(port.has_value());
        EXPECT_FALSE(server->pin().empty());
        EXPECT_NE(server->pin(), first->pin);
        EXPECT_EQ(served(*port), "tls /x");
        rt->stop();
        rt = HttpRuntime::create(2);
    }
}

TEST_F(RemoteListener, NoCertificateMeansNoHttps) {
    // A data folder that is a file: nothing can be written below it.
    test::writeFile(dir / "plain-file", "x");
    EXPECT_FALSE(start(dir / "plain-file").has_value());
    EXPECT_EQ(server->pin(), "");
    auto entries = logEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(entries.front().Msg.starts_with("Zertifikat: ")) << entries.front().Msg;
}

TEST_F(RemoteListener, ATakenPortIsLoggedAndTheRestRuns) {
    auto first = start(dir.path());
    ASSERT_TRUE(first.has_value());
    auto again = startRemoteListener(*server, *rt, dir.path(), probe, [](Request&, Response&) {});
    EXPECT_FALSE(again.has_value());
    EXPECT_TRUE(logged(fmt::format("HTTPS-Port {}: listen tcp :{}: bind: address already in use", *first, *first)));
    // The pin is known all the same; the first listener goes on serving.
    EXPECT_FALSE(server->pin().empty());
    EXPECT_EQ(served(*first), "tls /x");
}

TEST_F(RemoteListener, StalledAndForeignClientsDoNotBlockOthers) {
    auto port = start(dir.path());
    ASSERT_TRUE(port.has_value());
    auto began = std::chrono::steady_clock::now();
    RawConn silent(*port);           // connects and says nothing
    RawConn seven(*port);            // seven bytes of a probe, then nothing
    seven.send("KVLPROB");
    RawConn plain(*port);            // plain HTTP on the TLS port
    plain.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    RawConn stalledTls(*port);       // the start of a TLS handshake, then nothing
    stalledTls.send(std::string("\x16\x03\x01\x00\xff\x01\x00\x00\xfb\x03\x03", 11));

    // Meanwhile others are served at once.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(served(*port), "tls /x");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);

    // The plain request is refused right away, the rest within the time limits.
    auto refused = plain.untilClosed();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->find("200"), std::string::npos);
    EXPECT_TRUE(silent.untilClosed().has_value());
    EXPECT_TRUE(stalledTls.untilClosed().has_value());
    EXPECT_TRUE(seven.untilClosed().has_value());
}

}  // namespace
}  // namespace kvl::network
