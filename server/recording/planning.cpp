/*
 * Plans, lists and removes recordings, and serves the matching HTTP handlers. `createRecording`
 * checks the request and resets the fields that only the server may set. It fills in device and
 * profile, and derives the kind, season, episode and series with `classifyRecording`. Then
 * `planWithDedupe` runs inside one store call: it compares the new recording with live ones
 * through `sameShow` and `qualityRank`, and it refuses the new one, replaces an old plan, or marks
 * the new one as a re-recording. After answering, it starts a poster lookup. Deleting stops a
 * running recording first and removes its file only when no other recording points to that file.
 */
#include "recording/planning.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/log.h"
#include "core/store.h"
#include "provider/provider.h"
#include "recording/library.h"
#include "recording/patterns.h"
#include "core/text.h"
#include "recording/rec_text.h"
#include "recording/recording.h"
#include "recording/series.h"

namespace kvl {


namespace {

// A recording without a kind, no episode and no series rule counts as Movie from 75 minutes on: 90
// minutes gives Movie, 45 minutes gives Other.
constexpr int64_t kMovieSeconds = 75 * 60;
// Descriptions are compared only on their first 160 bytes.
constexpr size_t kDescBytes = 160;

// `planWithDedupe` reaches this only with Scheduled, Recording or Done, so the last branch reads
// as "already recorded".
std::string statusWord(RecordingStatus status) {
    if (status == RecordingStatus::Scheduled) return "schon geplant";
    if (status == RecordingStatus::Recording) return "wird gerade aufgenommen";
    return "schon aufgenommen";
}

// Only upper-case letters count, because `qualityRank` upper-cases the channel name first.
bool isAlnumAscii(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

boost::json::value okAnswer() { return boost::json::value(boost::json::object{{"ok", true}}); }

}  // namespace

// Takes the first marker anywhere in the text. Season and episode stay untouched when there is
// none. For example, "Serie s1 e12" gives season 1 and episode 12.
bool findEpisodeMarker(std::string_view text, int64_t& season, int64_t& episode) {
    int s = 0, e = 0;
    re2::StringPiece in(text.data(), text.size());
    if (!RE2::PartialMatch(in, recording::episodeMarker(), &s, &e)) return false;
    season = s;
    episode = e;
    return true;
}

// For example, "[DE] Krimi S01E02 -" loses its tag and marker, is lower-cased, and loses the
// trailing " -", which leaves "krimi".
std::string normTitle(std::string_view s) {
    std::string t(s);
    RE2::Replace(&t, recording::languagePrefix(), "");
    RE2::GlobalReplace(&t, recording::episodeMarker(), "");
    t = recording::trimCharSet(lowerText(std::string(trimSpace(t))), " -:|·");
    return collapseSpace(t);
}

std::string normDesc(std::string_view s) {
    std::string t = lowerText(collapseSpace(std::string(trimSpace(s))));
    return std::string(cutUtf8(t, kDescBytes));
}

// The ASCII name is upper-cased and padded with spaces, so that a token only counts when neither
// neighbour is a letter or digit. Classes are tried from 4 down to 1, and the first hit wins. "RTL
// FHD" gives 3, "ARDHD" gives the default 2, and "X UHD SD" gives 4. Only the first occurrence of
// each token is checked.
int qualityRank(std::string_view channelName) {
    std::string s = " ";
    for (char c : channelName) s += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    s += ' ';
    struct Class {
        int rank;
        std::initializer_list<std::string_view> tokens;
    };
    static const Class kClasses[] = {
        {4, {"4K", "UHD", "2160P", "2160"}},
        {3, {"FHD", "1080P", "1080", "FULLHD"}},
        {1, {"SD", "576P", "480P"}},
    };
    for (const auto& cls : kClasses) {
        for (auto tok : cls.tokens) {
            size_t pos = s.find(tok);
            if (pos == std::string::npos || pos == 0 || pos + tok.size() >= s.size()) continue;
            if (!isAlnumAscii(s[pos - 1]) && !isAlnumAscii(s[pos + tok.size()])) return cls.rank;
        }
    }
    return 2;
}

// The inverse of `qualityRank`; rank 2 and any unknown rank give "HD".
std::string qualityName(int rank) {
    switch (rank) {
        case 4: return "4K";
        case 3: return "FHD";
        case 1: return "SD";
        default: return "HD";
    }
}

// Title mode applies when neither recording looks like an episode. It needs equal normalised
// titles, and descriptions must be equal only when both are present. Otherwise the series name, or
// the title when there is none, must match. If both have episode numbers, the episodes must be
// equal and the seasons equal or one of them 0. So S01E05 matches E05 with season 0. Without two
// episode numbers, it needs equal, non-empty descriptions.
bool sameShow(const Recording& a, const Recording& b) {
    bool titleMode = a.Kind != RecordingKind::Series && a.Episode <= 0 && a.Series.empty() &&
                     b.Kind != RecordingKind::Series &&
                     b.Episode <= 0 && b.Series.empty();
    if (titleMode) {
        std::string ta = normTitle(a.Title);
        if (ta.empty() || ta != normTitle(b.Title)) return false;
        std::string da = normDesc(a.Description), db = normDesc(b.Description);
        if (da.empty() || db.empty()) return true;
        return da == db;
    }
    std::string na = normTitle(a.Series.empty() ? a.Title : a.Series);
    std::string nb = normTitle(b.Series.empty() ? b.Title : b.Series);
    if (na.empty() || na != nb) return false;
    if (a.Episode > 0 && b.Episode > 0) {
        if (a.Episode != b.Episode) return false;
        return a.Season == b.Season || a.Season == 0 || b.Season == 0;
    }
    std::string da = normDesc(a.Description);
    return !da.empty() && da == normDesc(b.Description);
}

// Runs under the store call of its caller. Only the first live match decides: itself, replaced,
// cancelled and failed recordings are skipped. If the match has lower quality and is Scheduled, it
// is dropped for the new one. If it has lower quality and is Done, the new one is added with
// Replaces set and the old recording stays. Anything else is refused. For example, a plan on an SD
// channel (1) met by an HD channel (2) gives "SD → HD, ersetzt Planung auf …".
PlanResult planWithDedupe(Data& d, Recording& n) {
    int f = qualityRank(n.ChannelName);
    for (auto it = d.Recordings.begin(); it != d.Recordings.end(); ++it) {
        const Recording& r = *it;
        if (r.ID == n.ID || !r.ReplacedBy.empty()) continue;
        if (r.Status != RecordingStatus::Scheduled && r.Status != RecordingStatus::Recording && r.Status != RecordingStatus::Done) continue;
        if (!sameShow(r, n)) continue;
        int h = qualityRank(r.ChannelName);
        std::string m = r.Profile.empty() ? "" : " von Profil „" + r.Profile + "“";
        if (h < f && r.Status == RecordingStatus::Scheduled) {
            std::string msg = qualityName(h) + " → " + qualityName(f) + ", ersetzt Planung" + m + " auf " +
                              r.ChannelName;
            // The return right after this keeps the invalidated iterator from being used again.
            d.Recordings.erase(it);
            d.Recordings.push_back(n);
            return {true, std::move(msg)};
        }
        if (h < f && r.Status == RecordingStatus::Done) {
            n.Replaces = r.ID;
            std::string msg = "Neuaufnahme in " + qualityName(f) + " (vorhanden: " + qualityName(h) + " auf " +
                              r.ChannelName + ")";
            d.Recordings.push_back(n);
            return {true, std::move(msg)};
        }
        // Equal or better quality, or the match is already recording: the new one is refused with
        // the channel and start of the existing one.
        return {false, "„" + n.Title + "“ " + statusWord(r.Status) + m + " (" + r.ChannelName + ", " +
                           recording::dayMonthTime(r.Start) + ")."};
    }
    d.Recordings.push_back(n);
    return {true, ""};
}

// A kind that is already set is kept. Once a recording is Series, a missing series name becomes
// the title up to its first marker ("Serie S01E01" gives "Serie"), or the whole trimmed title.
void classifyRecording(Recording& r) {
    if (r.Episode == 0) findEpisodeMarker(r.Title + " " + r.Description, r.Season, r.Episode);
    if (r.Kind == RecordingKind::None) {
        if (r.Episode > 0 || r.SeriesRule) r.Kind = RecordingKind::Series;
        else r.Kind = secondsBetween(r.Start, r.End) < kMovieSeconds ? RecordingKind::Other : RecordingKind::Movie;
    }
    if (r.Kind == RecordingKind::Series && r.Series.empty()) {
        re2::StringPiece in(r.Title), marker;
        if (recording::episodeMarker().Match(in, 0, in.size(), RE2::UNANCHORED, &marker, 1))
            r.Series = std::string(trimSpace(in.substr(0, marker.data() - in.data())));
        else
            r.Series = std::string(trimSpace(r.Title));
    }
}

void createRecording(recording::Area& area, Request& req, Response& res, const Caller& c) {
    Recording n;
    // Needs a channel, and an end that is not before the start.
    if (!readJSON(req, n) || n.ChannelID.empty() || n.End < n.Start) {
        fail(res, 400, "Sender und Zeit angeben");
        return;
    }
    Time now = Time::now();
    // A past show can only be planned as catch-up, and the catch-up flag is dropped while the show
    // is still running.
    if (n.End < now && !n.Catchup) {
        fail(res, 400, "Die Sendung ist schon vorbei");
        return;
    }
    if (n.Catchup && n.End > now) n.Catchup = false;

    // Whatever the body sent, these fields start fresh; `Show` and `Extra` are filled only when
    // recordings are listed.
    n.ID = randHex(8);
    n.Status = RecordingStatus::Scheduled;
    n.Created = now;
    n.Error.clear();
    n.File.clear();
    n.Size = 0;
    // Owned by the recorder and the listing: a caller must not be able to
    // mark another recording as replaced or pretend a resume.
    n.Replaces.clear();
    n.ReplacedBy.clear();
    n.Resume = false;
    n.Show.clear();
    n.Extra.clear();
    if (n.Requester.empty()) n.Requester = c.name();

    // A user may choose a device through `?dev=`. A device caller records for itself and keeps a
    // profile named in the body.
    if (c.user) {
        std::string dev = req.query("dev");
        if (!dev.empty()) {
            auto [prov, device] = profileProvider(area.st, dev);
            if (device) {
                n.DeviceID = device->ID;
                n.Profile = device->Profile;
                n.ProfileAvatar = device->Avatar;
            }
        }
    } else if (c.device) {
        n.DeviceID = c.device->ID;
        if (n.Profile.empty()) n.Profile = c.device->Profile;
    }

    classifyRecording(n);

    // The check and the insert happen in one store call, so they work on the same state.
    PlanResult pr = area.st.DoResult([&](Data& d) { return planWithDedupe(d, n); });
    if (!pr.ok) {
        logf("Nicht geplant (doppelt): {} · {} · angefragt von Profil „{}“", n.Title, pr.msg, n.Profile);
        fail(res, 409, pr.msg);
        return;
    }
    logf("Geplant: {} ({}, {}) · Profil „{}“ · von „{}“{}{}", n.Title, n.ChannelName, recording::dayMonthTime(n.Start),
         n.Profile, n.Requester, n.SeriesRule ? " · alle künftigen Folgen" : "",
         pr.msg.empty() ? "" : " · " + pr.msg);
    writeJSON(res, 200, n);
    // The lookup runs as a task of its own after the answer, so a slow TMDB reply does not delay
    // the response.
    area.covers.start(n.ID);
}

// Cancelled recordings are left out. Each copy takes its avatar and profile from the device with
// its DeviceID, or, when it has none, from every device with the same profile; the last matching
// device wins. Show names are computed outside the store call. The list is sorted newest start
// first, and the stable sort keeps equal starts in stored order.
void listRecordings(recording::Area& area, Request&, Response& res, const Caller&) {
    std::vector<Recording> out = area.st.Read([](const Data& d) {
        std::vector<Recording> list;
        for (const auto& r : d.Recordings) {
            if (r.Status == RecordingStatus::Cancelled) continue;
            Recording c = r;
            for (const auto& dev : d.Devices) {
                bool match = c.DeviceID.empty() ? c.Profile == dev.Profile : c.DeviceID == dev.ID;
                if (!match) continue;
                c.ProfileAvatar = dev.Avatar;
                if (!dev.Profile.empty()) c.Profile = dev.Profile;
            }
            list.push_back(std::move(c));
        }
        return list;
    });
    for (auto& r : out) {
        r.Show = showName(r);
        r.Extra = showExtra(r);
    }
    std::stable_sort(out.begin(), out.end(), [](const Recording& a, const Recording& b) { return a.Start > b.Start; });
    writeJSON(res, 200, out);
}

// Only a Scheduled recording can be skipped. It is removed inside the store call and a copy is
// returned, so a series rule can still start the search for the next episode from it.
void skipRecording(recording::Area& area, Request& req, Response& res, const Caller& c) {
    std::string id = req.param("id");
    std::optional<Recording> skipped = area.st.DoResult([&](Data& d) -> std::optional<Recording> {
        for (auto it = d.Recordings.begin(); it != d.Recordings.end(); ++it) {
            if (it->ID != id || it->Status != RecordingStatus::Scheduled) continue;
            Recording copy = *it;
            d.Recordings.erase(it);
            return copy;
        }
        return std::nullopt;
    });
    if (!skipped) {
        fail(res, 404, "Nicht gefunden oder schon gestartet");
        return;
    }
    if (skipped->SeriesRule) {
        logf("„{}“ übersprungen von {} – nächste Folge wird gesucht", skipped->Title, c.name());
        area.followUps.start(*skipped);
    } else {
        logf("Aufnahme „{}“ gelöscht von {} (übersprungen beim Schauen)", skipped->Title, c.name());
    }
    writeJSON(res, 200, boost::json::value(boost::json::object{{"ok", true}, {"series", skipped->SeriesRule}}));
}

void deleteRecording(recording::Area& area, Request& req, Response& res, const Caller& c) {
    std::string id = req.param("id");
    auto find = [&id](const Data& d) -> std::optional<Recording> {
        for (const auto& r : d.Recordings)
            if (r.ID == id) return r;
        return std::nullopt;
    };
    std::optional<Recording> rec = area.st.Read(find);
    if (!rec) {
        fail(res, 404, "Nicht gefunden");
        return;
    }
    // Anyone who reaches this may delete a plan, but only admins may delete a started or finished
    // recording.
    if (rec->Status != RecordingStatus::Scheduled && !c.admin()) {
        fail(res, 403, "Fertige Aufnahmen löschen nur Admins");
        return;
    }
    if (rec->Status == RecordingStatus::Recording && area.control.stopAndWait(id)) {
        // The recorder has written its final File (or dropped an empty one).
        if (auto now = area.st.Read(find)) rec = std::move(now);
    }
    if (!rec->File.empty()) {
        struct Where {
            std::string root;
            bool shared = false;
        };
        Where w = area.st.Read([&](const Data& d) {
            Where x{d.Settings.RecordDir, false};
            for (const auto& r : d.Recordings)
                if (r.ID != id && r.File == rec->File) x.shared = true;
            return x;
        });
        // A file another recording also points to stays for that one.
        if (!w.shared) {
            std::error_code ec;
            std::filesystem::remove(rec->File, ec);
            // An empty folder left behind is removed, but never the record folder itself.
            removeEmptyFolder(rec->File, w.root);
        }
    }
    // The entry is erased by id in a separate call, after the file work.
    area.st.Do([&](Data& d) { eraseIf(d.Recordings, [&](const Recording& r) { return r.ID == id; }); });
    logf("Gelöscht: {} (von {})", rec->Title, c.name());
    writeJSON(res, 200, okAnswer());
}

// Answers 404 when nothing is stopped under that id. It does not wait for the recorder to finish.
void stopRecording(recording::Area& area, Request& req, Response& res, const Caller&) {
    std::string id = req.param("id");
    if (!area.control.stop(id)) {
        fail(res, 404, "Läuft nicht");
        return;
    }
    writeJSON(res, 200, okAnswer());
}

}  // namespace kvl
