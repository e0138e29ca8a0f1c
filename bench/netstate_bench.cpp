// Request latency while the network state refreshes with no router and no
// outside service: a refresh then spends its whole UPnP discovery window
// (about 4.5 s) waiting, and must hold no lock and no request thread while it
// does. Each iteration is one GET /api/netstatus by an administrator over a
// real listener (a fresh connection each time, as the page's poll makes it);
// arg 0 runs it idle, arg 1 with refreshes running back to back on another
// thread. Counters: p50_ms, p99_ms, max_ms of the requests and refresh_s,
// the mean length of the refreshes that ran.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "area_test.h"
#include "core/store.h"
#include "http/listener.h"
#include "network/reach.h"
#include "testsupport.h"

namespace kvl {
namespace {

using Clock = std::chrono::steady_clock;

void BM_NetstatusDuringRefresh(benchmark::State& state) {
    const bool refreshing = state.range(0) == 1;
    test::TempDir dir;
    auto opened = Store::open(dir.path());
    if (!opened) return state.SkipWithError("no store");
    Store& st = **opened;
    st.Do([](Data& d) {
        test::seedSignedInUsers(d);
        d.Settings.RemoteOn = true;  // the refresh also tries the mapping
    });
    Server server(st);
    network::ProbeNonce probe;
    network::Options o;  // no cloud, no echo, no RDAP
    o.search.address = "127.0.0.1";
    o.search.port = uint16_t(test::freePort());  // nobody answers the search
    network::Area area(st, server, probe, o);

    Router router;
    area.registerRoutes(router);
    Handler frame = test::frameWithLookup(router, st);
    auto rt = HttpRuntime::create(2);
    auto sock = rt->bind(0);
    if (!sock) return state.SkipWithError("cannot listen");
    const int port = HttpRuntime::localPort(**sock);
    rt->serve(*sock, ListenerLimits{65536, std::chrono::seconds(10), std::chrono::seconds(120)}, frame);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/netstatus";

    std::atomic<bool> stop{false};
    std::atomic<int> refreshes{0};
    std::atomic<int64_t> refreshNanos{0};
    std::thread loop;
    if (refreshing) {
        loop = std::thread([&] {
            while (!stop) {
                auto t0 = Clock::now();
                area.refreshNet();
                refreshNanos += (Clock::now() - t0).count();
                ++refreshes;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // inside the discovery window
    }

    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto reply = test::httpGet(url, {std::string("Cookie: ") + test::kAdminCookie});
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (reply.status != 200) state.SkipWithError("netstatus failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    if (loop.joinable()) loop.join();
    rt->stop();

    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(p * double(ms.size())))]; };
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
    if (refreshes > 0) state.counters["refresh_s"] = double(refreshNanos) / 1e9 / refreshes;
}
BENCHMARK(BM_NetstatusDuringRefresh)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kvl
