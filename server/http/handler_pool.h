#pragma once
// The threads request handlers run on: they may block (provider calls,
// password hashing), so each runs on a thread of its own, reused once idle.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kvl {

// Runs handlers on threads that may block. A task goes to an idle thread, or
// to a new one while fewer than the cap exist; beyond the cap it waits.
class HandlerPool {
public:
    explicit HandlerPool(size_t maxThreads) : maxThreads_(maxThreads) {}
    ~HandlerPool() { stop(); }

    bool submit(std::function<void()> task) {
        {
            std::lock_guard lk(mu_);
            if (stopping_) return false;
            queue_.push_back(std::move(task));
            if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
                threads_.emplace_back([this] { run(); });
                return true;
            }
        }
        // Outside the lock, so the woken thread does not block on it at once.
        cv_.notify_one();
        return true;
    }

    // Drops queued tasks and joins the threads after their current task.
    void stop() {
        std::deque<std::function<void()>> dropped;
        std::vector<std::thread> threads;
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
            dropped.swap(queue_);
            threads.swap(threads_);
        }
        cv_.notify_all();
        dropped.clear();
        for (auto& t : threads) t.join();
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (stopping_) return;
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            task();
            task = nullptr;  // release the connection outside the lock
            lk.lock();
        }
    }

    const size_t maxThreads_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;  // guarded by mu_
    std::vector<std::thread> threads_;         // guarded by mu_
    size_t idle_ = 0;                          // guarded by mu_
    bool stopping_ = false;                    // guarded by mu_
};

}  // namespace kvl
