#include "tasks.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>

namespace kvl {

Tasks::~Tasks() { stopAll(); }

void Tasks::start(std::function<void(std::stop_token)> fn) {
    std::vector<Entry> finished;
    {
        std::lock_guard lock(mu_);
        // Short-lived tasks (cover lookups, follow-ups) come and go all the time;
        // their threads are joined here so they do not pile up.
        auto keep = std::partition(threads_.begin(), threads_.end(), [](const Entry& e) { return !e.done->load(); });
        std::move(keep, threads_.end(), std::back_inserter(finished));
        threads_.erase(keep, threads_.end());
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back(Entry{std::jthread([fn = std::move(fn), done](std::stop_token st) {
                                     fn(st);
                                     done->store(true);
                                 }),
                                 done});
    }
    for (auto& e : finished) e.thread.join();
}

void Tasks::stopAll() {
    std::vector<Entry> all;
    {
        std::lock_guard lock(mu_);
        all.swap(threads_);
    }
    for (auto& e : all) e.thread.request_stop();
    for (auto& e : all)
        if (e.thread.joinable()) e.thread.join();
}

bool Tasks::sleepFor(std::stop_token st, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, st, d, [] { return false; }) && !st.stop_requested();
}

}  // namespace kvl
