// The state layer under load, through the real kavolind over loopback, with
// the large state of big_state.h (10,000 recordings) in its data folder:
//
// - BM_ReadersBesideWriters: p99 latency of GET /api/me (device token, 8
//   keep-alive clients) while 8 other clients send PUT /api/progress as fast
//   as they can, divided by the p99 of the same readers alone. Goal ≤ 2.
// - BM_ProgressWriters: PUT /api/progress throughput of 8 concurrent writers
//   divided by that of one writer. Goal ≥ 4.
//
// Both phases of a ratio run in the same server process one after the other.
// KVL_BENCH_KAVOLIND names another server binary (for example a build of an
// older commit), KVL_BENCH_SECONDS the length of each phase (default 10).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "big_state.h"
#include "core/json.h"
#include "testsupport.h"

namespace kvl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::BenchDir;

// Number of readers and of writers in each full phase. Writers also start their device indices at
// kClients, after the readers' indices 0 to kClients-1.
constexpr int kClients = 8;

// When KVL_BENCH_SECONDS is unset or empty, the phase is 10 s. Any value that atoi reads as zero
// or less is raised to 1 s, so "0", "-5" and "abc" all give one second.
std::chrono::milliseconds phaseLength() {
    const char* v = std::getenv("KVL_BENCH_SECONDS");
    int s = v && *v ? std::atoi(v) : 10;
    return std::chrono::seconds(std::max(1, s));
}

std::string serverBinary() {
    const char* v = std::getenv("KVL_BENCH_KAVOLIND");
    return v && *v ? std::string(v) : test::builtProgram("server/kavolind").string();
}

// One keep-alive HTTP/1.1 connection with blocking I/O; enough for answers
// with a Content-Length.
class Conn {
public:
    // If connect fails, fd_ stays -1 and every roundTrip returns 0, so a refused connection counts
    // as a failed request. TCP_NODELAY sends small requests at once instead of holding them back,
    // which would inflate the measured latency.
    explicit Conn(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        int one = 1;
        if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Sends `request` and reads the answer; its status, or 0 when the
    // connection failed.
    int roundTrip(const std::string& request) {
        // The loop resends until the whole request is out, because send may take only part of it.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
        if (fd_ < 0) return 0;
        for (size_t off = 0; off < request.size();) {
            ssize_t n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return 0;
            off += size_t(n);
        }
        // buf_ can already hold bytes read past the previous answer, so the search starts there
        // before receiving more.
        size_t headEnd;
        while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return 0;
        std::string head = buf_.substr(0, headEnd);
        size_t length = 0;
        // Only the copy is lowercased, so header names match in any case; the status digits are
        // unchanged.
        for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
        // The leading CRLF makes the match start at a header line. The 17 skips exactly
        // "\r\ncontent-length:", and strtoul skips the spaces after it. An answer without the
        // header is taken to have no body.
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        while (buf_.size() < headEnd + 4 + length)
            if (!fill()) return 0;
        // Only this answer is removed; later bytes stay in buf_ for the next call.
        buf_.erase(0, headEnd + 4 + length);
        // In "HTTP/1.1 200 OK" the code starts at offset 9, after "HTTP/1.1 ". A head of at least
        // 13 characters is needed before the code is read.
        return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    }

private:
    // Returns false on end of stream or on a receive error, which makes roundTrip report 0.
    bool fill() {
        char tmp[16384];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, size_t(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;
};

std::string getMe(const std::string& token) {
    return "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// The body is fixed and 25 bytes long, so every request carries Content-Length: 25.
std::string putProgress(const std::string& token, const std::string& recordingId) {
    std::string body = R"({"pos":1234.5,"dur":5400})";
    return "PUT /api/progress/" + recordingId + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// A kavolind over a data folder holding the large state.
class BenchServer {
public:
    // The large state is written to the data folder before the server starts, so the server opens
    // it. After the KVL_READY line, /api/info is polled up to 200 times at 50 ms (about 10 s).
    // ready_ stays true only if one poll answers 200.
    BenchServer() {
        state_ = bench::bigState();
        if (!writeFileAtomic(dir_.path / "data.json", encode(state_, JsonStyle::file()))) std::abort();
        port_ = test::freePort();
        child_.emplace(std::vector<std::string>{serverBinary(), "-port", std::to_string(port_), "-data",
                                                dir_.path.string()});
        ready_ = child_->waitForLine("KVL_READY", 60s).has_value();
        for (int i = 0; ready_ && i < 200; ++i) {
            Conn c(port_);
            if (c.roundTrip("GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") == 200) return;
            std::this_thread::sleep_for(50ms);
        }
        ready_ = false;
    }
    // The server gets SIGTERM and up to 20 s to exit before the data folder goes away.
    ~BenchServer() {
        child_->signal(SIGTERM);
        child_->wait(20s);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    // Indices are taken modulo the list size, so any i picks an entry; i = 8 with 5 devices gives
    // device 3.
    std::string deviceToken(size_t i) const { return state_.Devices[i % state_.Devices.size()].Token; }
    std::string recordingId(size_t i) const { return state_.Recordings[i % state_.Recordings.size()].ID; }
    std::string err() { return child_->err(); }

private:
    BenchDir dir_;
    Data state_;
    int port_ = 0;
    std::optional<test::Child> child_;
    bool ready_ = false;
};

struct Load {
    std::vector<double> latenciesMs;  // of the readers
    uint64_t writes = 0;
    bool failed = false;
};

// Runs `readers` GET /api/me clients and `writers` PUT /api/progress clients
// for `length`, each on its own connection and device.
Load run(BenchServer& srv, int readers, int writers, std::chrono::milliseconds length) {
    // Each thread connects and builds its request before spinning on go, so the timed phase starts
    // with every client ready. Each reader has its own vector in lat, so no locking is needed;
    // they are merged after join. A failing thread returns early, and the rest run until stop.
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::atomic<uint64_t> writes{0};
    std::vector<std::vector<double>> lat(static_cast<size_t>(readers));
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&, i] {
            Conn c(srv.port());
            std::string req = getMe(srv.deviceToken(size_t(i)));
            while (!go) std::this_thread::yield();
            while (!stop) {
                auto t0 = Clock::now();
                if (c.roundTrip(req) != 200) {
                    failed = true;
                    return;
                }
                lat[size_t(i)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        });
    }
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            Conn c(srv.port());
            std::string token = srv.deviceToken(size_t(kClients + i));
            // Writer i starts at recording i*1000, so concurrent writers begin on different
            // recordings: writer 2 starts at 2000.
            size_t n = size_t(i) * 1000;
            while (!go) std::this_thread::yield();
            while (!stop) {
                // The request is rebuilt each time because the recording id advances.
                if (c.roundTrip(putProgress(token, srv.recordingId(n++))) != 200) {
                    failed = true;
                    return;
                }
                ++writes;
            }
        });
    }
    go = true;
    std::this_thread::sleep_for(length);
    // A request already in flight when stop is set still completes and counts before its thread
    // sees stop.
    stop = true;
    for (auto& t : threads) t.join();
    Load out;
    for (auto& l : lat) out.latenciesMs.insert(out.latenciesMs.end(), l.begin(), l.end());
    out.writes = writes;
    out.failed = failed;
    return out;
}

// Takes v by value, so the caller's samples stay unsorted. The index is floor(p*n) clamped to the
// last element: with 1000 samples, p = 0.99 picks index 990 and p = 0.5 picks index 500. No
// samples gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(p * double(v.size())));
    return v[i];
}

void BM_ReadersBesideWriters(benchmark::State& state) {
    BenchServer srv;
    if (!srv.ready()) return state.SkipWithError(("server did not start: " + srv.err()).c_str());
    for (auto _ : state) {
        // The warm-up result is discarded; both measured phases then run against the same server
        // and state.
        run(srv, kClients, 0, 1s);  // warm-up
        Load alone = run(srv, kClients, 0, phaseLength());
        Load beside = run(srv, kClients, kClients, phaseLength());
        if (alone.failed || beside.failed) return state.SkipWithError("a request failed");
        double p99Alone = percentile(alone.latenciesMs, 0.99), p99Beside = percentile(beside.latenciesMs, 0.99);
        state.counters["p50_alone_ms"] = percentile(alone.latenciesMs, 0.5);
        state.counters["p99_alone_ms"] = p99Alone;
        state.counters["p50_beside_ms"] = percentile(beside.latenciesMs, 0.5);
        state.counters["p99_beside_ms"] = p99Beside;
        // Divides by the nominal phase length, not by the measured elapsed time.
        state.counters["writes_per_s"] = double(beside.writes) / std::chrono::duration<double>(phaseLength()).count();
        state.counters["p99_ratio"] = p99Beside / p99Alone;
    }
}
// A single iteration, because each one already runs three timed phases.
BENCHMARK(BM_ReadersBesideWriters)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ProgressWriters(benchmark::State& state) {
    BenchServer srv;
    if (!srv.ready()) return state.SkipWithError(("server did not start: " + srv.err()).c_str());
    for (auto _ : state) {
        run(srv, 0, 1, 1s);  // warm-up
        Load one = run(srv, 0, 1, phaseLength());
        Load eight = run(srv, 0, kClients, phaseLength());
        if (one.failed || eight.failed) return state.SkipWithError("a request failed");
        double seconds = std::chrono::duration<double>(phaseLength()).count();
        state.counters["one_writer_per_s"] = double(one.writes) / seconds;
        state.counters["eight_writers_per_s"] = double(eight.writes) / seconds;
        // Reports 0 when the single writer finished nothing, which avoids dividing by zero. For
        // example, 2000 single-writer and 9000 eight-writer writes give 4.5.
        state.counters["throughput_ratio"] = one.writes ? double(eight.writes) / double(one.writes) : 0;
    }
}
BENCHMARK(BM_ProgressWriters)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kvl
