#pragma once
// The restart queue: holds at most one pending restart request (after a
// restore, a port change, an administrator's request); later requests are
// absorbed by the pending one. Read only by the main thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kvl {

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

}  // namespace kvl
