#pragma once
// A clock for tests that moves only when the test says so: background loops
// sleeping on it wake when `advance` passes their time, not after real time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

#include "core/tasks.h"

namespace kvl::test {

class ManualClock final : public Clock {
public:
    bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) override {
        std::unique_lock lock(mu_);
        const auto until = now_ + d;
        ++sleeps_;
        cv_.notify_all();
        return cv_.wait(lock, stop, [&] { return now_ >= until; });
    }

    void advance(std::chrono::milliseconds d) {
        std::lock_guard lock(mu_);
        now_ += d;
        cv_.notify_all();
    }

    // Waits (at most 10 s of real time) until `n` sleeps have begun since the
    // clock was made; false when they did not.
    bool waitForSleeps(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::chrono::milliseconds now_{0};  // guarded by mu_
    size_t sleeps_ = 0;                 // guarded by mu_
};

}  // namespace kvl::test
