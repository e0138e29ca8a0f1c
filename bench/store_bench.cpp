// Saving and opening a large state file, each against the plain cost of the
// same work measured in the same run: saving against writing the same bytes
// with write+fsync+rename, opening against a bare Boost.JSON parse.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/store.h"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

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

Data bigState() {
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
        r.Kind = i % 3 ? "live" : "archive";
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
        r.Status = "done";
        r.File = fmt::format("/Users/anna/Movies/Kavolin Aufnahmen/Tatort/Tatort - Folge {}.ts", i);
        r.Size = 3'500'000'000LL + i;
        r.Created = r.Start.addSeconds(-3600);
        d.Recordings.push_back(r);
    }
    for (int i = 0; i < 2000; ++i)
        d.Progress["u:" + d.Users[0].ID][d.Recordings[i].ID] = {1234.5, 5400, base, i % 2 == 0};
    return d;
}

void plainWrite(const fs::path& path, std::string_view bytes) {
    fs::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (size_t off = 0; off < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) std::abort();
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) std::abort();
}

// Manual time is the store's save; the plain write of the same bytes runs in
// the same iteration, so disk weather hits both alike. The save also syncs the
// folder after its rename; `dir_sync_ms` is what that step costs here.
void BM_StoreSave(benchmark::State& state) {
    BenchDir dir;
    Store store(dir.path / "data.json", bigState());
    std::string bytes = store.Read([](Data& d) { return encode(d, JsonStyle::file()); });
    double save = 0, plain = 0, dirSync = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        store.Do([](Data&) {});
        auto t1 = Clock::now();
        plainWrite(dir.path / "plain.json", bytes);
        auto t2 = Clock::now();
        int dfd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dfd);
        ::close(dfd);
        auto t3 = Clock::now();
        save += seconds(t0, t1);
        plain += seconds(t1, t2);
        dirSync += seconds(t2, t3);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes.size()) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
    state.counters["plain_ms"] = plain * 1e3 / static_cast<double>(state.iterations());
    state.counters["dir_sync_ms"] = dirSync * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio_to_plain"] = save / plain;
}
BENCHMARK(BM_StoreSave)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// The encoding part of a save alone: streamed in pieces as the store does.
void BM_Encode(benchmark::State& state) {
    Data d = bigState();
    std::string buf;
    size_t n = 0;
    for (auto _ : state) {
        n = 0;
        JsonWriter w(JsonStyle::file(), std::move(buf));
        w.streamTo([&](std::string_view piece) { n += piece.size(); return true; }, 1 << 20);
        writeValue(w, d);
        w.flush();
        buf = w.take();
    }
    state.SetBytesProcessed(static_cast<int64_t>(n) * state.iterations());
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// Manual time is the whole opening (read, parse, decode, repairs); a bare
// parse of the same bytes runs beside it.
void BM_StoreOpen(benchmark::State& state) {
    BenchDir dir;
    std::string bytes = encode(bigState(), JsonStyle::file());
    if (!writeFileAtomic(dir.path / "data.json", bytes)) std::abort();
    double open = 0, parse = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto s = Store::open(dir.path);
        auto t1 = Clock::now();
        if (!s) std::abort();
        s->reset();
        auto t2 = Clock::now();
        auto v = boost::json::parse(bytes);
        auto t3 = Clock::now();
        benchmark::DoNotOptimize(v);
        open += seconds(t0, t1);
        parse += seconds(t2, t3);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes.size()) * state.iterations());
    state.counters["parse_ms"] = parse * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio_to_parse"] = open / parse;
}
BENCHMARK(BM_StoreOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace kvl
