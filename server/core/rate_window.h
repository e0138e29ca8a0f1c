#pragma once
// A per-key rate limit over a sliding window, for routes that hand out
// secrets to whoever asks. Thread-safe; the table never grows past its cap.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvl {

class RateWindow {
public:
    using Clock = std::chrono::steady_clock;

    RateWindow(size_t perWindow, Clock::duration window, size_t maxKeys)
        : perWindow_(perWindow), window_(window), maxKeys_(maxKeys) {}

    // Counts one event of `key` and answers whether it is within the limit.
    // A refused event is not counted. When `maxKeys` keys are remembered and
    // none has expired, a new key is refused: a flood of addresses must not
    // wipe the counts of the ones already limited.
    bool allow(const std::string& key, Clock::time_point now) {
        std::lock_guard lk(mu_);
        auto it = hits_.find(key);
        if (it == hits_.end()) {
            if (hits_.size() >= maxKeys_) {
                std::erase_if(hits_, [&](const auto& kv) { return kv.second.empty() || now - kv.second.back() >= window_; });
                if (hits_.size() >= maxKeys_) return false;
            }
            it = hits_.emplace(key, std::vector<Clock::time_point>{}).first;
        }
        auto& times = it->second;
        std::erase_if(times, [&](Clock::time_point t) { return now - t >= window_; });
        if (times.size() >= perWindow_) return false;
        times.push_back(now);
        return true;
    }

private:
    const size_t perWindow_;
    const Clock::duration window_;
    const size_t maxKeys_;

    std::mutex mu_;
    // Key → its events inside the window, oldest first.
    std::unordered_map<std::string, std::vector<Clock::time_point>> hits_;  // guarded by mu_
};

}  // namespace kvl
