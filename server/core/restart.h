#pragma once
// The restart queue: holds at most one pending restart request (after a
// restore, a port change, an administrator's request); later requests are
// absorbed by the pending one. Read only by the main thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kvl {

class RestartQueue {
public:
    RestartQueue() = default;
    RestartQueue(const RestartQueue&) = delete;
    RestartQueue& operator=(const RestartQueue&) = delete;

    // Posts a request that counts from `delay` on, so an HTTP answer can
    // leave first.
    void requestAfter(std::chrono::milliseconds delay);
    // Blocks until a request is due or `stop` is requested; true = restart.
    bool wait(std::stop_token stop);
    bool pending();

private:
    using Clock = std::chrono::steady_clock;
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::optional<Clock::time_point> due_;  // guarded by mu_: when the request counts
};

}  // namespace kvl
