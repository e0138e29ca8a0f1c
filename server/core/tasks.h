#pragma once
// The one task runner of the process: named background loops and short
// tasks, each with a stop token, all stopped and joined at the end.
//
// Loops run on a thread of their own for as long as the runner lives; a loop
// that throws is logged and started again after a pause, one that returns is
// done. Short tasks (transfers, cover lookups, follow-ups, account polls) run
// on a pool of at most `maxThreads` threads that are made when needed and
// reused; beyond that they wait in line. A short task that throws is logged
// and ends; the process lives on.
//
// Sleeps go through the runner's clock, so a test can move a loop's rhythm
// forward instead of waiting for it.
//
// Thread-safe. `stopAll` (also run by the destructor) requests every stop
// token, drops what still waits in line and joins every thread; what the
// tasks use must outlive it. A task must not call `stopAll`.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kvl {

// What background work sleeps on.
class Clock {
public:
    virtual ~Clock() = default;
    // Waits `d`, or less when `stop` is requested first; false when stopped.
    virtual bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) = 0;
    // The process's clock (steady time).
    static Clock& real();
};

class Tasks {
public:
    using Fn = std::function<void(std::stop_token)>;

    static constexpr size_t kMaxThreads = 64;
    static constexpr std::chrono::milliseconds kRestartPause{5000};

    explicit Tasks(Clock& clock = Clock::real(), size_t maxThreads = kMaxThreads);
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;
    ~Tasks();

    // A named loop until stopAll; `fn` is called again after kRestartPause when
    // it throws.
    void loop(std::string name, Fn fn);
    // A named short task; false when the runner is stopping (it does not run).
    bool run(std::string name, Fn fn);
    // Stops every task and waits for all of them; nothing starts while it
    // runs. Afterwards the runner takes new tasks again.
    void stopAll();

    Clock& clock() { return clock_; }
    bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) { return clock_.sleepFor(stop, d); }

    // Short tasks running or waiting, and the pool's threads (for tests and
    // the status figures).
    size_t pending();
    size_t threads();

private:
    struct Job {
        std::string name;
        Fn fn;
    };
    void work(std::stop_token stop);

    Clock& clock_;
    const size_t maxThreads_;
    std::stop_source stop_;  // guarded by mu_ (replaced after stopAll)

    std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<Job> queue_;             // guarded by mu_
    size_t idle_ = 0;                   // guarded by mu_: pool threads waiting for a job
    size_t busy_ = 0;                   // guarded by mu_: jobs running
    bool stopped_ = false;              // guarded by mu_
    std::vector<std::jthread> pool_;    // guarded by mu_
    std::vector<std::jthread> loops_;   // guarded by mu_
};

// Runs `fn` and logs what it throws as the failure of the task `name`; true
// when it returned normally.
bool runGuarded(const std::string& name, const std::function<void()>& fn);

}  // namespace kvl
