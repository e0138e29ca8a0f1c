/*
 * Tests the Linux autostart helpers against real files. It checks how execArgument quotes and
 * escapes an Exec argument, where autostartFile places the entry, and whether enabling, disabling
 * and reading an entry agree on disk. The AutostartFiles fixture points XDG_CONFIG_HOME at a new
 * temporary folder before each test and restores the saved variables afterwards, so the user's own
 * autostart folder is never touched.
 */
#include "linux/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testsupport.h"

namespace kvl::launcher {
namespace {

namespace fs = std::filesystem;

// Each pair is C++ source, so every backslash in a result is written twice here. For $, backtick
// and double quote, the Exec quoting adds one backslash, and the string-value escaping doubles it,
// giving two. A percent sign is doubled and needs no quotes. Tab and newline force quotes and
// become the escapes \t and \n.
TEST(Autostart, ExecArgumentQuotingAndEscaping) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/kavolinbar", "/usr/bin/kavolinbar"},
        {"/opt/Kavolin Media Server/kavolinbar", "\"/opt/Kavolin Media Server/kavolinbar\""},
        {"/x/$HOME/`id`", "\"/x/\\\\$HOME/\\\\`id\\\\`\""},
        {"/x/\"q\"", "\"/x/\\\\\"q\\\\\"\""},
        {"/x/a\\b", "\"/x/a\\\\\\\\b\""},  // four backslashes for one
        {"/x/100%", "/x/100%%"},
        {"/x/a\tb", "\"/x/a\\tb\""},
        {"/x/a\nb", "\"/x/a\\nb\""},
    };
    // Streaming `in` names the failing input in the message.
    for (auto [in, out] : cases) EXPECT_EQ(execArgument(in), out) << in;
}

class AutostartFiles : public ::testing::Test {
protected:
    // Only variables that have a value are saved, so TearDown has something to put back.
    void SetUp() override {
        for (const char* v : {"XDG_CONFIG_HOME", "HOME"})
            if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
        setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
    }
    void TearDown() override {
        // Unset first, so that when XDG_CONFIG_HOME had no value before the test it does not keep
        // pointing into the temporary folder.
        unsetenv("XDG_CONFIG_HOME");
        for (auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    }
    // Each test's config folder lies under this folder.
    test::TempDir tmp_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(AutostartFiles, FileFollowsXdgConfigHome) {
    EXPECT_EQ(autostartFile(), tmp_.path() / "config/autostart/kavolinbar.desktop");
    setenv("XDG_CONFIG_HOME", "relative/config", 1);  // only absolute values count
    setenv("HOME", tmp_.path().c_str(), 1);
    // The relative value is ignored, so the entry falls back to $HOME/.config.
    EXPECT_EQ(autostartFile(), tmp_.path() / ".config/autostart/kavolinbar.desktop");
}

TEST_F(AutostartFiles, EnableAndDisable) {
    fs::path file = autostartFile();
    EXPECT_FALSE(autostartEnabled(file));

    // The path contains spaces, so the Exec line must carry it in double quotes.
    ASSERT_TRUE(enableAutostart(file, "/opt/Kavolin Media Server/kavolinbar"));
    EXPECT_TRUE(autostartEnabled(file));
    std::string text = test::readFile(file);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    EXPECT_NE(text.find("\nExec=\"/opt/Kavolin Media Server/kavolinbar\"\n"), std::string::npos) << text;
    // The atomic write may leave no temporary sibling behind.
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    ASSERT_TRUE(disableAutostart(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(autostartEnabled(file));
    EXPECT_TRUE(disableAutostart(file));  // already gone
}

TEST_F(AutostartFiles, EntriesSwitchedOffCountAsDisabled) {
    fs::path file = autostartFile();
    fs::create_directories(file.parent_path());
    const std::pair<const char*, bool> cases[] = {
        {"[Desktop Entry]\nExec=kavolinbar\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=kavolinbar\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=kavolinbar\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=kavolinbar\n[Desktop Action x]\nHidden=true\n", true},
    };
    for (auto [text, enabled] : cases) {
        // Each case overwrites the same file, so nothing from an earlier case carries over.
        test::writeFile(file, text);
        EXPECT_EQ(autostartEnabled(file), enabled) << text;
    }
}

TEST_F(AutostartFiles, EnableFailsWhenTheFolderCannotBeMade) {
    // A plain file named config takes the folder's place, so config/autostart cannot be created
    // and enabling must report an error.
    test::writeFile(tmp_.path() / "config", "a file where the folder belongs");
    fs::path file = autostartFile();
    EXPECT_FALSE(enableAutostart(file, "/usr/bin/kavolinbar"));
    EXPECT_FALSE(autostartEnabled(file));
}

}  // namespace
}  // namespace kvl::launcher
