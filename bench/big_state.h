#pragma once
// A large state shared by the store, state and backup benchmarks: 3 users,
// 20 sessions, 50 paired profiles, 10,000 finished recordings and 2,000
// watch positions (about 3.8 MB as data.json), a scratch folder on a real
// disk, and the clock and memory readings they take.

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/store.h"

namespace kvl::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

inline double cpuSeconds(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
// CPU seconds (user + system) of this process so far.
inline double selfCpu() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return cpuSeconds(r);
}
// Runs a program (looked up on PATH) to its end, in `cwd` when given and
// with its standard output thrown away; answers its CPU seconds from its own
// resource usage, so that other load on the machine does not count.
inline double programCpu(std::vector<std::string> argv, const fs::path& cwd = {}) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage r{};
    ::wait4(pid, &status, 0, &r);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
    return cpuSeconds(r);
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
inline long statusKiB(std::string_view field) {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return 0;
}
// Starts a new peak-memory period and answers the resident memory now.
// Free heap memory goes back to the system first, so that what the measured
// work allocates shows even where it reuses what earlier work freed.
inline long resetPeakRSS() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKiB("VmRSS:");
}
// The peak resident memory since `resetPeakRSS`, above `baseKiB`.
inline double peakAboveMiB(long baseKiB) { return double(statusKiB("VmHWM:") - baseKiB) / 1024.0; }

// A folder beside the build output (a real disk, unlike a tmpfs /tmp).
class BenchDir {
public:
    BenchDir() {
        std::string tmpl = (fs::current_path() / "kvlbench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~BenchDir() { fs::remove_all(path); }
    fs::path path;
};

inline Data bigState() {
    Data d;
    repairData(d);
    d.Settings.SetupDone = true;
    d.Settings.Language = "de";
    d.Settings.RecordDir = "/Users/anna/Movies/Kavolin Aufnahmen";
    d.Settings.Provider = {"http://iptv.example.net:8080", "anna", "geheim", 2};
    Time base = Time::now();
    for (int i = 0; i < 3; ++i) {
        User u;
        u.ID = randHex(8);
        u.Name = fmt::format("benutzer{}", i);
        u.Hash = randHex(32);
        u.Salt = randHex(16);
        u.Created = base;
        u.LastSeen = base;
        u.UserID = uuidV4();
        d.Users.push_back(u);
    }
    for (int i = 0; i < 20; ++i) d.Sessions.push_back({randHex(32), d.Users[0].ID, base.addSeconds(86400 * 30)});
    for (int i = 0; i < 50; ++i) {
        Device dev;
        dev.ID = randHex(8);
        dev.Name = fmt::format("Wohnzimmer-TV {}", i);
        dev.Platform = i % 2 ? "android" : "ios";
        dev.Profile = fmt::format("Profil {}", i);
        dev.ProfileID = uuidV4();
        dev.Devices = List<std::string>{dev.Name, "iPad"};
        dev.Seen[dev.Name] = {dev.Platform, base, "Das Erste HD"};
        dev.Seen["iPad"] = {"ios", base, ""};
        dev.Avatar = "fuchs";
        for (int c = 0; c < 5; ++c) dev.LiveCats.push_back({std::to_string(c), fmt::format("Kategorie {}", c)});
        for (int c = 0; c < 20; ++c) dev.LiveFavs.push_back(std::to_string(1000 + c));
        dev.Token = randHex(32);
        dev.Paired = base;
        dev.LastSeen = base;
        dev.LastIP = "192.168.178.23";
        dev.Provider = d.Settings.Provider;
        d.Devices.push_back(dev);
    }
    for (int i = 0; i < 10000; ++i) {
        Recording r;
        r.ID = randHex(8);
        r.Title = fmt::format("Tatort: Folge {} – Schöne Grüße", i);
        r.Description = "Kommissarin Lena Odenthal ermittelt in einem Fall, der sie an ihre Grenzen bringt. "
                        "Ein Toter am Rheinufer, ein verschwundenes Kind & eine Spur, die <nirgends> hinführt.";
        r.ChannelID = std::to_string(1000 + i % 300);
        r.ChannelName = "Das Erste HD";
        r.Start = base.addSeconds(-86400.0 * (i % 365) + 0.25 * i);
        r.End = r.Start.addSeconds(5400);
        r.Kind = i % 3 ? RecordingKind::Other : RecordingKind::Movie;
        if (i % 4 == 0) {
            r.Series = "Tatort";
            r.Season = 1 + i % 30;
            r.Episode = 1 + i % 12;
        }
        r.Profile = "Anna";
        r.Requester = "Anna";
        r.DeviceID = d.Devices[i % 50].ID;
        r.Cover = "https://image.tmdb.org/t/p/w500/abcdefghijklmnop.jpg";
        r.ChannelLogo = "http://iptv.example.net/logos/daserste.png";
        r.Status = RecordingStatus::Done;
        // Below another folder than the recordings folder: the start-up sorting
        // leaves them where they are.
        r.File = fmt::format("/Volumes/Archiv/Aufnahmen/Tatort/Tatort - Folge {}.ts", i);
        r.Size = 3'500'000'000LL + i;
        r.Created = r.Start.addSeconds(-3600);
        d.Recordings.push_back(r);
    }
    for (int i = 0; i < 2000; ++i)
        d.Progress["u:" + d.Users[0].ID][d.Recordings[i].ID] = {1234.5, 5400, base, i % 2 == 0};
    return d;
}

}  // namespace kvl::bench
