/*
 * Tests the site handler from the outside. SiteFixture builds it before each test with the stamp
 * "abc123" and sends GET requests into a MemoryResponse. The cases check how names are stamped,
 * which paths give the page and which give a file or a redirect, the cache headers for scripts and
 * styles versus images, and that embedded files honour ranges and If-Modified-Since.
 */
#include "static_site.h"

#include <gtest/gtest.h>

#include "webfiles.h"

namespace kvl {
namespace {

struct SiteFixture : ::testing::Test {
    Time started = Time::now();
    Handler site;

    void SetUp() override { site = siteHandler(started, "abc123"); }

    MemoryResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        Request req = makeRequest("GET", target);
        for (auto& [k, v] : headers) req.headers.add(k, v);
        MemoryResponse res;
        site(req, res);
        return res;
    }
};

TEST(Page, AssetNamesGetTheStamp) {
    // Only quoted names change: the trailing unquoted app.js and the quoted "other.js" must come
    // back as they were.
    std::string html = R"(<link href="style.css"><script src="app.js"></script><script src="i18n.js"></script>)"
                       R"(<script src="legal.js"></script><script src="app.js"></script> "other.js" app.js)";
    EXPECT_EQ(rewritePage(html, "s1"),
              R"(<link href="style.css?v=s1"><script src="app.js?v=s1"></script><script src="i18n.js?v=s1"></script>)"
              R"(<script src="legal.js?v=s1"></script><script src="app.js?v=s1"></script> "other.js" app.js)");
}

TEST_F(SiteFixture, PageFilesAndRedirects) {
    struct Case {
        std::string target;
        int status;
        std::string location;
        bool page;
    };
    std::vector<Case> cases = {
        {"/", 200, "", true},
        {"/recordings", 200, "", true},      // unknown: the page
        {"/api/whatever", 200, "", true},
        {"/index.html", 301, "./", false},
        {"/index.html?x=1", 301, "./?x=1", false},
        {"/avatars", 301, "avatars/", false},  // a folder gets its slash
        {"/avatars/", 200, "", true},         // a trailing slash never names a file
        {"/app.js/", 200, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The avatars cases need that folder among the embedded files, so they are skipped when it
        // is absent.
        if (c.target.starts_with("/avatars") && !isWebFolder("avatars")) continue;
        auto r = get(c.target);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.headers().get("Location"), c.location);
        if (c.page) {
            EXPECT_EQ(r.headers().get("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(r.headers().get("Cache-Control"), "no-cache");
            // Finding the stamped name with its closing quote shows the page served is the
            // rewritten one.
            EXPECT_NE(r.body.find("app.js?v=abc123\""), std::string::npos);
        }
    }
}

TEST_F(SiteFixture, ScriptsAreNotCachedButPicturesAre) {
    auto js = get("/app.js");
    EXPECT_EQ(js.status(), 200);
    EXPECT_EQ(js.headers().get("Cache-Control"), "no-cache");
    EXPECT_EQ(js.body, std::string(findWebFile("app.js")->data));
    auto css = get("/style.css");
    EXPECT_EQ(css.headers().get("Cache-Control"), "no-cache");
    auto logo = get("/logo.svg");
    EXPECT_EQ(logo.status(), 200);
    EXPECT_EQ(logo.headers().get("Cache-Control"), "");
    EXPECT_EQ(logo.headers().get("Content-Type"), "image/svg+xml");
}

TEST_F(SiteFixture, RangesAndConditionalRequests) {
    auto whole = get("/logo.svg");
    ASSERT_GT(whole.body.size(), 10u);
    auto part = get("/logo.svg", {{"Range", "bytes=0-4"}});
    EXPECT_EQ(part.status(), 206);
    EXPECT_EQ(part.body, whole.body.substr(0, 5));
    auto lm = whole.headers().get("Last-Modified");
    ASSERT_FALSE(lm.empty());
    // Echoing the received Last-Modified must give 304, because files are dated by the fixed start
    // time passed to siteHandler.
    auto again = get("/logo.svg", {{"If-Modified-Since", lm}});
    EXPECT_EQ(again.status(), 304);
}

}  // namespace
}  // namespace kvl
