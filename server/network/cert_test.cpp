#include "network/cert.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "core/digest.h"
#include "testsupport.h"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Standard output of a shell command; the test fails when it exits non-zero.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(("(" + cmd + ") 2>/dev/null").c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return out;
    }
    std::array<char, 4096> buf;
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int status = ::pclose(p);
    EXPECT_EQ(status, 0) << cmd;
    return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

bool isLowerHex64(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }

// "YYYY-MM-DD HH:MM:SSZ" (openssl -dateopt iso_8601) as Unix seconds.
time_t isoTime(const std::string& text) {
    std::tm tm{};
    if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return -1;
    return timegm(&tm);
}

std::string field(const std::string& out, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(name + "=([^\n]*)"))) return "";
    return m[1];
}

class CertTest : public ::testing::Test {
public:
    fs::path certFile() const { return dir_ / kCertFile; }
    fs::path keyFile() const { return dir_ / kKeyFile; }

    std::string created() {
        auto loaded = loadOrCreateCert(dir_.path());
        EXPECT_TRUE(loaded.has_value()) << loaded.error();
        return loaded ? loaded->pin : "";
    }

    TempDir dir_;
};

TEST_F(CertTest, FirstStartWritesAPrivatePairAndLaterStartsKeepThePin) {
    const std::string pin = created();
    EXPECT_TRUE(isLowerHex64(pin)) << pin;
    EXPECT_EQ(modeOf(certFile()), 0600u);
    EXPECT_EQ(modeOf(keyFile()), 0600u);
    EXPECT_TRUE(readFile(certFile()).starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(readFile(keyFile()).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));

    const std::string certBefore = readFile(certFile());
    auto again = loadOrCreateCert(dir_.path());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->pin, pin);
    EXPECT_EQ(readFile(certFile()), certBefore);
    ASSERT_EQ(again->cert.chain.size(), 1u);
    ASSERT_TRUE(again->cert.key);
    EXPECT_EQ(EVP_PKEY_get_base_id(again->cert.key.get()), EVP_PKEY_EC);
}

TEST_F(CertTest, TheCertificateIsTheSelfSignedServerTemplate) {
    const time_t before = std::time(nullptr);
    created();
    const time_t after = std::time(nullptr);
    const std::string text = run("openssl x509 -noout -text -in " + quoted(certFile()));

    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
    EXPECT_NE(text.find("Issuer: CN = Kavolin Media Server\n"), std::string::npos);
    EXPECT_NE(text.find("Subject: CN = Kavolin Media Server\n"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (256 bit)"), std::string::npos);
    EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex("X509v3 Key Usage: critical\\n\\s+Digital Signature\\n")));
    EXPECT_TRUE(std::regex_search(text, std::regex("X509v3 Extended Key Usage: \\n\\s+TLS Web Server Authentication\\n")));
    EXPECT_TRUE(std::regex_search(text, std::regex("X509v3 Subject Alternative Name: \\n\\s+DNS:kavolin.local\\n")));
    // Exactly those three extensions: no basic constraints, no key identifiers, no IP addresses.
    const std::string extensions = text.substr(text.find("X509v3 extensions:"));
    const std::regex extension("\\n\\s+X509v3 ");
    EXPECT_EQ(std::distance(std::sregex_iterator(extensions.begin(), extensions.end(), extension),
                            std::sregex_iterator()),
              3);
    EXPECT_EQ(text.find("IP Address"), std::string::npos);
    EXPECT_EQ(text.find("Basic Constraints"), std::string::npos);

    const std::string dates = run("openssl x509 -noout -dates -serial -dateopt iso_8601 -in " + quoted(certFile()));
    const time_t notBefore = isoTime(field(dates, "notBefore"));
    EXPECT_GE(notBefore, before - 3600);
    EXPECT_LE(notBefore, after - 3600);
    // Twenty calendar years after the creation second, which is one hour after notBefore.
    std::tm end{};
    const time_t createdAt = notBefore + 3600;
    gmtime_r(&createdAt, &end);
    end.tm_year += 20;
    EXPECT_EQ(isoTime(field(dates, "notAfter")), timegm(&end)) << dates;
    // Serial: a non-negative integer below 2^62, at most 16 hex digits with the top two bits clear.
    const std::string serial = field(dates, "serial");
    ASSERT_FALSE(serial.empty());
    ASSERT_LE(serial.size(), 16u) << serial;
    EXPECT_LT(std::stoull(serial, nullptr, 16), 1ull << 62);

    run("openssl ec -noout -check -in " + quoted(keyFile()));  // fails the test unless the key is sound
    EXPECT_NE(run("openssl ec -noout -text -in " + quoted(keyFile())).find("NIST CURVE: P-256"), std::string::npos);
    // Key and certificate belong together.
    EXPECT_EQ(run("openssl x509 -noout -pubkey -in " + quoted(certFile())),
              run("openssl pkey -pubout -in " + quoted(keyFile())));
}

TEST_F(CertTest, ThePinIsTheSha256OfTheDerCertificate) {
    const std::string pin = created();
    const std::string digest =
        run("openssl x509 -outform DER -in " + quoted(certFile()) + " | openssl dgst -sha256 -r");
    EXPECT_EQ(digest.substr(0, 64), pin);
    EXPECT_EQ(certFingerprint(TlsCertificate{}), "");
}

TEST_F(CertTest, AMissingDamagedOrMismatchedPairIsReplaced) {
    struct Row {
        const char* what;
        std::function<void(CertTest&)> damage;
    };
    const std::vector<Row> rows = {
        {"key deleted", [](CertTest& t) { fs::remove(t.keyFile()); }},
        {"certificate deleted", [](CertTest& t) { fs::remove(t.certFile()); }},
        {"certificate is text", [](CertTest& t) { writeFile(t.certFile(), "kein Zertifikat\n"); }},
        {"certificate block broken",
         [](CertTest& t) {
             std::string pem = readFile(t.certFile());
             pem.replace(40, 8, "!!!!!!!!");
             writeFile(t.certFile(), pem);
         }},
        {"certificate block holds no certificate",
         [](CertTest& t) {
             writeFile(t.certFile(), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
         }},
        {"key empty", [](CertTest& t) { writeFile(t.keyFile(), ""); }},
        {"key of another pair",
         [](CertTest& t) {
             run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + quoted(t.keyFile()));
         }},
        {"key encrypted",
         [](CertTest& t) {
             const std::string plain = readFile(t.keyFile());
             run("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:geheim -in " + quoted(t.keyFile()) + " -out " +
                 quoted(t.dir_ / "enc.pem"));
             fs::rename(t.dir_ / "enc.pem", t.keyFile());
             ASSERT_NE(readFile(t.keyFile()), plain);
         }},
        {"certificate is a directory",
         [](CertTest& t) {
             fs::remove(t.certFile());
             fs::remove(t.keyFile());
             fs::create_directory(t.certFile());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(certFile());
        fs::remove_all(keyFile());
        const std::string first = created();
        row.damage(*this);
        if (fs::is_directory(certFile())) {
            // A folder in the way cannot be replaced: the reload reports it.
            auto loaded = loadOrCreateCert(dir_.path());
            ASSERT_FALSE(loaded.has_value());
            EXPECT_NE(loaded.error().find(kCertFile), std::string::npos) << loaded.error();
            continue;
        }
        std::error_code ignored;
        fs::permissions(certFile(), fs::perms(0644), ignored);
        const std::string second = created();
        EXPECT_TRUE(isLowerHex64(second));
        EXPECT_NE(second, first);
        EXPECT_EQ(modeOf(certFile()), 0600u);
        EXPECT_EQ(modeOf(keyFile()), 0600u);
        EXPECT_TRUE(loadCertPair(certFile(), keyFile()).has_value());
    }
}

TEST_F(CertTest, AnExistingPairIsUsedAsItIsEvenWhenExpired) {
    // An expired certificate with a PKCS #8 key, made by openssl's own CA tool.
    const TempDir ca;
    writeFile(ca / "ca.cnf",
              "[ca]\ndefault_ca=c\n[c]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\npolicy=p\n"
              "default_md=sha256\n[p]\ncommonName=supplied\n");
    writeFile(ca / "index.txt", "");
    writeFile(ca / "serial", "01\n");
    run("cd " + quoted(ca.path()) +
        " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out r.csr "
        "-subj /CN=alt && openssl ca -batch -notext -config ca.cnf -selfsign -keyfile k.pem -in r.csr "
        "-startdate 20200101000000Z -enddate 20210101000000Z -out c.pem");
    // A second certificate after the leaf makes a chain; only the leaf counts for the pin.
    writeFile(certFile(), readFile(ca / "c.pem") + readFile(ca / "c.pem"));
    writeFile(keyFile(), readFile(ca / "k.pem"));
    const std::string certBefore = readFile(certFile());

    auto loaded = loadOrCreateCert(dir_.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(readFile(certFile()), certBefore);
    EXPECT_EQ(loaded->cert.chain.size(), 2u);
    EXPECT_EQ(loaded->pin, run("openssl x509 -outform DER -in " + quoted(ca / "c.pem") + " | openssl dgst -sha256 -r")
                               .substr(0, 64));
}

TEST_F(CertTest, WhenTheFilesCannotBeWrittenTheLoadErrorIsReturned) {
    auto loaded = loadOrCreateCert(dir_ / "fehlt");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().find(kCertFile), std::string::npos) << loaded.error();
}

TEST(SecretHash, IsTheLowerHexSha256OfTheText) {
    EXPECT_EQ(secretHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(secretHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kvl
