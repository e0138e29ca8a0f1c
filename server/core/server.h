#pragma once
// The object of the process: the store, the web port, the restart queue and
// the few values that request handlers and background tasks share.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "conn_cache.h"
#include "store.h"
#include "time.h"

namespace kvl {

inline constexpr const char* kVersion = "0.5";
inline constexpr int kDefaultPort = 8790;
inline constexpr int kDefaultRemotePort = 8443;
inline constexpr const char* kDefaultServerName = "Kavolin Media Server";

// Holds at most one pending restart request; later requests are absorbed.
class RestartQueue {
public:
    RestartQueue() = default;
    RestartQueue(const RestartQueue&) = delete;
    RestartQueue& operator=(const RestartQueue&) = delete;
    // A delayed post still on its way is dropped.
    ~RestartQueue();

    // Posts a request after `delay` from a short task, so an HTTP answer can
    // leave first.
    void requestAfter(std::chrono::milliseconds delay);
    // Blocks until a request is posted or `stop` is requested; true = restart.
    bool wait(std::stop_token stop);
    bool pending();

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool pending_ = false;    // guarded by mu_
    bool scheduled_ = false;  // guarded by mu_: a delayed post is on its way
    bool closing_ = false;    // guarded by mu_
    std::thread delayed_;     // the task behind scheduled_; joined at the next request or the end
};

// Long-lived and short-lived background tasks, stopped and joined at the end.
// Each task gets a stop token; `sleepFor` wakes at once when it is requested.
class Tasks {
public:
    ~Tasks();
    void start(std::function<void(std::stop_token)> fn);
    // Stops every task and waits for all of them.
    void stopAll();
    static bool sleepFor(std::stop_token st, std::chrono::milliseconds d);  // false when stopped

private:
    struct Entry {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mu_;
    std::vector<Entry> threads_;  // guarded by mu_; finished ones are joined at the next start
};

class Recorder;

// Calls between areas that would otherwise depend on each other in a circle,
// installed by the wiring in main.cpp. An empty hook is a no-op.
struct ServerHooks {
    // Pairing and the LAN advertisement are active (setup finished or the
    // wizard's pairing step reached). Until the wizard exists: SetupDone.
    std::function<bool()> pairingAllowed;
    // Signals a running recording to stop; false when it is not running.
    std::function<bool(const std::string& recordingId)> stopRecording;
    // The LAN advertisement: start, stop, and re-announce after a name or
    // address change.
    std::function<void()> startAdvertisement;
    std::function<void()> stopAdvertisement;
    std::function<void()> readvertise;
    // Refreshes the network state at once (after the remote switch changed).
    std::function<void()> refreshNetwork;
};

struct Server {
    explicit Server(Store& store) : st(store) {}

    Store& st;
    Recorder* rec = nullptr;
    int port = kDefaultPort;
    bool port80 = false;
    std::string pin;
    RestartQueue restart;
    Tasks tasks;

    ServerHooks hooks;
    // Provider connection counts per account (kept beside the recorder, which
    // reads them before a start, and the device list, which shows them).
    ConnCache conns;

    std::mutex advMu;
    std::function<void()> advStop;  // guarded by advMu

    Time started = Time::now();
    std::string startStamp;  // Unix start second in base 36

    // Server id and secret, made on first use inside a Do.
    std::pair<std::string, std::string> identity();
    int remotePort();
    // "kavolin.local", or "kavolin.local:<port>" without port 80.
    std::string homeAddress() const;
};

// Process-wide identity source: two empty texts until start-up installs it.
void setIdentitySource(std::function<std::pair<std::string, std::string>()> fn);
std::pair<std::string, std::string> identitySource();

std::string base36(uint64_t v);

}  // namespace kvl
