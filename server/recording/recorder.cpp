/*
 * Runs planned recordings in the background. loop first repairs statuses left by an earlier
 * process, then calls tick on each interval. tick sorts Scheduled plans into missed, soon and due,
 * checks provider connections, and calls start, which claims the plan in the store, registers an
 * ActiveRec in `active` and queues run on Tasks. run appends the provider's HTTP stream to the
 * file until its Deadline or a stop, while a sampler thread records the rate. finish stores the
 * outcome, marks a replaced recording and starts the series follow-up. stopAll and the destructor
 * set `shutting`, cancel every transfer and wait on `idle`, so recordings cut by a shutdown are
 * stored as resumable plans.
 */
#include "recording/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "http/http_client.h"
#include "core/log.h"
#include "core/server.h"
#include "provider/connections.h"
#include "core/store.h"
#include "core/tasks.h"
#include "provider/provider.h"
#include "recording/library.h"
#include "recording/rec_text.h"
#include "recording/series.h"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// At most 60 rate samples are kept per recording, and the oldest is dropped first.
constexpr size_t kMaxSamples = 60;
// An archive recording under 1 << 20 = 1,048,576 bytes ends as Failed.
constexpr int64_t kArchiveMinBytes = 1 << 20;
// A plan starting within 60 seconds gets one early connection check.
constexpr double kPrecheckSeconds = 60;
constexpr double kConnMaxAge = 5;
// An archive run may take three times the programme length plus these 30 minutes.
constexpr int64_t kArchiveExtraSeconds = 30 * 60;
// stopAll and stopAndWait wait at most 5 seconds for outcomes to be stored.
constexpr std::chrono::seconds kStopAllWait{5};

constexpr const char* kWaitSoon = "Gerade keine Verbindung frei (jemand schaut) – startet, sobald eine frei wird";
constexpr const char* kWaitBusy =
    "Wartet: keine Verbindung frei (jemand schaut gerade) – startet, sobald eine frei wird";
constexpr const char* kWaitFull = "Wartet: alle Verbindungen des Abos belegt";
constexpr const char* kMissed = "Zeit verpasst (Server war aus)";
constexpr const char* kNoProvider = "Kein Anbieter-Zugang – das Gerät neu koppeln";
constexpr const char* kNoSignal = "Kein Signal vom Sender";
constexpr const char* kNoArchive = "Archiv lieferte keine Sendung";
constexpr const char* kStoppedByHand = "Von Hand gestoppt";
constexpr const char* kResumeText = "Unterbrochen durch Neustart – wird fortgesetzt";
constexpr const char* kEndedWhileRecording = "Server wurde während der Aufnahme beendet";

// Uses the strerror_r form that returns a char pointer, which may point into `buf` or elsewhere.
// The text is copied before `buf` goes out of scope.
std::string errnoText(int err) {
    char buf[256];
    return std::string(strerror_r(err, buf, sizeof buf));
}

// Creates `dir` and its missing parents with rwxr-xr-x; answers 0 or the errno.
int makeDirAll(fs::path dir) {
    // A trailing separator leaves an empty file name, so "rec/Serie/" becomes "rec/Serie" before
    // stat and mkdir.
    dir = dir.lexically_normal();
    if (dir.has_relative_path() && dir.filename().empty()) dir = dir.parent_path();
    if (dir.empty()) return ENOENT;
    struct stat sb;
    // An existing directory counts as success, and anything else already at the path gives
    // ENOTDIR.
    if (::stat(dir.c_str(), &sb) == 0) return S_ISDIR(sb.st_mode) ? 0 : ENOTDIR;
    fs::path parent = dir.parent_path();
    // The recursion stops at the root, whose parent is itself, or at a relative path with no
    // parent left.
    if (!parent.empty() && parent != dir) {
        if (int e = makeDirAll(parent)) return e;
    }
    // EEXIST is accepted because the directory may appear between the stat and the mkdir.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    return 0;
}

// Appends all of `data`; answers 0 or the errno of the failed write, with
// `written` telling how much reached the file.
int appendAll(int fd, std::string_view data, size_t& written) {
    // Loops because write may take only part of the data. EINTR retries, and a write of zero bytes
    // becomes EIO so the loop cannot spin forever.
    written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        written += size_t(n);
    }
    return 0;
}

// Anything other than Done or Partial reads as "fehlgeschlagen" in the end-of-recording log line.
std::string statusWord(RecordingStatus status) {
    if (status == RecordingStatus::Done) return "fertig";
    if (status == RecordingStatus::Partial) return "teilweise";
    return "fehlgeschlagen";
}

std::string hourMinute(const Time& t) {
    auto p = t.inLocal().parts();
    return fmt::format("{:02d}:{:02d}", p.hour, p.minute);
}

// The end of a transfer, on the wall clock (which follows the programme) and
// on the monotonic clock (which a clock change cannot move); whichever comes
// first ends it.
struct Deadline {
    Time wall;
    Clock::time_point mono;

    // A wall time already past gives zero seconds left, so the monotonic end is now.
    static Deadline at(const Time& wall) {
        double left = std::max(0.0, secondsBetween(Time::now(), wall));
        return {wall, Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(left))};
    }
    // Ends at whichever clock reaches its end first. A wall clock set forward or a long steady
    // interval both end the transfer.
    bool passed() const { return Clock::now() >= mono || Time::now() >= wall; }
    // Time left, rounded up to whole milliseconds; 0 once passed.
    milliseconds left() const {
        // The smaller remainder of the two clocks decides. With 90 s left on the wall clock and
        // 100 s on the steady clock, the answer is 90,000 ms.
        auto byMono = mono - Clock::now();
        auto byWall = std::chrono::duration<double>(secondsBetween(Time::now(), wall));
        auto l = std::min(std::chrono::duration_cast<Clock::duration>(byWall), byMono);
        if (l <= Clock::duration::zero()) return milliseconds(0);
        return std::chrono::ceil<milliseconds>(l);
    }
};

// Shared through shared_ptr by the active map, the transfer task, its sampler thread and the
// process-stop callback. It therefore stays valid after finish erases it from `active`.
struct ActiveRec {
    std::stop_source cancel;  // ends the recording's transfer
    std::string prov;         // provider key of the account in use
    Time started;
    int64_t bytes = 0;         // guarded by Impl::mu
    std::vector<double> rate;  // guarded by Impl::mu: Mbit/s, oldest first
    int64_t gaps = 0;          // guarded by Impl::mu
};

}  // namespace

// Holds the shared state of Recorder. The tick thread, the transfer tasks and the public calls all
// meet on `mu`.
struct Recorder::Impl {
    Impl(Store& s, Connections& c, recording::SeriesFollowUp& f, Tasks& ts, RecorderTiming t)
        : st(s), connections(c), followUps(f), tasks(ts), timing(t) {}

    void repair();
    void tick(std::stop_token stop);
    void start(Recording r, const Provider& p, const Settings& s);
    void run(Recording r, std::shared_ptr<ActiveRec> ar, std::string url, std::string path, Deadline deadline);
    void sample(ActiveRec& ar, std::stop_token done);
    void finish(const Recording& r, RecordingStatus status, const std::string& text, std::string path);
    void setStatus(const std::string& id, RecordingStatus status, const std::string& text);
    void stopAll();
    void joinAll();

    // Constant after construction.
    Store& st;
    Connections& connections;
    recording::SeriesFollowUp& followUps;
    Tasks& tasks;
    const RecorderTiming timing;

    std::mutex mu;
    std::condition_variable idle;                              // signalled when a finish is stored or a transfer ends
    std::map<std::string, std::shared_ptr<ActiveRec>> active;  // guarded by mu
    // Ids whose finish has left `active` but is still storing its outcome. Waiters check both sets
    // so they do not wake between those steps.
    std::set<std::string> finishing;                           // guarded by mu: finishes storing their outcome
    bool shutting = false;                                     // guarded by mu; set once, never cleared
    int transfers = 0;                                         // guarded by mu: transfer tasks not yet ended

    // Ids already given the early connection check during their current waiting period. tick
    // prunes the set so a plan can be checked again after it leaves and returns.
    std::set<std::string> prechecked;  // the scheduling task only
};

// Runs once at the start of loop. A recording left running, or a resumable plan, goes back to
// Scheduled with Resume if it is an archive run or has not ended yet, so tick starts it again. A
// running one past its end becomes Partial. A resumable plan past its end keeps Scheduled, and
// tick then marks it missed unless it is an archive run.
void Recorder::Impl::repair() {
    const Time now = Time::now();
    st.Do([&](Data& d) {
        for (auto& r : d.Recordings) {
            // Only a live plan or a running recording can be continued; a plan
            // cancelled or finished meanwhile keeps its status.
            bool running = r.Status == RecordingStatus::Recording;
            if (!running && !(r.Resume && r.Status == RecordingStatus::Scheduled)) continue;
            if (r.Catchup || now < r.End) {
                r.Status = RecordingStatus::Scheduled;
                r.Resume = true;
                r.Error = kResumeText;
            } else if (running) {
                r.Status = RecordingStatus::Partial;
                r.Resume = false;
                r.Error = kEndedWhileRecording;
            }
        }
    });
}

// Copies the settings and the plans under Read so no store lock is held during the slow connection
// checks. The window runs from Start minus PadBefore to End plus PadAfter. With Start 20:15 and
// PadBefore 120 s, startAt is 20:13, and a tick at 20:12:30 is 30 s ahead and lands in `soon`.
void Recorder::Impl::tick(std::stop_token stop) {
    struct Item {
        Recording r;
        Provider p;
    };
    std::vector<Item> soon, due;
    Settings s;
    const Time now = Time::now();
    std::set<std::string> missed;
    st.Read([&](const Data& d) {
        s = d.Settings;
        for (const auto& r : d.Recordings) {
            if (r.Status != RecordingStatus::Scheduled) continue;
            Time startAt = r.Start.addSeconds(-double(s.PadBefore));
            Time endAt = r.End.addSeconds(double(s.PadAfter));
            // An archive plan is never missed: once its start is past it is always due.
            if (now > endAt && !r.Catchup) {
                missed.insert(r.ID);
            } else if (now < startAt) {
                if (secondsBetween(now, startAt) <= kPrecheckSeconds) soon.push_back({r, providerFor(d, r)});
            } else {
                due.push_back({r, providerFor(d, r)});
            }
        }
    });
    if (!missed.empty()) {
        // A mark, not a change anyone waits for: it reaches data.json with the next save.
        st.Touch([&](Data& d) {
            for (auto& r : d.Recordings) {
                // The status is checked again because it may have changed between the Read and
                // this Touch.
                if (r.Status != RecordingStatus::Scheduled || !missed.contains(r.ID)) continue;
                r.Status = RecordingStatus::Failed;
                r.Error = kMissed;
            }
        });
    }

    std::set<std::string> waiting;
    for (const auto& it : soon) waiting.insert(it.r.ID);
    for (const auto& it : due) waiting.insert(it.r.ID);
    // Forgets ids that are neither soon nor due any more, so the set does not grow with finished
    // or deleted plans.
    std::erase_if(prechecked, [&](const std::string& id) { return !waiting.contains(id); });

    for (const auto& [r, p] : soon) {
        if (stop.stop_requested()) return;
        // insert fails for an id already checked, so each plan gets the early check only once
        // while it waits.
        if (!prechecked.insert(r.ID).second) continue;
        ConnInfo c = connections.status(p, kConnMaxAge, stop);
        // Only an answer that is valid and shows every provider connection in use sets the waiting
        // text. The plan stays Scheduled either way.
        if (c.OK && c.Active >= c.Max) {
            setStatus(r.ID, RecordingStatus::Scheduled, kWaitSoon);
            logf("„{}“: 1 Minute vor Beginn ist keine Verbindung beim Anbieter frei", r.Title);
        }
    }

    for (const auto& [r, p] : due) {
        if (stop.stop_requested()) return;
        const std::string key = providerKey(p);
        int64_t count = 0;
        bool running = false;
        {
            std::lock_guard lock(mu);
            // Counts the transfers already using the same provider account, against that account's
            // connection limit.
            for (const auto& [id, a] : active)
                if (a->prov == key) ++count;
            running = active.contains(r.ID);
        }
        if (running) continue;
        // A MaxConnections below 1 still allows one transfer.
        if (count < std::max<int64_t>(p.MaxConnections, 1)) {
            // A resumed plan skips the provider connection check and starts directly.
            if (!r.Resume) {
                ConnInfo c = connections.status(p, kConnMaxAge, stop);
                if (stop.stop_requested()) return;
                if (c.OK && c.Active >= c.Max) {
                    setStatus(r.ID, RecordingStatus::Scheduled, kWaitBusy);
                    continue;
                }
            }
            // Erased before start, so a plan that fails to start and later waits again gets a
            // fresh early check.
            prechecked.erase(r.ID);
            start(r, p, s);
        } else {
            // The account's limit is reached. The plan keeps waiting and is tried again on the
            // next tick.
            setStatus(r.ID, RecordingStatus::Scheduled, kWaitFull);
        }
    }
}

// Steps run in this order: check the provider and folder, choose the path, register in `active`,
// claim the plan in the store, then queue the transfer. A plan deleted in between is found at the
// claim and undone.
void Recorder::Impl::start(Recording r, const Provider& p, const Settings& s) {
    if (!providerUsable(p)) {
        setStatus(r.ID, RecordingStatus::Failed, kNoProvider);
        return;
    }
    if (int e = makeDirAll(s.RecordDir)) {
        setStatus(r.ID, RecordingStatus::Failed, "Aufnahme-Ordner: " + errnoText(e));
        return;
    }
    // Only a resumed live recording continues its old file. An archive run always gets a new path
    // and starts from scratch.
    const bool resume = r.Resume && !r.File.empty() && !r.Catchup;
    std::string stale;  // an interrupted archive run's file at a path no longer planned
    std::string path = resume ? r.File : st.Read([&](const Data& d) {
        std::string planned = (fs::path(s.RecordDir) / folderFor(r, d.Recordings) / fileName(r)).string();
        // Another recording's file (or a stranger's) is never appended to,
        // overwritten or deleted: such a path gets a free variant.
        std::string p = uniquePath(planned, r.ID, d);
        // A previous archive file at a different path is removed later, but only when no other
        // recording points to it.
        if (r.Catchup && !r.File.empty() && r.File != p) {
            bool shared = std::any_of(d.Recordings.begin(), d.Recordings.end(),
                                      [&](const Recording& x) { return x.ID != r.ID && x.File == r.File; });
            if (!shared) stale = r.File;
        }
        return p;
    });
    makeDirAll(fs::path(path).parent_path());
    if (resume) logf("Aufnahme wird nach Neustart fortgesetzt: {} ({})", r.Title, r.ChannelName);
    if (r.Catchup) {
        // Archive recordings always start from scratch.
        ::unlink(path.c_str());
        if (!stale.empty()) ::unlink(stale.c_str());
    }

    auto ar = std::make_shared<ActiveRec>();
    ar->prov = providerKey(p);
    ar->started = Time::now();
    {
        std::lock_guard lock(mu);
        // During shutdown nothing is registered and the stored plan is left unchanged.
        if (shutting) return;
        active[r.ID] = ar;
    }
    // Claims the plan only while it is still Scheduled, setting Recording and the file path and
    // clearing the resume mark in one store step.
    bool planned = st.DoResult([&](Data& d) {
        for (auto& x : d.Recordings) {
            if (x.ID != r.ID || x.Status != RecordingStatus::Scheduled) continue;
            x.Status = RecordingStatus::Recording;
            x.File = path;
            x.Error.clear();
            x.Resume = false;
            return true;
        }
        return false;
    });
    if (!planned) {
        // Deleted or skipped between the scheduling pass and now.
        {
            std::lock_guard lock(mu);
            active.erase(r.ID);
        }
        idle.notify_all();
        return;
    }
    // The local copy is brought in line with the store, because finish and the log lines read it.
    r.Status = RecordingStatus::Recording;
    r.File = path;
    r.Resume = false;

    std::string url;
    Time deadline;
    if (r.Catchup) {
        url = catchupURL(p, r, s);
        // Example: a 90-minute programme gets 3 × 5,400 + 1,800 = 18,000 s, that is five hours
        // from now.
        deadline = Time::now().addSeconds(3 * secondsBetween(r.Start, r.End) + double(kArchiveExtraSeconds));
        logf("„{}“ wird aus dem Archiv geholt ({})", r.Title, r.ChannelName);
    } else {
        url = liveURL(p, r.ChannelID);
        // A live transfer runs until the end of the programme plus PadAfter.
        deadline = r.End.addSeconds(double(s.PadAfter));
    }
    logf("Aufnahme gestartet: {} ({}) · Profil „{}“ · geplant von „{}“ · {}–{}", r.Title, r.ChannelName, r.Profile,
         r.Requester, recording::dayMonthTime(r.Start), hourMinute(r.End));

    {
        std::lock_guard lock(mu);
        // Counted before queuing, so joinAll waits even for a task that has not begun yet.
        ++transfers;
    }
    // Each path that increments `transfers` calls this exactly once: the task at its end, or the
    // failed-queue branch below.
    auto ended = [this] {
        {
            std::lock_guard lock(mu);
            --transfers;
        }
        idle.notify_all();
    };
    Recording plan = r;
    bool queued = tasks.run("Aufnahme", [this, r = std::move(r), ar, url = std::move(url), path,
                                         d = Deadline::at(deadline), ended](std::stop_token all) mutable {
        // The runner stops only when the process does: the recording is then
        // kept to resume, as at a server stop.
        {
            // Lives only while run is executing, so a later process stop no longer touches `ar`.
            std::stop_callback processStops(all, [this, ar] {
                {
                    std::lock_guard lock(mu);
                    shutting = true;
                }
                ar->cancel.request_stop();
            });
            run(std::move(r), ar, std::move(url), std::move(path), d);
        }
        ended();
    });
    // When the task could not be queued, setting `shutting` first makes finish store the plan as a
    // resumable Scheduled one. The status and text passed here are then not stored.
    if (!queued) {
        {
            std::lock_guard lock(mu);
            shutting = true;
        }
        finish(plan, RecordingStatus::Partial, kStoppedByHand, path);
        ended();
    }
}

// Every timing.sample, converts the byte growth into Mbit/s. With a 5 s interval and 3,750,000 new
// bytes that is 3.75e6 × 8 / 5 / 1e6 = 6 Mbit/s. The loop ends when `done` is stopped.
void Recorder::Impl::sample(ActiveRec& ar, std::stop_token done) {
    const double seconds = std::chrono::duration<double>(timing.sample).count();
    int64_t previous = 0;
    while (tasks.sleepFor(done, timing.sample)) {
        std::lock_guard lock(mu);
        ar.rate.push_back(double(ar.bytes - previous) * 8 / seconds / 1e6);
        previous = ar.bytes;
        if (ar.rate.size() > kMaxSamples) ar.rate.erase(ar.rate.begin());
    }
}

// Reconnects until the deadline or a stop, then chooses the outcome from the byte count, the gap
// count and the archive flag.
void Recorder::Impl::run(Recording r, std::shared_ptr<ActiveRec> ar, std::string url, std::string path,
                         Deadline deadline) {
    const std::stop_token stopped = ar->cancel.get_token();
    // Readable for everyone like the recordings folder itself: players of
    // other local users may open the files.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        int e = errno;
        finish(r, RecordingStatus::Failed, "Datei: " + errnoText(e), std::move(path));
        return;
    }
    // The sampler gets its own stop token, so run ends it through endRun without cancelling the
    // transfer.
    std::jthread sampler([this, ar](std::stop_token done) { sample(*ar, done); });
    // The sampler is stopped and joined and the file closed before finish reads the file's size
    // and may unlink it.
    auto endRun = [&](RecordingStatus status, const std::string& text) {
        sampler.request_stop();
        sampler.join();
        ::close(fd);
        finish(r, status, text, std::move(path));
    };

    const std::string userAgent = fmt::format("Kavolin-MediaServer/{}", kVersion);
    int writeError = 0;
    while (!deadline.passed() && !stopped.stop_requested()) {
        HttpRequestOptions opt;
        opt.url = url;
        opt.headers.add("User-Agent", userAgent);
        // One millisecond beyond the deadline, so a transfer cut by it always
        // finds the deadline passed.
        opt.timeout = deadline.left() + milliseconds(1);
        opt.stop = stopped;
        opt.onHead = [](int status, const Headers&) { return status == 200; };
        // The bytes that did reach the file are counted even when a write fails. The sink returns
        // false after a failed write.
        opt.sink = [&](std::string_view chunk) {
            size_t written = 0;
            writeError = appendAll(fd, chunk, written);
            std::lock_guard lock(mu);
            ar->bytes += int64_t(written);
            return writeError == 0;
        };
        auto res = httpRequest(opt);
        // A storage error ends the recording at once as Failed, with no further attempt.
        if (writeError != 0) {
            endRun(RecordingStatus::Failed, "Speicher: " + errnoText(writeError));
            return;
        }
        // Failures are logged only while the recording should still go on, so a cut caused by a
        // stop or the deadline is not logged as an error.
        if ((!res || res->status != 200) && !stopped.stop_requested() && !deadline.passed()) {
            std::string why = res ? fmt::format("Anbieter antwortet mit {}", res->status) : res.error().message;
            logf("Aufnahme {}: {} – neuer Versuch", r.Title, why);
        }
        // Every archive attempt counts a gap. The loop ends once bytes arrived, or on the third
        // empty attempt, when the old gap count is 2.
        if (r.Catchup) {
            int64_t bytes = 0, oldGaps = 0;
            {
                std::lock_guard lock(mu);
                bytes = ar->bytes;
                oldGaps = ar->gaps++;
            }
            if (bytes > 0 || oldGaps >= 2) break;
            tasks.sleepFor(stopped, timing.archiveRetry);
        } else if (!deadline.passed() && !stopped.stop_requested()) {
            {
                std::lock_guard lock(mu);
                ++ar->gaps;
            }
            tasks.sleepFor(stopped, std::min(timing.reconnect, deadline.left()));
        }
    }

    int64_t bytes = 0, gaps = 0;
    {
        std::lock_guard lock(mu);
        bytes = ar->bytes;
        gaps = ar->gaps;
    }
    // The order of these checks decides the outcome. No bytes means Failed even after a stop by
    // hand. A stop means Partial. An archive under 1 MiB means Failed. A live recording with up to
    // 2 gaps is Done, and 3 gaps give Partial with "3 Unterbrechungen".
    if (bytes == 0) {
        endRun(RecordingStatus::Failed, kNoSignal);
    } else if (stopped.stop_requested()) {
        endRun(RecordingStatus::Partial, kStoppedByHand);
    } else if (r.Catchup) {
        if (bytes < kArchiveMinBytes) endRun(RecordingStatus::Failed, kNoArchive);
        else endRun(RecordingStatus::Done, "");
    } else if (gaps <= 2) {
        endRun(RecordingStatus::Done, "");
    } else {
        endRun(RecordingStatus::Partial, fmt::format("{} Unterbrechungen", gaps));
    }
}

// Called exactly once for each recording that reached `active`. On a shutdown it stores a
// resumable plan. Otherwise it stores status, text, file and size, then marks a replaced recording
// and starts the series follow-up.
void Recorder::Impl::finish(const Recording& r, RecordingStatus status, const std::string& text,
                            std::string path) {
    bool stopping = false;
    {
        std::lock_guard lock(mu);
        // Moving the id from `active` to `finishing` in one locked step means waiters never see it
        // in neither set before the outcome is stored.
        active.erase(r.ID);
        finishing.insert(r.ID);
        stopping = shutting;
    }
    // stopAll waits until the outcome is stored, not only until the
    // recording left `active`: the process may end right after it.
    struct Done {
        Impl& impl;
        const std::string& id;
        ~Done() {
            {
                std::lock_guard lock(impl.mu);
                impl.finishing.erase(id);
            }
            impl.idle.notify_all();
        }
    } done{*this, r.ID};

    // The status and text passed in are not used. The file path is kept so the resumed live
    // recording appends to it.
    if (stopping) {
        st.Do([&](Data& d) {
            for (auto& x : d.Recordings) {
                if (x.ID != r.ID) continue;
                x.Status = RecordingStatus::Scheduled;
                x.Resume = true;
                x.Error = kResumeText;
                x.File = path;
            }
        });
        logf("Aufnahme angehalten (Server wird beendet): {} – geht nach dem Neustart weiter", r.Title);
        return;
    }

    int64_t size = 0;
    struct stat sb;
    if (!path.empty() && ::stat(path.c_str(), &sb) == 0) size = int64_t(sb.st_size);
    // An empty or missing file is removed and File cleared, so a failed recording points to no
    // file.
    if (size == 0) {
        if (!path.empty()) ::unlink(path.c_str());
        path.clear();
    }
    st.Do([&](Data& d) {
        for (auto& x : d.Recordings) {
            if (x.ID != r.ID) continue;
            x.Status = status;
            x.Error = text;
            x.File = path;
            x.Size = size;
        }
    });
    logf("Aufnahme beendet: {} ({}) · Profil „{}“ · {} · {:.2f} GB", r.Title, r.ChannelName, r.Profile,
         statusWord(status), double(size) / 1e9);

    // Only a Done recording marks the one it replaces. A partial or failed attempt leaves the old
    // recording as it was.
    if (!r.Replaces.empty() && status == RecordingStatus::Done) {
        bool marked = st.DoResult([&](Data& d) {
            for (auto& x : d.Recordings) {
                if (x.ID != r.Replaces) continue;
                x.ReplacedBy = r.ID;
                return true;
            }
            return false;
        });
        if (marked) {
            logf("„{}“: ältere Aufnahme als „ersetzt“ markiert (bessere Qualität auf {})", r.Title, r.ChannelName);
        }
    }
    // The follow-up starts for a series-rule recording whatever its outcome, but never on the
    // shutdown path.
    if (r.SeriesRule) followUps.start(r);
}

// Updates every record with the id, whatever its current status.
void Recorder::Impl::setStatus(const std::string& id, RecordingStatus status, const std::string& text) {
    st.Do([&](Data& d) {
        for (auto& r : d.Recordings) {
            if (r.ID != id) continue;
            r.Status = status;
            r.Error = text;
        }
    });
}

// Returns once every recording has left `active` and `finishing`, or after 5 seconds, whichever
// comes first.
void Recorder::Impl::stopAll() {
    std::unique_lock lock(mu);
    shutting = true;
    for (auto& [id, a] : active) a->cancel.request_stop();
    idle.wait_for(lock, kStopAllWait, [&] { return active.empty() && finishing.empty(); });
}

// Waits without a time limit, because each queued task still uses this object until `ended` runs.
void Recorder::Impl::joinAll() {
    // Each transfer was asked to stop; its task touches this object until it ends.
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return transfers == 0; });
}

Recorder::Recorder(Store& st, Connections& connections, recording::SeriesFollowUp& followUps, Tasks& tasks,
                   RecorderTiming timing)
    : impl_(std::make_unique<Impl>(st, connections, followUps, tasks, timing)) {}

// stopAll must come first: it cancels the transfers that joinAll then waits out, before impl_ is
// freed.
Recorder::~Recorder() {
    impl_->stopAll();
    impl_->joinAll();
}

// repair runs once before the first tick. sleepFor returning false ends the loop on a stop.
void Recorder::loop(std::stop_token stop) {
    impl_->repair();
    while (!stop.stop_requested()) {
        impl_->tick(stop);
        if (!impl_->tasks.sleepFor(stop, impl_->timing.tick)) break;
    }
}

// The shared_ptr is copied under the lock and the stop requested outside it. The call returns at
// once without waiting for the outcome.
bool Recorder::stop(const std::string& id) {
    std::shared_ptr<ActiveRec> a;
    {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->active.find(id);
        if (it == impl_->active.end()) return false;
        a = it->second;
    }
    a->cancel.request_stop();
    return true;
}

// Waits under `mu` for at most 5 seconds. It answers true even when the wait ran out before the
// outcome was stored.
bool Recorder::stopAndWait(const std::string& id) {
    std::unique_lock lock(impl_->mu);
    auto it = impl_->active.find(id);
    if (it == impl_->active.end()) return false;
    it->second->cancel.request_stop();
    impl_->idle.wait_for(lock, kStopAllWait,
                         [&] { return !impl_->active.contains(id) && !impl_->finishing.contains(id); });
    return true;
}

void Recorder::stopAll() { impl_->stopAll(); }

// Copied under `mu` because the bytes, rates and gaps change while the transfer and sampler run.
std::vector<LiveInfo> Recorder::live() {
    std::lock_guard lock(impl_->mu);
    std::vector<LiveInfo> out;
    out.reserve(impl_->active.size());
    for (const auto& [id, a] : impl_->active) out.push_back(LiveInfo{id, a->bytes, a->rate, a->gaps, a->started});
    return out;
}

void Recorder::setStatus(const std::string& id, RecordingStatus status, const std::string& text) {
    impl_->setStatus(id, status, text);
}

}  // namespace kvl
