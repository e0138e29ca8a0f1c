// Recorder ingest. First the cost of one recording at full speed: CPU seconds
// (user + system) the recorder spends to take an archive stream of 2 GB from
// the fake provider into a file, against `curl -o` fetching the same stream
// into a file in the same folder (goal: at most 1.2 times curl). Then ten live
// recordings at 20 Mbit/s each for 60 s: CPU of the recorder in percent of
// one core, and its resident memory.
//
// Needs the fake provider built in the same build folder and curl on PATH. KVL_BENCH_INGEST_MB (default 2048)
// and KVL_BENCH_LIVE_SECONDS (default 60) change the sizes; KVL_BENCH_DIR the
// folder the files are written to (default: the working folder, a real disk
// where /tmp may be memory).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "big_state.h"
#include "core/log.h"
#include "core/store.h"
#include "core/tasks.h"
#include "provider/provider.h"
#include "recording/library.h"
#include "recording/recorder.h"
#include "recording/series.h"
#include "testsupport.h"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::selfCpu;
using namespace std::chrono_literals;

int64_t envInt(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return v && std::atoll(v) > 0 ? std::atoll(v) : fallback;
}

// Resident memory of this process in bytes.
int64_t rssBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6) * 1024;
    return 0;
}

class TempFolder {
public:
    TempFolder() {
        const char* dir = std::getenv("KVL_BENCH_DIR");
        std::string tmpl = ((dir && *dir ? fs::path(dir) : fs::current_path()) / "kvl-rec-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

using FakeProvider = test::FakeProviderProcess;

// A store and the recorder's areas in a fresh folder with the fake provider
// as account.
struct Setup {
    explicit Setup(const std::string& base, int64_t maxConnections) {
        st = std::make_unique<Store>(dir.path() / "data.json");
        connections = std::make_unique<provider::Area>(*st, tasks);
        covers = std::make_unique<recording::Covers>(*st, tasks);
        followUps = std::make_unique<recording::SeriesFollowUp>(*st, tasks, *covers);
        st->Do([&](Data& d) {
            d.Settings.RecordDir = (dir.path() / "rec").string();
            d.Settings.PadSet = true;
            d.Settings.PadBefore = 0;
            d.Settings.PadAfter = 0;
            d.Settings.Provider = Provider{base, "demo", "demo", maxConnections};
        });
    }
    ~Setup() {
        tasks.stopAll();
        rec.reset();
    }
    void start() {
        rec = std::make_unique<Recorder>(*st, *connections, *followUps, tasks, RecorderTiming{.tick = 100ms});
        tasks.loop("Aufnahmeplanung", [r = rec.get()](std::stop_token stop) { r->loop(stop); });
    }
    std::vector<Recording> recordings() {
        return st->Read([](const Data& d) { return std::vector<Recording>(d.Recordings.begin(), d.Recordings.end()); });
    }
    bool allEnded() {
        for (const auto& r : recordings())
            if (r.Status == RecordingStatus::Scheduled || r.Status == RecordingStatus::Recording) return false;
        return true;
    }

    TempFolder dir;
    Tasks tasks;
    std::unique_ptr<Store> st;
    std::unique_ptr<provider::Area> connections;
    std::unique_ptr<recording::Covers> covers;
    std::unique_ptr<recording::SeriesFollowUp> followUps;
    std::unique_ptr<Recorder> rec;
};

Recording plan(const std::string& id, Time start, Time end, bool archive) {
    Recording r;
    r.ID = id;
    r.Title = "Messung " + id;
    r.ChannelID = "1";
    r.ChannelName = "Eins HD";
    r.Start = start;
    r.End = end;
    r.Kind = RecordingKind::Other;
    r.Status = RecordingStatus::Scheduled;
    r.Catchup = archive;
    r.Created = Time::now();
    return r;
}

// CPU seconds of `curl -s -o <file> <url>`, from its own resource usage.
double curlCpu(const std::string& url, const fs::path& file) { return bench::programCpu({"curl", "-s", "-o", file, url}); }

void BM_RecorderIngest(benchmark::State& state) {
    resetLogForTest();
    const int64_t bytes = envInt("KVL_BENCH_INGEST_MB", 2048) << 20;
    FakeProvider fake(fmt::format(R"({{"username": "demo", "password": "demo",
        "channels": [{{"stream_id": 1, "name": "Eins HD"}}],
        "streams": {{"timeshift/*": {{"rate": 0, "total_bytes": {}}}}}}})",
                                  bytes));
    if (fake.base().empty()) return state.SkipWithError("the fake provider did not start");
    // A week of archive, so the provider's own length never cuts the stream.
    const Time now = Time::now();
    const Recording r = plan("ingest", now.addSeconds(-8 * 86400), now.addSeconds(-86400), true);

    double recorderCpu = 1e300, curlCpuBest = 1e300, recorderWall = 0, curlWall = 0;
    for (auto _ : state) {
        // Two rounds each, alternating; the best of each counts.
        for (int round = 0; round < 2; ++round) {
            {
                TempFolder dir;
                Setup s(fake.base(), 1);
                std::string url = s.st->Read([&](const Data& d) { return catchupURL(d.Settings.Provider, r, d.Settings); });
                auto t0 = Clock::now();
                double c = curlCpu(url, dir.path() / "curl.ts");
                double w = std::chrono::duration<double>(Clock::now() - t0).count();
                if (fs::file_size(dir.path() / "curl.ts") != uint64_t(bytes)) throw std::runtime_error("curl short");
                if (c < curlCpuBest) curlCpuBest = c, curlWall = w;
            }
            {
                Setup s(fake.base(), 1);
                s.st->Do([&](Data& d) { d.Recordings.push_back(r); });
                double c0 = selfCpu();
                auto t0 = Clock::now();
                s.start();
                while (!s.allEnded()) std::this_thread::sleep_for(20ms);
                double c = selfCpu() - c0;
                double w = std::chrono::duration<double>(Clock::now() - t0).count();
                Recording got = s.recordings().front();
                if (got.Status != RecordingStatus::Done || got.Size != bytes) throw std::runtime_error("recording short");
                if (c < recorderCpu) recorderCpu = c, recorderWall = w;
            }
        }
        state.SetIterationTime(recorderWall);
    }
    state.counters["MB"] = double(bytes >> 20);
    state.counters["recorder_cpu_s"] = recorderCpu;
    state.counters["curl_cpu_s"] = curlCpuBest;
    state.counters["cpu_ratio"] = recorderCpu / curlCpuBest;
    state.counters["recorder_MBps"] = double(bytes) / 1e6 / recorderWall;
    state.counters["curl_MBps"] = double(bytes) / 1e6 / curlWall;
}
BENCHMARK(BM_RecorderIngest)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_RecorderTenLive(benchmark::State& state) {
    resetLogForTest();
    constexpr int kRecordings = 10;
    constexpr int64_t kRate = 20'000'000 / 8;  // 20 Mbit/s
    const int64_t seconds = envInt("KVL_BENCH_LIVE_SECONDS", 60);
    FakeProvider fake(fmt::format(R"({{"username": "demo", "password": "demo",
        "user_info": {{"active_cons": "0", "max_connections": "{}"}},
        "channels": [{{"stream_id": 1, "name": "Eins HD"}}],
        "streams": {{"live/*": {{"rate": {}}}}}}})",
                                  kRecordings, kRate));
    if (fake.base().empty()) return state.SkipWithError("the fake provider did not start");

    double cpuPercent = 0, wall = 0;
    int64_t rssBefore = 0, rssPeak = 0, total = 0;
    for (auto _ : state) {
        Setup s(fake.base(), kRecordings);
        const Time now = Time::now();
        s.st->Do([&](Data& d) {
            for (int i = 0; i < kRecordings; ++i)
                d.Recordings.push_back(
                    plan(fmt::format("live{}", i), now.addSeconds(-1), now.addSeconds(double(seconds) + 1), false));
        });
        rssBefore = rssBytes();
        s.start();
        auto running = [&] {
            int n = 0;
            for (const auto& r : s.recordings()) n += r.Status == RecordingStatus::Recording;
            return n;
        };
        while (running() < kRecordings) std::this_thread::sleep_for(10ms);
        double c0 = selfCpu();
        auto t0 = Clock::now();
        while (!s.allEnded()) {
            rssPeak = std::max(rssPeak, rssBytes());
            std::this_thread::sleep_for(200ms);
        }
        wall = std::chrono::duration<double>(Clock::now() - t0).count();
        cpuPercent = (selfCpu() - c0) / wall * 100;
        for (const auto& r : s.recordings()) total += r.Size;
        state.SetIterationTime(wall);
    }
    state.counters["cpu_percent"] = cpuPercent;
    state.counters["rss_MB"] = double(rssPeak) / 1e6;
    state.counters["rss_growth_MB"] = double(rssPeak - rssBefore) / 1e6;
    state.counters["Mbit_per_s"] = double(total) * 8 / 1e6 / wall;
}
BENCHMARK(BM_RecorderTenLive)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kvl
