/*
 * Answers every path handed to this route with an embedded web file, a redirect or the single
 * page. siteHandler stamps index.html once with rewritePage and captures it in a shared string, so
 * every request reuses the same page. serveSite then picks one of three answers: the page, a
 * redirect that adds a folder's trailing slash or drops index.html, or an embedded file sent
 * through serveContent and dated by the start time.
 */
#include "static_site.h"

#include <memory>
#include <string>

#include "static_files.h"
#include "webfiles.h"
#include "core/gcc_restrict.h"

namespace kvl {

std::string rewritePage(std::string_view html, std::string_view stamp) {
    std::string out(html);
    // Only the quoted forms are rewritten, so a bare app.js stays as it is.
    for (std::string_view name : {"style.css", "app.js", "legal.js", "i18n.js"}) {
        KVL_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
        std::string from = "\"" + std::string(name) + "\"";
        std::string to = "\"" + std::string(name) + "?v=" + std::string(stamp) + "\"";
        KVL_GCC12_RESTRICT_FALSE_POSITIVE_END
        size_t pos = 0;
        while ((pos = out.find(from, pos)) != std::string::npos) {
            out.replace(pos, from.size(), to);
            // Moving past the inserted text keeps the new quoted name from being matched again.
            pos += to.size();
        }
    }
    return out;
}

namespace {

void servePage(const std::string& page, Response& res) {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.setHeader("Cache-Control", "no-cache");
    res.send(200, page);
}

// A redirect relative to the request path, with the query kept.
void localRedirect(Request& req, Response& res, const std::string& to) {
    std::string loc = req.rawQuery.empty() ? to : to + "?" + req.rawQuery;
    res.setHeader("Location", loc);
    res.send(301, "");
}

}  // namespace

void serveSite(const Time& started, const std::string& page, Request& req, Response& res) {
    if (req.path == "/") {
        servePage(page, res);
        return;
    }
    std::string_view rel = req.path;
    if (rel.starts_with("/")) rel.remove_prefix(1);
    if (!rel.empty() && !rel.ends_with("/")) {
        if (isWebFolder(rel)) {
            auto slash = rel.rfind('/');
            // The redirect goes to the last path segment plus "/", relative to the request; for
            // example, /avatars gets Location "avatars/".
            localRedirect(req, res, std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1)) + "/");
            return;
        }
        if (const WebFile* f = findWebFile(rel)) {
            // Scripts and styles are revalidated on every load; other files keep the default
            // caching.
            if (rel.ends_with(".js") || rel.ends_with(".css")) res.setHeader("Cache-Control", "no-cache");
            // index.html is never served by name, so the stamped page stays the only form of it.
            if (rel == "index.html") {
                localRedirect(req, res, "./");
                return;
            }
            serveContent(req, res, rel, started, Content::memory(f->data));
            return;
        }
    }
    // A trailing slash, an empty path or an unknown name all fall through to the page.
    servePage(page, res);
}

Handler siteHandler(Time started, std::string stamp) {
    const WebFile* index = findWebFile("index.html");
    // If index.html is missing, the page is empty.
    auto page = std::make_shared<const std::string>(index ? rewritePage(index->data, stamp) : std::string());
    return [started, page](Request& req, Response& res) { serveSite(started, *page, req, res); };
}

}  // namespace kvl
