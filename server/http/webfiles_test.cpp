/*
 * Tests the embedded web file table. It checks that the table is sorted by path, that lookups
 * match whole names only, and that each folder prefix of an embedded path counts as a folder only
 * when written without a trailing slash.
 */
#include "webfiles.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kvl {
namespace {

TEST(WebFiles, TableIsSortedAndFindsExactNamesOnly) {
    auto files = webFiles();
    ASSERT_FALSE(files.empty());
    // The table must be ordered by path. This uses the same comparison on `path` that the lookups
    // are expected to agree with.
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end(), [](const WebFile& a, const WebFile& b) { return a.path < b.path; }));

    const WebFile* index = findWebFile("index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->contentType, "text/html; charset=utf-8");
    for (std::string_view ref : {"\"style.css\"", "\"app.js\"", "\"i18n.js\"", "\"legal.js\"", "logo.svg"}) {
        EXPECT_NE(index->data.find(ref), std::string_view::npos) << ref;
    }
    for (std::string_view name : {"app.js", "i18n.js", "legal.js", "style.css", "logo.svg"}) {
        const WebFile* f = findWebFile(name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_FALSE(f->data.empty()) << name;
    }
    // A leading or trailing slash, a missing extension or an empty name all miss, because only the
    // whole stored path matches.
    EXPECT_EQ(findWebFile("/index.html"), nullptr);
    EXPECT_EQ(findWebFile("index.html/"), nullptr);
    EXPECT_EQ(findWebFile("index"), nullptr);
    EXPECT_EQ(findWebFile(""), nullptr);
}

TEST(WebFiles, FoldersAreThePrefixesOfEmbeddedPaths) {
    for (const WebFile& f : webFiles()) {
        // A top-level file has no slash and names no folder. For "a/b/c.js" the folder checked is
        // "a/b".
        auto slash = f.path.rfind('/');
        if (slash == std::string_view::npos) {
            EXPECT_FALSE(isWebFolder(f.path)) << f.path;
            continue;
        }
        std::string_view folder = f.path.substr(0, slash);
        EXPECT_TRUE(isWebFolder(folder)) << folder;
        EXPECT_FALSE(isWebFolder(std::string(folder) + "/")) << folder;
    }
    EXPECT_FALSE(isWebFolder(""));
    EXPECT_FALSE(isWebFolder("no-such-folder"));
}

}  // namespace
}  // namespace kvl
