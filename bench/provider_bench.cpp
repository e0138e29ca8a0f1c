// The channel list of a large provider account (50,000 channels, about 15 MB)
// through GET /api/program/channels on a cold cache, against a bare Boost.JSON
// parse of the same body in the same run: time and peak heap as ratios. Then
// warm-cache requests with a search text, in microseconds.
//
// Heap is counted by replacing the global operator new/delete of this
// program; libcurl's own buffers (malloc) are not counted, they are small.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "big_state.h"
#include "core/caller.h"
#include "http/frame.h"
#include "core/tasks.h"
#include "core/store.h"
#include "provider/provider.h"

namespace {

// Bytes currently held by allocations made through the replaced operator new. Each allocation
// counts as malloc_usable_size, the size the allocator actually handed out, which can exceed the
// size requested. gPeak is the highest value gLive has reached since peakOf last reset it.
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

// Adds the block's usable size and raises gPeak to the new total. On failure,
// compare_exchange_weak reloads the current peak, so the loop ends once another thread has stored
// a higher peak or this store succeeds. Relaxed order is enough because nothing else is read
// through these counters.
void countAlloc(void* p) {
    int64_t now = gLive.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                  static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = gPeak.load(std::memory_order_relaxed);
    while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// malloc(0) may return null, which would throw here, so a zero-byte new asks for one byte instead.
void* countedNew(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    countAlloc(p);
    return p;
}

// Subtracts the same malloc_usable_size measure that countAlloc added, read before the block is
// freed. A null pointer leaves the counters alone, as delete of null must.
void countedDelete(void* p) noexcept {
    if (!p) return;
    gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

// Every new and delete in the program, including those of the libraries built with it, goes
// through the counters. The sized deletes ignore their size argument and read the usable size
// instead, so adds and subtracts always match.
void* operator new(std::size_t n) { return countedNew(n); }
void* operator new[](std::size_t n) { return countedNew(n); }
void operator delete(void* p) noexcept { countedDelete(p); }
void operator delete[](void* p) noexcept { countedDelete(p); }
void operator delete(void* p, std::size_t) noexcept { countedDelete(p); }
void operator delete[](void* p, std::size_t) noexcept { countedDelete(p); }

namespace kvl {
namespace {

using bench::Clock;
using bench::seconds;

// Peak heap growth of `fn` above what was in use when it began.
template <class F>
int64_t peakOf(F&& fn) {
    // Resetting the peak to the current live bytes makes the result growth, not total. Example:
    // base 100 MB, fn peaks at 160 MB and ends at 110 MB, so the result is 60 MB. The counters are
    // global, so allocations on other threads during fn, such as the BodyServer thread, count too.
    const int64_t base = gLive.load();
    gPeak.store(base);
    fn();
    return gPeak.load() - base;
}

// A get_live_streams answer shaped like a real provider's.
std::string channelBody(int n) {
    // Entry i gets num i+1, stream_id 100000+i and category 1+i%40, and every third entry has an
    // archive of 7. Example: i=0 gives num 1, stream_id 100000, category 1, tv_archive 1, duration
    // "7".
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        if (i) out += ',';
        out += fmt::format(
            R"({{"num":{0},"name":"DE: Sender {0} HD","stream_type":"live","stream_id":{1},)"
            R"("stream_icon":"http://logos.iptv.example.net/images/channels/{1}_logo_hd.png",)"
            R"("epg_channel_id":"sender{0}.de","added":"1690000000","is_adult":"0","category_id":"{2}",)"
            R"("category_ids":[{2}],"custom_sid":"","tv_archive":{3},"direct_source":"",)"
            R"("tv_archive_duration":"{4}"}})",
            i + 1, 100000 + i, 1 + i % 40, i % 3 == 0 ? 1 : 0, i % 3 == 0 ? 7 : 0);
    }
    out += ']';
    return out;
}

// Serves one fixed body on 127.0.0.1 to every request.
class BodyServer {
public:
    // The whole reply is built once, with Content-Length and Connection: close, so each request
    // costs only the send.
    explicit BodyServer(const std::string& body) {
        reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left zero so the kernel picks a free one, which getsockname then reads back.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) std::abort();
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last, after fd_ and port_ are ready for run to use.
        thread_ = std::thread([this] { run(); });
    }
    // run polls in 20 ms steps and checks stop_ between them, so the join waits at most about one
    // step plus any reply being sent.
    ~BodyServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    // The request is read only up to the end of its headers and then ignored; every request gets
    // the same body. A client that closes first ends the read with n <= 0.
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            char buf[4096];
            std::string head;
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            for (size_t off = 0; off < reply_.size();) {
                // MSG_NOSIGNAL turns a closed client into an error return instead of a SIGPIPE
                // that would end the program.
                ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }

    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A server with one linked profile on `provider`, and the channels route.
struct ChannelRoute {
    // The constructor body runs after st, tasks and area are built in declaration order, and area
    // takes st and tasks, so those two fields must stay declared before it.
    explicit ChannelRoute(const std::string& provider) {
        st.Do([&](Data& d) {
            Device dev;
            dev.ID = "dev1";
            dev.Profile = "Anna";
            dev.Token = "tok";
            dev.Provider = {provider, "anna", "geheim", 2};
            d.Devices.push_back(dev);
        });
        area.registerRoutes(router);
        // The caller holds a copy of the device as stored, read after the Do above has added it.
        caller.device = st.Read([](const Data& d) { return d.Devices[0]; });
    }
    // Answers the status of one request.
    int get(const std::string& target) {
        // The route's signedIn handler is called directly with the prepared caller. This measures
        // the handler without a listener or sign-in check, and an unmatched path aborts.
        Request req = makeRequest("GET", target);
        auto m = router.match("GET", req.path);
        if (!m.route) std::abort();
        MemoryResponse res;
        m.route->signedIn(req, res, caller);
        benchmark::DoNotOptimize(res.body);
        return res.status();
    }

    Store st{""};
    Tasks tasks;
    provider::Area area{st, tasks};
    Router router;
    Caller caller;
};

constexpr int kChannels = 50000;

// Manual time is the whole cold request (fetch over loopback, reading the
// list, caching, filtering, answer); the bare parse runs beside it.
void BM_ChannelsCold(benchmark::State& state) {
    const std::string body = channelBody(kChannels);
    BodyServer provider(body);
    ChannelRoute route(provider.address());
    double req = 0, parse = 0;
    int64_t reqPeak = 0, parsePeak = 0;
    for (auto _ : state) {
        // Emptying the channel cache makes each timed request fetch and read the list again.
        route.area.channels.clear();
        Clock::time_point t0, t1, t2, t3;
        reqPeak = std::max(reqPeak, peakOf([&] {
            t0 = Clock::now();
            if (route.get("/api/program/channels?dev=dev1") != 200) std::abort();
            t1 = Clock::now();
        }));
        // Emptying the cache again frees the list just cached, so the bare parse starts from a
        // similar heap, and the next request is cold as well.
        route.area.channels.clear();
        parsePeak = std::max(parsePeak, peakOf([&] {
            t2 = Clock::now();
            auto v = boost::json::parse(body);
            t3 = Clock::now();
            benchmark::DoNotOptimize(v);
        }));
        req += seconds(t0, t1);
        parse += seconds(t2, t3);
        state.SetIterationTime(seconds(t0, t1));
    }
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
    state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
    state.counters["parse_ms"] = parse * 1e3 / n;
    // Example: a 120 ms request against an 80 ms parse gives 1.5.
    state.counters["time_to_parse"] = req / parse;
    state.counters["peak_MB"] = static_cast<double>(reqPeak) / 1e6;
    state.counters["peak_to_body"] = static_cast<double>(reqPeak) / static_cast<double>(body.size());
    state.counters["parse_peak_MB"] = static_cast<double>(parsePeak) / 1e6;
    state.counters["peak_to_parse_peak"] = static_cast<double>(reqPeak) / static_cast<double>(parsePeak);
}
BENCHMARK(BM_ChannelsCold)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// Reading the list alone, from memory in 256 KiB pieces as the transfer
// delivers them, against the bare parse.
void BM_ChannelsReadOnly(benchmark::State& state) {
    const std::string body = channelBody(kChannels);
    double read = 0, parse = 0;
    int64_t readPeak = 0;
    size_t count = 0;
    for (auto _ : state) {
        Clock::time_point t0, t1;
        readPeak = std::max(readPeak, peakOf([&] {
            t0 = Clock::now();
            ChannelListReader r;
            std::string_view rest = body;
            while (!rest.empty()) {
                // The body is fed in pieces of 256 KiB with a shorter last piece, ceil(size /
                // 262144) feeds in all.
                size_t k = std::min<size_t>(rest.size(), 256 * 1024);
                r.feed(rest.substr(0, k));
                rest.remove_prefix(k);
            }
            auto list = r.finish();
            t1 = Clock::now();
            count = list.size();
        }));
        auto t2 = Clock::now();
        auto v = boost::json::parse(body);
        auto t3 = Clock::now();
        benchmark::DoNotOptimize(v);
        read += seconds(t0, t1);
        parse += seconds(t2, t3);
        state.SetIterationTime(seconds(t0, t1));
    }
    // A list that is not exactly kChannels long means the reader lost or added channels, so the
    // timings would not compare.
    if (count != kChannels) std::abort();
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
    state.counters["parse_ms"] = parse * 1e3 / n;
    state.counters["time_to_parse"] = read / parse;
    state.counters["peak_to_body"] = static_cast<double>(readPeak) / static_cast<double>(body.size());
}
BENCHMARK(BM_ChannelsReadOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// Warm cache: the search walks all 50,000 names. Arg 0: a search text;
// arg 1: search plus category.
void BM_ChannelsWarmSearch(benchmark::State& state) {
    BodyServer provider(channelBody(kChannels));
    ChannelRoute route(provider.address());
    route.area.channels.clear();
    // One untimed request fills the cache, so the loop below measures only filtering and
    // answering.
    if (route.get("/api/program/channels?dev=dev1") != 200) std::abort();
    const std::string target = state.range(0) == 0 ? "/api/program/channels?dev=dev1&q=sender+4711"
                                                   : "/api/program/channels?dev=dev1&q=hd&cat=17";
    for (auto _ : state) {
        if (route.get(target) != 200) std::abort();
    }
}
BENCHMARK(BM_ChannelsWarmSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kvl
