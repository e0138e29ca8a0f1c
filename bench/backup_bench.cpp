// The full backup archive: the export of a large server against Info-ZIP's
// `zip -r` of the same files, and the memory an upload takes while it is
// checked (a large archive, and one whose entries inflate past the limit).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <random>

#include "backup/archive.h"
#include "backup/daily.h"
#include "backup/zip.h"
#include "big_state.h"
#include "core/fs.h"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using bench::BenchDir;
using bench::bigState;
using bench::Clock;
using bench::peakAboveMiB;
using bench::resetPeakRSS;
using bench::seconds;

std::string noise(size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = gen();
        std::memcpy(s.data() + i, &v, 8);
    }
    return s;
}

// 10,000 recordings and 20 pictures of 200 KB (JPEG data does not compress).
void BM_BackupExport(benchmark::State& state) {
    BenchDir dir;
    fs::path data = dir.path / "data";
    fs::create_directories(data / "profilbilder");
    for (int i = 0; i < 20; ++i) writeFileAtomic(data / fmt::format("profilbilder/{:016x}.jpg", i), noise(200000, unsigned(i)));
    writeFileAtomic(data / "tls-cert.pem", noise(700, 1));
    writeFileAtomic(data / "tls-key.pem", noise(230, 2));
    Store st(data / "data.json", bigState());
    // zip's copy of the same files, data.json in backup format.
    fs::path same = dir.path / "same";
    fs::create_directories(same);
    fs::copy(data, same, fs::copy_options::recursive);
    const std::string stateJson = backup::mustJSON(st);
    writeFileAtomic(same / "data.json", stateJson);
    const std::vector<std::string> zipArgs = {"zip", "-q", "-r", "-", "data.json", "tls-cert.pem", "tls-key.pem", "profilbilder"};

    // CPU seconds of both, so that other load on the machine counts for
    // neither; wall time is the manual time.
    double ours = 0, oursWall = 0, zip = 0, peak = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        long idle = resetPeakRSS();
        const double c0 = bench::selfCpu();
        auto t0 = Clock::now();
        uint64_t n = 0;
        backup::ZipWriter writer([&n](std::string_view b) {
            n += b.size();
            return true;
        });
        if (!backup::writeKvlBackup(st, writer)) return state.SkipWithError("export failed");
        auto t1 = Clock::now();
        ours += bench::selfCpu() - c0;
        peak = std::max(peak, peakAboveMiB(idle));
        oursWall += seconds(t0, t1);
        bytes = n;
        zip += bench::programCpu(zipArgs, same);
        state.SetIterationTime(seconds(t0, t1));
    }
    const double runs = double(state.iterations());
    state.counters["state_MB"] = double(stateJson.size()) / 1e6;
    state.counters["archive_MB"] = double(bytes) / 1e6;
    state.counters["export_cpu_s"] = ours / runs;
    state.counters["export_MB_per_s"] = double(bytes) / 1e6 / (oursWall / runs);
    state.counters["zip_cpu_s"] = zip / runs;
    state.counters["throughput_ratio"] = zip / ours;  // goal ≥ 1.0
    state.counters["peak_rss_above_idle_MiB"] = peak; // goal ≤ 16
}
BENCHMARK(BM_BackupExport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out;
    backup::ZipWriter w([&out](std::string_view b) {
        out.append(b);
        return true;
    });
    for (const auto& [name, bytes] : entries)
        if (!w.begin(name) || !w.data(bytes)) std::abort();
    if (!w.close()) std::abort();
    return out;
}

std::string backupState() {
    Data d = bigState();
    d.Users[0].Admin = true;
    return encode(d, JsonStyle::backup());
}

// An upload of just under the 200 MiB limits: data.json and four pictures
// of noise (each below the 50 MiB entry limit) that fill the rest.
void BM_BackupCheckLargeUpload(benchmark::State& state) {
    std::vector<std::pair<std::string, std::string>> entries{{"data.json", backupState()}};
    // What all kept entries may hold together is the same 200 MiB.
    const size_t picture = (backup::kMaxKeptBytes - entries[0].second.size() - (64 << 10)) / 4;
    for (int i = 0; i < 4; ++i) entries.push_back({fmt::format("profilbilder/{}.jpg", i), noise(picture, unsigned(i))});
    std::string archive = zipOf(entries);
    if (archive.size() > backup::kMaxUploadBytes) return state.SkipWithError("archive over the read limit");
    entries.clear();
    entries.shrink_to_fit();
    double peak = 0;
    for (auto _ : state) {
        std::string body = archive;  // as the request body is read
        long idle = resetPeakRSS() - long(body.size() / 1024);
        auto b = backup::parseKvlBackup(body);
        if (!b || b->entries.size() != 5) return state.SkipWithError(b ? "entries missing" : b.error().c_str());
        peak = std::max(peak, peakAboveMiB(idle));
    }
    state.counters["upload_MiB"] = double(archive.size()) / (1 << 20);
    state.counters["peak_rss_above_idle_MiB"] = peak;
}
BENCHMARK(BM_BackupCheckLargeUpload)->Unit(benchmark::kMillisecond)->Iterations(2);

// A bomb: 20 entries of 60 MiB of zeros each (about 1 MiB of archive) whose
// directory records claim 10 bytes, so only the read limit stops them.
void BM_BackupCheckBomb(benchmark::State& state) {
    std::vector<std::pair<std::string, std::string>> entries{{"data.json", backupState()}};
    std::string zeros(60u << 20, '\0');
    std::string archive;
    {
        backup::ZipWriter w([&archive](std::string_view b) {
            archive.append(b);
            return true;
        });
        if (!w.begin("data.json") || !w.data(entries[0].second)) std::abort();
        for (int i = 0; i < 20; ++i)
            if (!w.begin(fmt::format("profilbilder/{}.jpg", i)) || !w.data(zeros)) std::abort();
        if (!w.close()) std::abort();
    }
    zeros.clear();
    zeros.shrink_to_fit();
    for (size_t at = 0; (at = archive.find(std::string_view("PK\1\2", 4), at)) != std::string::npos; at += 4) {
        if (archive.compare(at + 46, 13, "profilbilder/") != 0) continue;
        archive[at + 24] = 10;
        for (int i = 1; i < 4; ++i) archive[at + 24 + size_t(i)] = 0;
    }
    double peak = 0;
    for (auto _ : state) {
        long idle = resetPeakRSS();
        auto b = backup::parseKvlBackup(archive);
        // Only data.json is kept.
        if (!b || b->entries.size() != 1) return state.SkipWithError(b ? "a bomb entry was kept" : b.error().c_str());
        peak = std::max(peak, peakAboveMiB(idle));
    }
    state.counters["archive_MiB"] = double(archive.size()) / (1 << 20);
    state.counters["peak_rss_above_idle_MiB"] = peak;
}
BENCHMARK(BM_BackupCheckBomb)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace kvl
