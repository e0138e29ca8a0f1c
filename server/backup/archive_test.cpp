#include "backup/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "backup/test_fixture.h"
#include "backup/zip.h"

namespace kvl::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

uint32_t le16(std::string_view b, size_t at) { return uint8_t(b[at]) | uint8_t(b[at + 1]) << 8; }

// Every local and central record of a ZIP: name, flags, method, DOS time
// and date, in file order.
struct Record {
    bool central;
    std::string name;
    uint32_t flags, method, time, date;
};
std::vector<Record> recordsOf(std::string_view b) {
    std::vector<Record> out;
    for (size_t at = 0; at + 4 <= b.size(); ++at) {
        if (b.substr(at, 4) == std::string_view("PK\3\4", 4) && at + 30 <= b.size())
            out.push_back({false, std::string(b.substr(at + 30, le16(b, at + 26))), le16(b, at + 6), le16(b, at + 8),
                           le16(b, at + 10), le16(b, at + 12)});
        else if (b.substr(at, 4) == std::string_view("PK\1\2", 4) && at + 46 <= b.size())
            out.push_back({true, std::string(b.substr(at + 46, le16(b, at + 28))), le16(b, at + 8), le16(b, at + 10),
                           le16(b, at + 12), le16(b, at + 14)});
    }
    return out;
}

std::string pythonZip(const fs::path& dir, const std::string& script) {
    fs::path out = dir / "crafted.zip";
    writeFile(dir / "craft.py", "import zipfile, sys\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n" +
                                    script + "\nz.close()\n");
    std::string log;
    EXPECT_EQ(shell("python3 " + (dir / "craft.py").string() + " " + out.string(), &log), 0) << log;
    return readFile(out);
}

std::map<std::string, std::string> kept(std::string_view zip) {
    auto entries = backup::readZip(zip, {.maxEntryBytes = backup::kMaxEntryBytes, .maxTotalBytes = backup::kMaxKeptBytes,
                                         .maxEntries = backup::kMaxArchiveRecords},
                                   backup::acceptedEntryName);
    std::map<std::string, std::string> out;
    if (entries)
        for (auto& e : *entries) out[e.name] = e.bytes;
    return out;
}

TEST(EntryNames, OnlyTheFixedNamesAndOnePictureLevel) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"data.json", true},
        {"tls-cert.pem", true},
        {"tls-key.pem", true},
        {"profilbilder/0123abcd.jpg", true},
        {"profilbilder/..jpg", true},  // a file name, harmless inside the folder
        {"DATA.JSON", false},
        {"./data.json", false},
        {"/data.json", false},
        {"notes.txt", false},
        {"profilbilder/", false},
        {"profilbilder/.jpg", false},
        {"profilbilder/x.png", false},
        {"profilbilder/x.JPG", false},
        {"profilbilder/a/b.jpg", false},
        {"profilbilder/../x.jpg", false},
        {"profilbilder/..\\..\\x.jpg", false},
        {"profilbilder\\x.jpg", false},
        {std::string("profilbilder/a\0.jpg", 19), false},
        {"../profilbilder/x.jpg", false},
        {"/etc/profilbilder/x.jpg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(backup::acceptedEntryName(c.name), c.ok) << c.name;
}

class ArchiveTest : public BackupTest {
protected:
    ArchiveTest() { makeServer(localState()); }

    // The export as the route sends it.
    std::string exported() {
        auto a = asAdmin("GET", "/api/backup/export");
        EXPECT_EQ(a.status, 200);
        return a.body;
    }
    fs::path saved(const std::string& bytes, const std::string& name = "backup.kvlbackup") {
        writeFile(tmp / name, bytes);
        return tmp / name;
    }
};

TEST_F(ArchiveTest, ExportHoldsStateCertificateAndPicturesInOrder) {
    writeFile(dataDir() / "tls-cert.pem", "-----BEGIN CERTIFICATE-----\nzert\n");
    writeFile(dataDir() / "tls-key.pem", "-----BEGIN EC PRIVATE KEY-----\nkey\n");
    fs::create_directories(dataDir() / "profilbilder/sub.jpg");  // a folder is no picture
    writeFile(dataDir() / "profilbilder/u2.jpg", std::string(300000, '\xAB'));
    writeFile(dataDir() / "profilbilder/u1.jpg", "\xFF\xD8 eins");
    writeFile(dataDir() / "profilbilder/notes.png", "x");
    fs::create_directories(recordDir());
    writeFile(recordDir() / "video.ts", "nie im Archiv");

    auto a = asAdmin("GET", "/api/backup/export");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/zip");
    EXPECT_EQ(a.header("Content-Disposition"), "attachment; filename=\"" + backup::exportName(Time::now()) + "\"");
    EXPECT_TRUE(logged("admin hat eine vollständige Sicherung (.kvlbackup) heruntergeladen"));

    auto records = recordsOf(a.body);
    std::vector<std::string> local, central;
    for (const auto& r : records) {
        (r.central ? central : local).push_back(r.name);
        EXPECT_EQ(r.method, 8u) << r.name << ": Deflate";
        EXPECT_EQ(r.time, 0u) << r.name;
        EXPECT_EQ(r.date, 0u) << r.name;
        if (!r.central) {
            EXPECT_TRUE(r.flags & 0x8) << r.name << ": sizes in a data descriptor";
        }
    }
    std::vector<std::string> want{"data.json", "tls-cert.pem", "tls-key.pem", "profilbilder/u1.jpg",
                                  "profilbilder/u2.jpg"};
    EXPECT_EQ(local, want);
    EXPECT_EQ(central, want);

    auto back = kept(a.body);
    EXPECT_EQ(back["data.json"], backup::mustJSON(*st));
    EXPECT_EQ(back["tls-key.pem"], "-----BEGIN EC PRIVATE KEY-----\nkey\n");
    EXPECT_TRUE(back["profilbilder/u2.jpg"] == std::string(300000, '\xAB')) << "picture bytes";
}

TEST_F(ArchiveTest, ExportWithoutCertificateHoldsStateAndPictures) {
    writeFile(dataDir() / "profilbilder/u1.jpg", "\xFF\xD8 eins");
    auto back = kept(exported());
    EXPECT_THAT(back, ElementsAre(Pair("data.json", ::testing::_), Pair("profilbilder/u1.jpg", "\xFF\xD8 eins")));
}

TEST_F(ArchiveTest, UnzipAndPythonAcceptTheExport) {
    writeFile(dataDir() / "tls-cert.pem", "zert");
    for (int i = 0; i < 3; ++i) writeFile(dataDir() / fmt::format("profilbilder/u{}.jpg", i), std::string(70000 * i, char('a' + i)));
    fs::path file = saved(exported());
    std::string out;
    EXPECT_EQ(shell("unzip -t " + file.string(), &out), 0) << out;
    EXPECT_THAT(out, ::testing::HasSubstr("No errors detected"));
    EXPECT_EQ(shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                    "assert z.testzip() is None; print(' '.join(z.namelist()))\" " + file.string(), &out), 0)
        << out;
    EXPECT_EQ(out, "data.json tls-cert.pem profilbilder/u0.jpg profilbilder/u1.jpg profilbilder/u2.jpg\n");
}

TEST_F(ArchiveTest, AnArchiveOfDebiansZipIsRead) {
    fs::path src = tmp / "src";
    fs::create_directories(src / "profilbilder");
    writeFile(src / "data.json", backupJSON(otherState()));
    writeFile(src / "tls-cert.pem", "zert");
    writeFile(src / "profilbilder/u-j.jpg", "\xFF\xD8 bild");
    writeFile(src / "liesmich.txt", "nein");
    std::string out;
    ASSERT_EQ(shell("cd " + src.string() + " && zip -q -r ../made.zip data.json tls-cert.pem profilbilder liesmich.txt", &out), 0) << out;
    auto b = backup::parseKvlBackup(readFile(tmp / "made.zip"));
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->data.Settings.ServerName, "Neu");
    std::vector<std::string> names;
    for (const auto& [name, bytes] : b->entries) names.push_back(name);
    EXPECT_THAT(names, ElementsAre("data.json", "profilbilder/u-j.jpg", "tls-cert.pem"));
}

TEST_F(ArchiveTest, CheckRefusesWithTheRightMessage) {
    Data notDone = otherState();
    notDone.Settings.SetupDone = false;
    Data noAdmin = otherState();
    noAdmin.Users[0].Admin = false;
    std::string good = zipOf({{"data.json", backupJSON(otherState())}});
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"empty", "", "Das ist keine .kvlbackup-Datei"},
        {"text", "PK kein zip", "Das ist keine .kvlbackup-Datei"},
        {"cut short", good.substr(0, good.size() - 30), "Das ist keine .kvlbackup-Datei"},
        {"no data.json", zipOf({{"tls-cert.pem", "x"}}), "Das ist keine gültige Kavolin-Sicherung"},
        {"data.json in a folder", zipOf({{"x/data.json", backupJSON(otherState())}}), "Das ist keine gültige Kavolin-Sicherung"},
        {"bad data.json", zipOf({{"data.json", "{kaputt"}}), "Das ist keine gültige Kavolin-Sicherung"},
        {"setup not finished", zipOf({{"data.json", backupJSON(notDone)}}), "Das ist keine gültige Kavolin-Sicherung"},
        {"no admin", zipOf({{"data.json", backupJSON(noAdmin)}}), "Die Sicherung enthält keinen Admin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = backup::parseKvlBackup(c.bytes);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error(), c.error);
    }
    EXPECT_TRUE(backup::parseKvlBackup(good));
}

TEST_F(ArchiveTest, CraftedEntriesNeverLeaveTheirPlace) {
    writeFile(tmp / "crafted.zip.state", backupJSON(otherState()));
    std::string zip = pythonZip(tmp.path(), R"PY(
z.writestr('data.json', open(sys.argv[1] + '.state').read())
for name in ['../evil.jpg', '/abs.jpg', 'profilbilder/../../x.jpg', 'profilbilder/a/b.jpg',
             'profilbilder\\x.jpg', 'profilbilder/x.png', 'notes.txt', 'profilbilder/../data.json',
             'profilbilder/nul.jpg#/../../../x', 'Profilbilder/u.jpg']:
    z.writestr(name, 'boese')
link = zipfile.ZipInfo('profilbilder/link.jpg'); link.create_system = 3; link.external_attr = 0o120777 << 16
z.writestr(link, '/etc/passwd')
folder = zipfile.ZipInfo('profilbilder/ordner.jpg/'); folder.external_attr = 0o40755 << 16
z.writestr(folder, '')
z.writestr('profilbilder/ok.jpg', 'erste')
z.writestr('profilbilder/ok.jpg', 'zweite')
)PY");
    // Python drops what follows a NUL in a name; put it in afterwards.
    for (size_t at = 0; (at = zip.find("profilbilder/nul.jpg#", at)) != std::string::npos; ++at) zip[at + 20] = '\0';
    auto b = backup::parseKvlBackup(zip);
    ASSERT_TRUE(b) << b.error();
    std::vector<std::string> names;
    for (const auto& [name, bytes] : b->entries) names.push_back(name);
    EXPECT_THAT(names, ElementsAre("data.json", "profilbilder/ok.jpg"));
    EXPECT_EQ(b->entries["profilbilder/ok.jpg"], "zweite") << "the later of two entries counts";
}

TEST_F(ArchiveTest, EntriesBeyondTheSizeLimitsAreSkipped) {
    writeFile(tmp / "crafted.zip.state", backupJSON(otherState()));
    // 60 MiB of zeros deflate to about 60 KiB; the second copy claims 10
    // bytes in both headers, the third is exactly at the limit; the last
    // inflates past its small declared size.
    std::string zip = pythonZip(tmp.path(), R"PY(
z.writestr('data.json', open(sys.argv[1] + '.state').read())
z.writestr('profilbilder/gross.jpg', bytes(60 << 20))
z.writestr('profilbilder/luege.jpg', bytes(60 << 20))
z.writestr('profilbilder/grenze.jpg', bytes(50 << 20))
z.writestr('profilbilder/klein.jpg', b'klein')
z.writestr('profilbilder/kurz.jpg', b'zwanzig Bytes lang!!')
)PY");
    // Patch the declared sizes of "luege.jpg" and "kurz.jpg" to 10 bytes in
    // their local and central records.
    for (const char* lie : {"profilbilder/luege.jpg", "profilbilder/kurz.jpg"})
        for (size_t at = 0; (at = zip.find(lie, at)) != std::string::npos; ++at) {
            bool central = zip.compare(at - 46, 4, "PK\1\2") == 0;
            size_t sizeAt = central ? at - 46 + 24 : at - 30 + 22;
            for (int i = 0; i < 4; ++i) zip[sizeAt + i] = i == 0 ? '\x0a' : '\0';
        }
    auto b = backup::parseKvlBackup(zip);
    ASSERT_TRUE(b) << b.error();
    std::vector<std::string> names;
    for (const auto& [name, bytes] : b->entries) names.push_back(name);
    EXPECT_THAT(names, ElementsAre("data.json", "profilbilder/grenze.jpg", "profilbilder/klein.jpg"));
    EXPECT_EQ(b->entries["profilbilder/grenze.jpg"].size(), 50u << 20);
}

TEST_F(ArchiveTest, TooManyRecordsIsNoBackup) {
    writeFile(tmp / "crafted.zip.state", backupJSON(otherState()));
    std::string zip = pythonZip(tmp.path(), R"PY(
z.writestr('data.json', open(sys.argv[1] + '.state').read())
for i in range(10000):
    z.writestr('n%d' % i, b'')
)PY");
    auto b = backup::parseKvlBackup(zip);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "Das ist keine .kvlbackup-Datei");
    EXPECT_EQ(backup::directoryNames(zip, 1 << 20).value_or(std::vector<std::string_view>{}).size(), 10001u);
}

TEST_F(ArchiveTest, KeptEntriesTogetherStayWithinTheUploadSize) {
    std::string big(30u << 20, 'z'), zip;
    {
        backup::ZipWriter w([&zip](std::string_view b) {
            zip.append(b);
            return true;
        });
        ASSERT_TRUE(w.begin("data.json") && w.data(backupJSON(otherState())));
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(w.begin(fmt::format("profilbilder/{}.jpg", i)) && w.data(big));
        ASSERT_TRUE(w.close());
    }
    big.clear();
    big.shrink_to_fit();
    auto b = backup::parseKvlBackup(zip);
    ASSERT_TRUE(b) << b.error();
    uint64_t total = 0;
    for (const auto& [name, bytes] : b->entries) total += bytes.size();
    EXPECT_LE(total, backup::kMaxKeptBytes);
    EXPECT_EQ(b->entries.size(), 7u) << "data.json and six pictures of 30 MiB";
}

}  // namespace
}  // namespace kvl::test
