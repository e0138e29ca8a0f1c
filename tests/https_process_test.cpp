// The remote HTTPS port of the real binary with the clients apps and
// administrators use: curl over HTTP/2 and HTTP/1.1, openssl, nghttp, and a
// raw socket for the port-test probe.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>

#include "http/listener_test_client.h"
#include "testsupport.h"

namespace kvl::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The token of the paired device d1 in the state. It is sent both as a Bearer header and as the
// token query parameter.
const std::string kToken = "7a1f0c2a9b8d7e6f5e1f0c2a9b8d7e6f5e1f0c2a9b8d7e6f5e1f0c2a9b8d7e6f";

class HttpsProcess : public ::testing::Test {
protected:
    // The clip is encoded once and shared by every test of the suite. If ffmpeg fails, clip is
    // cleared, so each SetUp then stops at its ASSERT_FALSE(clip.empty()).
    static void SetUpTestSuite() {
        clips = new TempDir();
        clip = (clips->path() / "clip.ts").string();
        // Eleven segments of about six seconds.
        ToolRun made = runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "64",
                            "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-f", "mpegts", clip});
        if (made.status != 0) {
            ADD_FAILURE() << "ffmpeg could not make the clip: " << made.err;
            clip.clear();
        }
    }
    // Deletes the folder holding the shared clip once the suite has run.
    static void TearDownTestSuite() {
        delete clips;
        clips = nullptr;
    }

    // Each test gets its own free remote port and a state with device d1, whose token is kToken.
    // The state also holds a finished recording rec1 that points at the clip and stores its size.
    void SetUp() override {
        ASSERT_FALSE(clip.empty());
        remotePort = freePort();
        std::string state = stateWithAdmin(
            "admin", "geheim123",
            R"("devices":[{"id":"d1","name":"Tablet","profile":"Familie","profileId":"pf1","token":")" + kToken +
                R"(","paired":"2025-01-01T00:00:00Z"}],)"
                R"("recordings":[{"id":"rec1","title":"Testbild","status":"done","file":")" + clip +
                R"(","size":)" + std::to_string(fs::file_size(clip)) + "}]");
        // Replaces the 14-character text "recordDir":"" with remoteOn, remotePort and a recordings
        // folder inside the test's temporary folder. It requires stateWithAdmin to produce exactly
        // that text; otherwise find returns npos and replace throws std::out_of_range.
        state.replace(state.find(R"("recordDir":"")"), 14,
                      R"("remoteOn":true,"remotePort":)" + std::to_string(remotePort) + R"(,"recordDir":")" +
                          (t.path() / "aufnahmen").string() + "\"");
        writeFile(t / "data" / "data.json", state);
        // HOME points at the test's temporary folder, so whatever the server places under HOME
        // stays inside it.
        srv = std::make_unique<ServerProcess>(ServerProcess::Options{t / "data", {}, {{"HOME", t.path().string()}}});
        ASSERT_TRUE(srv->waitReady()) << srv->child().err();
        tls = "https://127.0.0.1:" + std::to_string(remotePort);
    }

    // Body of a curl call (-k: the certificate is self-signed; its pin is
    // checked on its own below).
    ToolRun curl(std::vector<std::string> args) {
        // -s suppresses curl's progress output, and -k accepts the self-signed certificate.
        std::vector<std::string> argv = {"curl", "-sk"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runTool(argv);
    }

    // Path of the shared clip, or empty if it could not be made.
    static inline std::string clip;
    static inline TempDir* clips = nullptr;
    TempDir t;
    // The server is held by pointer so a test can stop it and start another on the same data
    // folder.
    std::unique_ptr<ServerProcess> srv;
    int remotePort = 0;
    std::string tls;
};

TEST_F(HttpsProcess, BothProtocolsAnswerLikeTheWebPort) {
    const std::string web = srv->base();
    const std::string fileUrl = "/api/recordings/rec1/file?token=" + kToken;
    const std::string clipBytes = readFile(clip);
    for (std::string proto : {"--http2", "--http1.1"}) {
        SCOPED_TRACE(proto);
        // -w appends a newline and the negotiated HTTP version. The last line is therefore "2" or
        // "1.1", and everything before the last newline is the body.
        auto info = curl({proto, "-w", "\n%{http_version}", tls + "/api/info"});
        ASSERT_EQ(info.status, 0) << info.err;
        auto nl = info.out.rfind('\n');
        EXPECT_EQ(info.out.substr(nl + 1), proto == "--http2" ? "2" : "1.1");
        // Over both protocols, the HTTPS answer must be byte-for-byte the web port's answer.
        EXPECT_EQ(info.out.substr(0, nl), httpGet(web + "/api/info").body);

        TempDir d;
        // The inclusive range 1000-188999 covers 188000 bytes, which is why the comparison takes
        // substr(1000, 188000). 206 is Partial Content.
        auto part = curl({proto, "-r", "1000-188999", "-o", (d / "part").string(), "-w", "%{http_code}", tls + fileUrl});
        EXPECT_EQ(part.out, "206");
        EXPECT_TRUE(readFile(d / "part") == clipBytes.substr(1000, 188000));
    }
}

TEST_F(HttpsProcess, CertificateAndPinMatchTheStatusAnswer) {
    // s_client offers h2 first and prints the server certificate as a PEM block inside its output.
    // Writing the whole output to a file works because openssl x509 reads the first PEM block it
    // finds.
    auto shown = runTool({"openssl", "s_client", "-alpn", "h2,http/1.1", "-connect", "127.0.0.1:" + std::to_string(remotePort)});
    EXPECT_NE(shown.out.find("ALPN protocol: h2"), std::string::npos) << shown.out;
    writeFile(t / "shown.pem", shown.out);
    auto text = runTool({"openssl", "x509", "-in", (t / "shown.pem").string(), "-noout", "-text"});
    for (std::string want : {"Subject: CN = Kavolin Media Server", "Issuer: CN = Kavolin Media Server",
                             "DNS:kavolin.local", "Digital Signature", "TLS Web Server Authentication",
                             "ASN1 OID: prime256v1", "Signature Algorithm: ecdsa-with-SHA256"})
        EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
    // The fingerprint line has the form "...Fingerprint=AB:CD:...". Keeping only the hex digits
    // after '=' and lower-casing them gives 32 bytes, which is 64 characters.
    auto fp = runTool({"openssl", "x509", "-in", (t / "shown.pem").string(), "-noout", "-fingerprint", "-sha256"});
    std::string pin;
    for (char c : fp.out.substr(fp.out.find('=') + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c))) pin += char(std::tolower(c));
    }
    ASSERT_EQ(pin.size(), 64u);

    // A device sees the pin and the identity, over either port.
    for (const std::string& base : {srv->base(), tls}) {
        // The device token reads /api/status over the plain web port and over TLS alike. Both must
        // report the certificate's pin.
        auto status = curl({"-H", "Authorization: Bearer " + kToken, base + "/api/status"});
        auto o = boost::json::parse(status.out).as_object();
        EXPECT_EQ(o.at("pin").as_string(), pin) << base;
        EXPECT_EQ(o.at("serverId").as_string().size(), 24u);
        EXPECT_EQ(o.at("secretHash").as_string().size(), 64u);
    }
    // The same pin after a restart: the pair on disk is kept.
    srv.reset();
    srv = std::make_unique<ServerProcess>(ServerProcess::Options{t / "data", {}, {{"HOME", t.path().string()}}});
    ASSERT_TRUE(srv->waitReady());
    auto again = curl({"-H", "Authorization: Bearer " + kToken, srv->base() + "/api/status"});
    EXPECT_EQ(boost::json::parse(again.out).as_object().at("pin").as_string(), pin);
}

TEST_F(HttpsProcess, NghttpFetchesAPlaylistAndTenSegmentsOverOneConnection) {
    auto playlist = curl({"--http2", tls + "/api/recordings/rec1/hls.m3u8?token=" + kToken});
    std::vector<std::string> segs;
    std::istringstream lines(playlist.out);
    // Playlist lines starting with "seg/" are segment paths relative to the recording's path. At
    // least ten are needed for the nghttp run below.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("seg/")) segs.push_back(line);
    ASSERT_GE(segs.size(), 10u) << playlist.out;

    // -n discards the bodies and -v prints the frames. All eleven URLs given to one nghttp call
    // are fetched over one connection.
    std::vector<std::string> argv = {"nghttp", "-v", "-n", tls + "/api/recordings/rec1/hls.m3u8?token=" + kToken};
    for (size_t i = 0; i < 10; ++i) argv.push_back(tls + "/api/recordings/rec1/" + segs[i]);
    auto r = runTool(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    // One connection: one TLS handshake, eleven streams, each answered 200.
    auto count = [&](std::string_view what) {
        size_t n = 0;
        for (size_t at = 0; (at = r.out.find(what, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count("] Connected"), 1u) << r.out.substr(0, 2000);
    EXPECT_EQ(count("negotiated protocol: h2"), 1u) << r.out.substr(0, 2000);
    // Eleven 200 statuses: the playlist plus ten segments.
    size_t ok = count(":status: 200");
    EXPECT_EQ(ok, 11u) << r.out.substr(0, 4000);

    // A segment's bytes are the same over HTTP/2 as on the web port.
    TempDir d;
    // The fourth segment is fetched over HTTP/2 and compared byte for byte with the same path on
    // the plain web port.
    curl({"--http2", "-o", (d / "seg").string(), tls + "/api/recordings/rec1/" + segs[3]});
    EXPECT_TRUE(readFile(d / "seg") == httpGet(srv->base() + "/api/recordings/rec1/" + segs[3]).body);
}

TEST_F(HttpsProcess, TheRemoteGateAppliesOnTheHttpsPort) {
    // From loopback, the forwarded address stands for the client: outside.
    const std::string outside = "X-Forwarded-For: 203.0.113.7";
    // The code is kept as text because curl's -w prints it as text at the end of the output.
    struct Case {
        std::string url;
        std::vector<std::string> headers;
        std::string code;
        std::string bodyPart;
    } cases[] = {
        {tls + "/", {outside}, "403", "Nur im Heimnetz erreichbar"},
        {tls + "/api/status", {outside}, "403", "Nur im Heimnetz möglich"},
        {tls + "/api/info", {outside}, "200", "\"app\":\"kavolind\""},
        {tls + "/api/recordings", {outside, "Authorization: Bearer " + kToken}, "200", "rec1"},
        {tls + "/api/settings", {outside, "Authorization: Bearer " + kToken}, "403", "Nur im Heimnetz möglich"},
        {srv->base() + "/api/info", {outside}, "403", "Von unterwegs nur über HTTPS erreichbar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // -D writes the response headers to t/head, overwriting it on each call. -w appends a
        // newline and the status code.
        std::vector<std::string> args = {"--http2", "-D", (t / "head").string(), "-w", "\n%{http_code}"};
        for (const auto& h : c.headers) {
            args.push_back("-H");
            args.push_back(h);
        }
        args.push_back(c.url);
        auto r = curl(args);
        EXPECT_TRUE(r.out.ends_with("\n" + c.code)) << r.out;
        EXPECT_NE(r.out.find(c.bodyPart), std::string::npos) << r.out;
        // HSTS is checked only for successful TLS answers. The header name is matched in lower
        // case because HTTP/2 sends header names in lower case.
        if (c.url.starts_with(tls) && c.code == "200") {
            EXPECT_NE(readFile(t / "head").find("strict-transport-security: max-age=31536000"), std::string::npos);
        }
    }
}

TEST_F(HttpsProcess, ProbeIsAnsweredBeforeTls) {
    // A raw TCP client on the TLS port. The probe line goes out as plain text before any
    // handshake.
    listenertest::Client probe(remotePort);
    probe.send("KVLPROBE 1234\n");
    std::string got;
    // The server answers with one line and then closes the connection.
    EXPECT_TRUE(probe.closedByServer(&got));
    // No port test has run: no nonce to show.
    EXPECT_EQ(got, "KVLOK \n");
    // After the probe the same port still speaks TLS and serves the same body as the web port.
    EXPECT_EQ(curl({"--http2", tls + "/api/info"}).out, httpGet(srv->base() + "/api/info").body);
}

}  // namespace
}  // namespace kvl::test
