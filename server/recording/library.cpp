/*
 * Turns recordings into a show name, a folder and a file name, and moves finished files into
 * per-show folders below the recording directory. sortIntoFolders does its whole pass inside one
 * store transaction. It counts show names once, then renames each file to its folder. It uses
 * uniquePath so no file lands on another recording's path, and afterwards removes folders left
 * empty. Cover lookup copies the title and key from the store, queries the TMDB search API on a
 * task, and writes the first poster URL back to the recording. Environment variables override the
 * built-in TMDB bases and key.
 */
#include "recording/library.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/json/parse.hpp>

#include "http/http_client.h"
#include "core/json.h"
#include "core/log.h"
#include "core/tasks.h"
#include "core/store.h"
#include "core/url_escape.h"
#include "recording/patterns.h"
#include "core/text.h"
#include "recording/rec_text.h"
#include "recording/recorder.h"

#ifndef KVL_TMDB_API
// Build-time defaults. envOr uses them only when the variable of the same name is unset or empty.
#define KVL_TMDB_API "https://api.themoviedb.org"
#endif
#ifndef KVL_TMDB_IMAGES
#define KVL_TMDB_IMAGES "https://image.tmdb.org"
#endif
#ifndef KVL_TMDB_KEY
#define KVL_TMDB_KEY ""
#endif

namespace kvl {

namespace fs = std::filesystem;

namespace {

constexpr auto kCoverTimeout = std::chrono::seconds(8);
// Cover search answers larger than 1 MiB come back truncated and are ignored.
constexpr uint64_t kCoverMaxBytes = 1 << 20;
// Upper bound on numbered candidates, " (2)" to " (9999)", before uniquePath falls back to a
// random suffix.
constexpr int kMaxUniqueTries = 10000;

// Country tag and episode markers removed, trimmed.
std::string bareTitle(std::string_view s) {
    std::string t(s);
    RE2::Replace(&t, recording::countryPrefix(), "");
    RE2::GlobalReplace(&t, recording::episodeMarker(), "");
    return std::string(trimSpace(t));
}

// The parts before and after the first title separator; no second part
// when there is none.
std::pair<std::string, std::optional<std::string>> splitAtSeparator(const std::string& t) {
    re2::StringPiece in(t), sep;
    if (!recording::titleSeparator().Match(in, 0, in.size(), RE2::UNANCHORED, &sep, 1)) return {t, std::nullopt};
    // Offset of the separator match within t. It is used to cut off both the separator and
    // everything after it.
    size_t at = sep.data() - in.data();
    return {t.substr(0, at), t.substr(at + sep.size())};
}

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

std::string withoutTrailingSlash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// `p` lies strictly below `root`, compared component by component after
// lexical normalisation ("/rec2/x" is not below "/rec").
bool strictlyBelow(const fs::path& p, const fs::path& root) {
    fs::path a = p.lexically_normal(), b = root.lexically_normal();
    // An empty root contains nothing.
    if (b.empty()) return false;
    auto ai = a.begin(), bi = b.begin();
    for (; bi != b.end(); ++bi) {
        if (bi->empty() && std::next(bi) == b.end()) break;  // trailing separator of "/rec/"
        if (ai == a.end() || *ai != *bi) return false;
        ++ai;
    }
    // Only a non-empty component beyond root counts. "/rec" and "/rec/" are therefore not strictly
    // below "/rec", while "/rec/a" is.
    for (; ai != a.end(); ++ai)
        if (!ai->empty()) return true;
    return false;
}

bool samePath(const std::string& a, const std::string& b) {
    return a == b || fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

// Creates `dir` and its missing parents with rwxr-xr-x.
bool makeDirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    fs::path parent = dir.parent_path();
    // The recursion stops where parent_path equals the path itself, as it does for "/".
    if (!parent.empty() && parent != dir && !makeDirs(parent)) return false;
    // An EEXIST from a concurrent creation still counts as success when the path is a directory.
    return ::mkdir(dir.c_str(), 0755) == 0 || (errno == EEXIST && fs::is_directory(dir, ec));
}

bool pathExists(const std::string& p) {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as an existing path.
    return ::lstat(p.c_str(), &st) == 0;
}

const boost::json::value* memberFold(const boost::json::object& o, std::string_view key) {
    // An exact key is tried first. Otherwise the first key equal to it ignoring case is used, in
    // the object's order.
    if (auto it = o.find(key); it != o.end()) return &it->value();
    for (const auto& kv : o)
        if (keyEqualFold(kv.key(), key)) return &kv.value();
    return nullptr;
}

std::string textMember(const boost::json::object& o, std::string_view key) {
    const auto* v = memberFold(o, key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::string showName(const Recording& r) {
    // Series wins over Title when it is set, and only the part before the first separator is kept.
    // If that leaves nothing, the trimmed Title is used unchanged.
    std::string base = bareTitle(r.Series.empty() ? r.Title : r.Series);
    std::string show = std::string(trimSpace(splitAtSeparator(base).first));
    return show.empty() ? std::string(trimSpace(r.Title)) : show;
}

std::string showExtra(const Recording& r) {
    auto [first, second] = splitAtSeparator(bareTitle(r.Title));
    if (!second) return "";
    std::string a = std::string(trimSpace(first)), b = std::string(trimSpace(*second));
    // An episode part that equals the show part, ignoring case, is not extra information.
    return equalFold(a, b) ? "" : b;
}

namespace {

// The folder of `r`, whose show name is `show`; `sameShow()` counts the
// stored recordings of that show (asked for single films only).
template <class CountShow>
std::string folderOf(const Recording& r, std::string show, CountShow&& sameShow) {
    // Only a single film goes to "Filme": a Movie with no episode number and no series rule.
    // sameShow runs last in the condition, so it is called only for such a film, and any count of
    // 2 or more gives the show its own folder.
    if (r.Kind == RecordingKind::Movie && r.Episode == 0 && !r.SeriesRule && sameShow() < 2) return "Filme";
    RE2::GlobalReplace(&show, recording::forbiddenFileChars(), "-");
    // Dots are trimmed from both ends, so the name cannot start or end with a dot.
    std::string folder = recording::trimCharSet(std::string(trimSpace(show)), ".");
    return folder.empty() ? "Sonstiges" : folder;
}

}  // namespace

// Each call walks all recordings, so calling it for every recording costs quadratic time.
std::string folderFor(const Recording& r, const std::vector<Recording>& all) {
    std::string show = showName(r);
    return folderOf(r, show, [&] {
        int count = 0;
        for (const auto& x : all)
            if (equalFold(showName(x), show)) ++count;
        return count;
    });
}

std::string fileName(const Recording& r) {
    std::string name = r.Series.empty() ? r.Title : r.Series;
    // Season 0 is written as 1: Season 0 with Episode 3 gives " S01E03".
    if (r.Episode > 0) name += fmt::format(" S{:02d}E{:02d}", r.Season == 0 ? 1 : r.Season, r.Episode);
    auto p = r.Start.inLocal().parts();
    // Uses the server's local zone, e.g. " (2025-03-01 20-15).ts". The colon between hour and
    // minute becomes "-" in the format.
    name += fmt::format(" ({:04d}-{:02d}-{:02d} {:02d}-{:02d}).ts", p.year, p.month, p.day, p.hour, p.minute);
    RE2::GlobalReplace(&name, recording::forbiddenFileChars(), "-");
    return std::string(trimSpace(name));
}

void removeEmptyFolder(const std::string& file, const std::string& root) {
    fs::path dir = fs::path(file).parent_path();
    // A folder is removed only when it lies strictly below the root, so the root itself is never
    // removed. Only the file's direct parent is tried, not the levels above it.
    if (root.empty() || !strictlyBelow(dir, root)) return;
    // rmdir removes only an empty folder and never a file or a link.
    ::rmdir(dir.lexically_normal().c_str());
}

void sortIntoFolders(Store& st) {
    st.Do([](Data& d) {
        // The store's lock is held for every rename in the pass, and File changes are saved in the
        // same transaction.
        std::string root = d.Settings.RecordDir;
        if (root.empty()) return;
        // Show names counted once: asking every recording's folder with a
        // walk over all of them kept a large library from starting for minutes.
        std::unordered_map<std::string, int> shows;
        for (const auto& r : d.Recordings) ++shows[foldKey(showName(r))];
        std::vector<std::string> oldFiles;
        int moved = 0;
        for (auto& r : d.Recordings) {
            // Records with no file, and recordings still being made or scheduled, stay where they
            // are.
            if (r.File.empty() || r.Status == RecordingStatus::Recording || r.Status == RecordingStatus::Scheduled) continue;
            // Files outside the recording directory are never moved.
            if (!strictlyBelow(r.File, root)) continue;
            std::string show = showName(r);
            std::string folder = folderOf(r, show, [&] { return shows[foldKey(show)]; });
            std::string target = (fs::path(root) / folder / fs::path(r.File).filename()).string();
            if (samePath(target, r.File)) continue;
            // Never move over another recording's file.
            target = uniquePath(target, r.ID, d);
            if (samePath(target, r.File)) continue;
            // The old path is noted before the existence and rename checks. removeEmptyFolder then
            // tries that folder too, and rmdir leaves any folder that is not empty.
            oldFiles.push_back(r.File);
            std::error_code ec;
            if (!fs::exists(r.File, ec) || !makeDirs(fs::path(target).parent_path())) continue;
            // A failed rename leaves the record's File unchanged. That includes a move across file
            // systems, which rename does not perform.
            if (::rename(r.File.c_str(), target.c_str()) != 0) continue;
            r.File = target;
            ++moved;
        }
        // Folders are removed in reverse order of the moves.
        for (auto it = oldFiles.rbegin(); it != oldFiles.rend(); ++it) removeEmptyFolder(*it, root);
        if (moved > 0) logf("{} Aufnahmen in Ordner nach Sendung einsortiert", moved);
    });
}

std::string recordingPath(Store& st, const std::string& id) {
    return st.Read([&](const Data& d) {
        for (const auto& r : d.Recordings)
            if (r.ID == id) return r.File;
        // Empty when no recording has that id. It is also empty when the recording has no file.
        return std::string();
    });
}

std::string uniquePath(const std::string& path, const std::string& recordingId, const Data& d) {
    std::string own;
    for (const auto& r : d.Recordings)
        if (r.ID == recordingId) own = r.File;
    auto taken = [&](const std::string& p) {
        for (const auto& r : d.Recordings)
            if (r.ID != recordingId && !r.File.empty() && samePath(r.File, p)) return true;
        if (!own.empty() && samePath(own, p)) return false;
        return pathExists(p);
    };
    // Example: when "/r/Show/a.ts" is taken, "/r/Show/a (2).ts", "/r/Show/a (3).ts" and so on are
    // tried, keeping the extension.
    if (!taken(path)) return path;
    fs::path p(path);
    std::string stem = (p.parent_path() / p.stem()).string();
    std::string ext = p.extension().string();
    for (int n = 2; n < kMaxUniqueTries; ++n) {
        std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
        if (!taken(candidate)) return candidate;
    }
    // After kMaxUniqueTries candidates, the number is replaced by randHex(4) without a further
    // check.
    return fmt::format("{} ({}){}", stem, randHex(4), ext);
}

namespace recording {

void Covers::fill(const std::string& id, std::stop_token stop) {
    struct Ask {
        bool found = false;
        std::string key, query;
    };
    // Title and key are copied under the store's lock, so the network request runs without holding
    // it.
    Ask ask = st_.Read([&](const Data& d) {
        Ask a;
        for (const auto& r : d.Recordings) {
            if (r.ID != id) continue;
            a.found = true;
            a.key = d.Settings.TMDBKey;
            a.query = r.Series.empty() ? r.Title : r.Series;
            break;
        }
        return a;
    });
    if (!ask.found) return;
    // A key from the settings takes precedence over the environment or build-time default.
    if (ask.key.empty()) ask.key = tmdbDefaultKey();
    std::string url = findCover(ask.key, ask.query, stop);
    if (url.empty()) return;
    // If the recording was removed during the search, no record matches and nothing changes.
    st_.Do([&](Data& d) {
        for (auto& r : d.Recordings)
            if (r.ID == id) r.Cover = url;
    });
}

void Covers::start(const std::string& id) {
    // The stop token of the task reaches the HTTP request, so stopping tasks cuts a search short.
    tasks_.run("Coversuche", [this, id](std::stop_token stop) { fill(id, stop); });
}

}  // namespace recording

std::string tmdbApiBase() { return withoutTrailingSlash(envOr("KVL_TMDB_API", KVL_TMDB_API)); }

std::string tmdbImageBase() {
    std::string base = withoutTrailingSlash(envOr("KVL_TMDB_IMAGES", KVL_TMDB_IMAGES));
    // A base configured with a size path ("…/t/p/w500") is cut back to the
    // host: the poster size is chosen here.
    if (auto at = base.find("/t/p/"); at != std::string::npos) base.resize(at);
    else if (base.ends_with("/t/p")) base.resize(base.size() - 4);
    return base;
}

std::string tmdbDefaultKey() { return envOr("KVL_TMDB_KEY", KVL_TMDB_KEY); }

std::string findCover(const std::string& key, const std::string& query, std::stop_token stop) {
    // With no key or no query, no request is sent.
    if (key.empty() || query.empty()) return "";
    std::string url = tmdbApiBase() + "/3/search/multi?language=de-DE&api_key=" + queryEscape(key) +
                      "&query=" + queryEscape(query);
    auto res = httpGet(std::move(url), kCoverTimeout, kCoverMaxBytes, std::move(stop));
    // A failed or truncated answer gives no cover.
    if (!res || res->truncated) return "";
    boost::system::error_code ec;
    auto doc = boost::json::parse(res->body, ec);
    if (ec || !doc.is_object()) return "";
    const auto* results = memberFold(doc.get_object(), "results");
    if (!results || !results->is_array()) return "";
    for (const auto& item : results->get_array()) {
        if (!item.is_object()) continue;
        const auto& o = item.get_object();
        std::string type = textMember(o, "media_type"), poster = textMember(o, "poster_path");
        // Takes the first result that is a TV show or a movie and has a poster. Other media types
        // are skipped. The image base and a fixed "w342" size are put in front of the poster path.
        if ((type == "tv" || type == "movie") && !poster.empty()) return tmdbImageBase() + "/t/p/w342" + poster;
    }
    return "";
}

}  // namespace kvl
