/*
 * Tests the probe nonce on its own, then the full remote listener through a fixture that opens a
 * fresh store, server and runtime per test. The fixture's start() writes a free port into the
 * settings and launches the listener with a handler that echoes whether the request came over TLS.
 * External curl and openssl runs check what a real client sees: the TLS answer, the presented
 * certificate against the stored pin, and probe replies. Further cases cover damaged certificate
 * pairs, an unusable data folder, a taken port, and clients that stall or speak the wrong
 * protocol.
 */
#include "network/https.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/digest.h"
#include "core/log.h"
#include "core/store.h"
#include "http/listener_test_client.h"
#include "testsupport.h"

namespace kvl::network {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using listenertest::Client;

// Keeps only the tool's standard output; each run is limited to 30 s.
std::string runText(std::vector<std::string> argv) { return test::runTool(std::move(argv), 30s).out; }

// Matches a whole log message exactly, anywhere in the log, where the missing-certificate test
// below checks only a prefix of the first entry.
bool logged(std::string_view text) {
    for (const auto& e : logEntries()) {
        if (e.Msg == text) return true;
    }
    return false;
}

// The nonce is valid for 90 s: at 0 s and 60 s it is answered, and at 91 s the answer is empty.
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
    // Eight is the length of "KVLPROBE".
    EXPECT_EQ(hook.prefixLength, 8u);
    EXPECT_EQ(hook.onFirstBytes("KVLPROBE"), "KVLOK 0123456789abcdef0123456789abcdef\n");
    // A seven-byte prefix, a lower-case marker and other eight-byte starts all give nullopt, so
    // they fall through to TLS.
    for (std::string_view other : {"KVLPROB", "kvlprobe", "\x16\x03\x01\x02\x00\x01\x00\x01", "GET / HT"})
        EXPECT_EQ(hook.onFirstBytes(other), std::nullopt) << other;
}

class RemoteListener : public ::testing::Test {
protected:
    // The log is reset so log checks see only this test's entries.
    void SetUp() override {
        resetLogForTest();
        auto opened = Store::open(dir.path() / "state");
        ASSERT_TRUE(opened.has_value());
        store = std::move(*opened);
        server = std::make_unique<Server>(*store);
    }
    // Tests may replace rt; whichever runtime is current at the end is stopped.
    void TearDown() override { rt->stop(); }

    // Starts the listener on a free port with the certificate files in `dataDir`.
    std::optional<int> start(const fs::path& dataDir) {
        int free = test::freePort();
        // startRemoteListener binds server.remotePort(), so the free port must be in the settings
        // before the call.
        store->Do([&](Data& d) { d.Settings.RemotePort = free; });
        return startRemoteListener(*server, *rt, dataDir, probe, [](Request& req, Response& res) {
            // The reply "tls /x" proves that the request arrived over TLS and reached the handler.
            res.send(200, std::string(req.tls ? "tls " : "plain ") + req.path);
        });
    }

    std::string served(int port) {
        // -k accepts the self-made certificate that no authority signed.
        return runText({"curl", "-sk", "--http2", "https://127.0.0.1:" + std::to_string(port) + "/x"});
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
    std::string pem = runText({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(*port)});
    // The s_client transcript is saved so that openssl x509 can extract the certificate shown in
    // it as DER.
    test::writeFile(dir / "shown.pem", pem);
    std::string der = runText({"openssl", "x509", "-in", (dir / "shown.pem").string(), "-outform", "DER"});
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(server->pin(), secretHash(der));
    // 64 characters is the hex length of a SHA-256 digest.
    EXPECT_EQ(server->pin().size(), 64u);

    probe.set("feedc0de", 90s);
    Client p(*port);
    // Bytes after the eight-byte marker do not change the answer.
    p.send("KVLPROBE x\n");
    std::string got;
    // The server writes the answer and closes the connection itself.
    EXPECT_TRUE(p.closedByServer(&got));
    EXPECT_EQ(got, "KVLOK feedc0de\n");
    // A TLS client right after is not disturbed.
    EXPECT_EQ(served(*port), "tls /x");
}

// Each case damages a freshly made pair, so the listener must make a new pair, and its pin then
// differs from the first one.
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
        // A new runtime per case lets the next start() bind its own free port while the previous
        // listener is gone.
        rt->stop();
        rt = HttpRuntime::create(2);
    }
}

TEST_F(RemoteListener, NoCertificateMeansNoHttps) {
    // A data folder that is a file: nothing can be written below it.
    test::writeFile(dir / "plain-file", "x");
    // A data folder that is a regular file makes loadOrCreateCert fail.
    EXPECT_FALSE(start(dir / "plain-file").has_value());
    // setPin is reached only after a certificate loads, so the pin stays empty.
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
    // A second start on the same port fails at bind; the message embeds the port twice.
    EXPECT_TRUE(logged(fmt::format("HTTPS-Port {}: listen tcp :{}: bind: address already in use", *first, *first)));
    // The pin is known all the same; the first listener goes on serving.
    EXPECT_FALSE(server->pin().empty());
    EXPECT_EQ(served(*first), "tls /x");
}

TEST_F(RemoteListener, StalledAndForeignClientsDoNotBlockOthers) {
    auto port = start(dir.path());
    ASSERT_TRUE(port.has_value());
    auto began = std::chrono::steady_clock::now();
    // Read limits past the listener's own 10 s for the first bytes.
    Client silent(*port, 0, 15);      // connects and says nothing
    Client seven(*port, 0, 15);       // seven bytes of a probe, then nothing
    seven.send("KVLPROB");
    Client plain(*port, 0, 15);       // plain HTTP on the TLS port
    plain.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    Client stalledTls(*port, 0, 15);  // the start of a TLS handshake, then nothing
    stalledTls.send(std::string("\x16\x03\x01\x00\xff\x01\x00\x00\xfb\x03\x03", 11));

    // Meanwhile others are served at once.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(served(*port), "tls /x");
    // Staying under 8 s, below the 10 s header limit, shows that the served requests did not wait
    // behind the stalled clients.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);

    // The plain request is refused without an answer, the rest are closed
    // within the time limits.
    std::string answer;
    EXPECT_TRUE(plain.closedByServer(&answer));
    // The plain HTTP request is closed without any 200 reply.
    EXPECT_EQ(answer.find("200"), std::string::npos);
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_TRUE(stalledTls.closedByServer());
    EXPECT_TRUE(seven.closedByServer());
}

}  // namespace
}  // namespace kvl::network
