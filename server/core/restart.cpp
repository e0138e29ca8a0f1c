#include "restart.h"

namespace kvl {

void RestartQueue::requestAfter(std::chrono::milliseconds delay) {
    {
        std::lock_guard lock(mu_);
        if (due_) return;  // absorbed by the one on its way
        due_ = Clock::now() + delay;
    }
    cv_.notify_all();
}

bool RestartQueue::wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return due_.has_value(); });
    if (!due_) return false;
    const auto due = *due_;
    // Woken by a stop before the request is due: it does not count.
    return !cv_.wait_until(lock, stop, due, [] { return false; }) && Clock::now() >= due;
}

bool RestartQueue::pending() {
    std::lock_guard lock(mu_);
    return due_ && Clock::now() >= *due_;
}

}  // namespace kvl
