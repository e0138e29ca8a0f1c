// Transport-stream index: a full scan of a long recording against a plain
// sequential read of the same file with the same 1 MiB buffer (the physical
// limit; goal: index throughput at least 0.7 of it), and the playlist of a
// recording that grew by 1 % against a playlist from a full scan (goal: at
// most 0.05 of its time). The recording is crafted once per run in a
// temporary folder and read from the page cache; KVL_BENCH_TS_MB sets its
// size (default 2048).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "playback/hls.h"
#include "playback/ts_index.h"
#include "playback/ts_test_writer.h"

namespace kvl {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A 25 fps recording of about 7.5 Mbit/s: a key frame every 2 s, an audio
// packet per frame, the tables every second.
class Recording {
public:
    static Recording& get() {
        static Recording r;
        return r;
    }

    const std::string& path() const { return path_; }
    int64_t size() const { return size_; }

private:
    std::filesystem::path dir_;
    std::string path_;
    int64_t size_ = 0;

    Recording() {
        const char* mb = std::getenv("KVL_BENCH_TS_MB");
        const int64_t want = (mb && std::atoll(mb) > 0 ? std::atoll(mb) : 2048) << 20;
        char tmpl[] = "/tmp/kvl-ts-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        path_ = (dir_ / "aufnahme.ts").string();
        std::ofstream out(path_, std::ios::binary);
        tstest::TsWriter w;
        for (int64_t f = 0; size_ < want; ++f) {
            if (f % 25 == 0) {
                w.pat();
                w.pmt();
            }
            const int64_t pts = 90000 + f * 3600;
            w.video(pts, f % 50 == 0, 200);
            w.audio(pts);
            if (w.data.size() >= (size_t{8} << 20)) {
                out.write(w.data.data(), static_cast<std::streamsize>(w.data.size()));
                size_ += static_cast<int64_t>(w.data.size());
                w.data.clear();
            }
        }
        out.write(w.data.data(), static_cast<std::streamsize>(w.data.size()));
        size_ += static_cast<int64_t>(w.data.size());
    }

    ~Recording() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
};

// Bytes read by a plain sequential read of the whole file.
int64_t plainRead(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::unique_ptr<char[]> buf(new char[size_t{1} << 20]);
    int64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.get(), size_t{1} << 20);
        if (n <= 0) break;
        total += n;
    }
    ::close(fd);
    return total;
}

void BM_TsIndexFullScanVsRead(benchmark::State& state) {
    const Recording& rec = Recording::get();
    plainRead(rec.path());  // into the page cache
    double readTime = 0, indexTime = 0;
    size_t segments = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(plainRead(rec.path()));
        auto t1 = Clock::now();
        auto idx = scanTSIndex(rec.path());
        auto t2 = Clock::now();
        if (!idx) {
            state.SkipWithError(idx.error().c_str());
            return;
        }
        segments = idx->segs.size();
        readTime += seconds(t1 - t0);
        indexTime += seconds(t2 - t1);
        state.SetIterationTime(seconds(t2 - t1));
    }
    const double bytes = static_cast<double>(rec.size()) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["file_MiB"] = static_cast<double>(rec.size()) / (1 << 20);
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["read_GBps"] = bytes / readTime / 1e9;
    state.counters["index_GBps"] = bytes / indexTime / 1e9;
    state.counters["index_vs_read"] = readTime / indexTime;  // goal >= 0.7
}
BENCHMARK(BM_TsIndexFullScanVsRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The playlist of a recording that grew by 1 % since its last playlist,
// against the playlist from a full scan of the same file.
void BM_TsPlaylistAfterOnePercentGrowth(benchmark::State& state) {
    const Recording& rec = Recording::get();
    const int64_t base = rec.size() * 100 / 101;
    std::string grown;
    {
        std::ifstream in(rec.path(), std::ios::binary);
        in.seekg(base);
        grown.resize(static_cast<size_t>(rec.size() - base));
        in.read(grown.data(), static_cast<std::streamsize>(grown.size()));
    }
    double updateTime = 0, fullTime = 0;
    TsIndexCache cache;
    for (auto _ : state) {
        std::filesystem::resize_file(rec.path(), static_cast<uintmax_t>(base));
        if (!cache.build(rec.path())) {
            state.SkipWithError("index of the shorter file failed");
            return;
        }
        {
            std::ofstream out(rec.path(), std::ios::binary | std::ios::app);
            out.write(grown.data(), static_cast<std::streamsize>(grown.size()));
        }

        auto t0 = Clock::now();
        auto pl = recordingPlaylist(cache, rec.path(), "0123456789abcdef");
        auto t1 = Clock::now();
        auto full = scanTSIndex(rec.path());
        std::string fullPl = full ? hlsPlaylist(*full, "0123456789abcdef") : std::string();
        auto t2 = Clock::now();
        if (!pl || *pl != fullPl) {
            state.SkipWithError("the updated playlist differs from a full scan's");
            return;
        }
        updateTime += seconds(t1 - t0);
        fullTime += seconds(t2 - t1);
        state.SetIterationTime(seconds(t1 - t0));
    }
    state.counters["growth_MiB"] = static_cast<double>(grown.size()) / (1 << 20);
    state.counters["full_ms"] = fullTime / static_cast<double>(state.iterations()) * 1e3;
    state.counters["update_vs_full"] = updateTime / fullTime;  // goal <= 0.05
}
BENCHMARK(BM_TsPlaylistAfterOnePercentGrowth)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kvl
