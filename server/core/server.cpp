#include "server.h"

#include <algorithm>
#include <iterator>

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

std::pair<std::string, std::string> Server::identity() {
    return st.DoResult([](Data& d) {
        if (d.Settings.ServerID.empty()) {
            d.Settings.ServerID = randHex(12);
            d.Settings.ServerSecret = randHex(32);
        }
        return std::make_pair(d.Settings.ServerID, d.Settings.ServerSecret);
    });
}

int Server::remotePort() {
    return st.Read([](const Data& d) { return d.Settings.RemotePort > 0 ? int(d.Settings.RemotePort) : kDefaultRemotePort; });
}

std::string Server::homeAddress() const {
    if (port80) return "kavolin.local";
    return "kavolin.local:" + std::to_string(port);
}

namespace {
std::mutex gIdentityMu;
std::function<std::pair<std::string, std::string>()> gIdentity;  // guarded by gIdentityMu
}  // namespace

void setIdentitySource(std::function<std::pair<std::string, std::string>()> fn) {
    std::lock_guard lock(gIdentityMu);
    gIdentity = std::move(fn);
}

std::pair<std::string, std::string> identitySource() {
    std::function<std::pair<std::string, std::string>()> fn;
    {
        std::lock_guard lock(gIdentityMu);
        fn = gIdentity;
    }
    if (!fn) return {};
    return fn();
}

std::string base36(uint64_t v) {
    if (v == 0) return "0";
    std::string out;
    while (v) {
        int d = int(v % 36);
        out.insert(out.begin(), char(d < 10 ? '0' + d : 'a' + d - 10));
        v /= 36;
    }
    return out;
}

}  // namespace kvl
