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

#include "big_state.h"
#include "core/store.h"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using bench::BenchDir;
using bench::bigState;
using bench::Clock;
using bench::seconds;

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
    std::string bytes = store.Read([](const Data& d) { return encode(d, JsonStyle::file()); });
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
