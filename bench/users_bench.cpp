// The caller lookup that every signed-in request runs (20 users, 500
// sessions, 5 devices in the store), for a session cookie and a device
// token; and one password derivation (PBKDF2-HMAC-SHA-256, 210000
// iterations) against the `openssl kdf` command for the same parameters,
// whose own start-up is measured with one iteration and taken off. Compare
// CPU columns: wall times depend on what else the machine runs.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <string>

#include "core/caller.h"
#include "core/store.h"
#include "users/passwords.h"
#include "users/sessions.h"

namespace kvl {
namespace {

constexpr const char* kPassword = "geheim123";
constexpr const char* kSalt = "0123456789abcdef0123456789abcdef";

struct Fixture {
    Store st{""};
    std::string cookie;
    std::string token;

    Fixture() {
        st.Do([&](Data& d) {
            Time later = Time::now().addSeconds(3600);
            for (int i = 0; i < 20; ++i) d.Users.push_back(User{.ID = randHex(8), .Name = fmt::format("user{}", i)});
            for (int i = 0; i < 500; ++i) d.Sessions.push_back(Session{randHex(32), d.Users[i % 20].ID, later});
            for (int i = 0; i < 5; ++i) {
                Device dev;
                dev.ID = randHex(8);
                dev.Name = fmt::format("Gerät {}", i);
                dev.Token = randHex(32);
                d.Devices.push_back(dev);
            }
            cookie = "kvl_session=" + d.Sessions[250].Token;
            token = d.Devices[4].Token;
        });
    }
};

void BM_WhoamiSession(benchmark::State& state) {
    Fixture f;
    Request req = makeRequest("GET", "/api/recordings", {}, "192.168.1.20:50000");
    req.headers.add("Cookie", f.cookie);
    for (auto _ : state) {
        Caller c = whoami(f.st, req);
        benchmark::DoNotOptimize(c);
        if (!c.user) state.SkipWithError("no user");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WhoamiSession);

void BM_WhoamiDevice(benchmark::State& state) {
    Fixture f;
    Request req = makeRequest("GET", "/api/recordings", {}, "192.168.1.30:50000");
    req.headers.add("Authorization", "Bearer " + f.token);
    req.headers.add("X-KVL-Device", "Wohnzimmer");
    req.headers.add("X-KVL-Platform", "tvOS");
    req.headers.add("X-KVL-Playing", "Tagesschau");
    for (auto _ : state) {
        Caller c = whoami(f.st, req);
        benchmark::DoNotOptimize(c);
        if (!c.device) state.SkipWithError("no device");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WhoamiDevice);

double childCPUSeconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// CPU time (user + system) of one `openssl kdf` run in seconds and its
// output, or -1. CPU time, like the benchmark's own CPU column, is not
// inflated by other work on the machine.
double opensslKdf(int iterations, std::string& out) {
    std::string cmd = fmt::format(
        "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:{} -kdfopt salt:{} -kdfopt iter:{} PBKDF2 2>/dev/null",
        kPassword, kSalt, iterations);
    double cpu0 = childCPUSeconds();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::array<char, 256> buf{};
    out.clear();
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    int rc = pclose(p);
    return rc == 0 ? childCPUSeconds() - cpu0 : -1;
}

std::string colonHexToPlain(std::string s) {
    std::string out;
    for (char c : s)
        if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

void BM_Pbkdf2Derivation(benchmark::State& state) {
    std::string key;
    for (auto _ : state) {
        auto k = derivePasswordKey(kPassword, kSalt, kPasswordIterations);
        if (!k) state.SkipWithError("derivation failed");
        else key = *k;
        benchmark::DoNotOptimize(key);
    }
    // The same derivation by the openssl command, CPU time best of three,
    // minus the command's start-up (one iteration, best of three).
    double full = 1e9, startup = 1e9;
    std::string out;
    for (int i = 0; i < 3; ++i) {
        std::string o1;
        double a = opensslKdf(kPasswordIterations, out);
        double b = opensslKdf(1, o1);
        if (a < 0 || b < 0) {
            state.SkipWithError("openssl kdf not available");
            return;
        }
        full = std::min(full, a);
        startup = std::min(startup, b);
    }
    state.counters["openssl_kdf_ms"] = (full - startup) * 1e3;
    state.counters["openssl_startup_ms"] = startup * 1e3;
    state.counters["same_key"] = colonHexToPlain(out) == key ? 1 : 0;
    fmt::print(stderr, "PBKDF2-HMAC-SHA-256, 210000 iterations, CPU time: openssl kdf {:.1f} ms (process {:.1f} ms, "
               "start-up {:.1f} ms); ours in the CPU column below; same key: {}\n",
               (full - startup) * 1e3, full * 1e3, startup * 1e3, colonHexToPlain(out) == key ? "yes" : "no");
}
BENCHMARK(BM_Pbkdf2Derivation)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace kvl
