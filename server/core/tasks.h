#pragma once
// Long-lived and short-lived background tasks, stopped and joined at the end.
// Each task gets a stop token; `sleepFor` wakes at once when it is requested.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace kvl {

class Tasks {
public:
    Tasks() = default;
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;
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

}  // namespace kvl
