#include "restart.h"

namespace kvl {

void RestartQueue::requestAfter(std::chrono::milliseconds delay) {
    std::thread previous;
    {
        std::lock_guard lock(mu_);
        if (pending_ || scheduled_ || closing_) return;  // absorbed by the one on its way
        scheduled_ = true;
        previous = std::move(delayed_);
        delayed_ = std::thread([this, delay] {
            std::unique_lock l(mu_);
            if (cv_.wait_for(l, delay, [&] { return closing_; })) return;
            pending_ = true;
            scheduled_ = false;
            cv_.notify_all();
        });
    }
    if (previous.joinable()) previous.join();
}

RestartQueue::~RestartQueue() {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    cv_.notify_all();
    if (delayed_.joinable()) delayed_.join();
}

bool RestartQueue::wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return pending_; });
    return pending_;
}

bool RestartQueue::pending() {
    std::lock_guard lock(mu_);
    return pending_;
}

}  // namespace kvl
