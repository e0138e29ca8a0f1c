/*
 * Runs named background work on std::jthread: each loop gets a thread of its own that reruns its
 * function after a failure, while short jobs go into one queue served by a bounded pool of worker
 * threads. run, work and stopAll share the queue, the idle and busy counts and the stopped flag
 * under mu_, and cv_ wakes idle workers when a job arrives or on stop. Loop and pool threads all
 * take their token from the one stop source. stopAll sets the flag first so nothing new starts,
 * then requests stop, wakes everyone and joins, and last installs a fresh source so the runner
 * takes work again.
 */
#include "tasks.h"

#include <algorithm>
#include <exception>

#include "log.h"

namespace kvl {

namespace {

class RealClock final : public Clock {
public:
    bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // m and cv are local, so nothing notifies them but the stop token's callback; the
        // predicate never holds, so the wait ends only on timeout or stop, and the result is true
        // only when the whole duration passed without a stop.
        return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
    }
};

}  // namespace

Clock& Clock::real() {
    // One function-local instance, shared by every runner built with the default clock.
    static RealClock clock;
    return clock;
}

bool runGuarded(const std::string& name, const std::function<void()>& fn) {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        logf("Hintergrundaufgabe „{}“ mit Fehler abgebrochen: {}", name, e.what());
    } catch (...) {
        logf("Hintergrundaufgabe „{}“ mit Fehler abgebrochen", name);
    }
    // Reached only after a throw, from either catch branch, so callers can tell a failure from a
    // normal return.
    return false;
}

// A bound of 0 is raised to 1, so a queued job always has a thread that can be made for it.
Tasks::Tasks(Clock& clock, size_t maxThreads) : clock_(clock), maxThreads_(std::max<size_t>(1, maxThreads)) {}

Tasks::~Tasks() { stopAll(); }

void Tasks::loop(std::string name, Fn fn) {
    std::lock_guard lock(mu_);
    // While stopAll runs the loop is dropped without a thread; once stopAll returns, loops are
    // accepted again.
    if (stopped_) return;
    loops_.emplace_back([this, stop = stop_.get_token(), name = std::move(name), fn = std::move(fn)] {
        while (!stop.stop_requested()) {
            // A normal return ends the loop for good; only a throw leads to the pause, and a stop
            // during the pause ends it without a restart.
            if (runGuarded(name, [&] { fn(stop); })) return;
            if (!clock_.sleepFor(stop, kRestartPause)) return;
            logf("Hintergrundaufgabe „{}“ neu gestartet", name);
        }
    });
}

bool Tasks::run(std::string name, Fn fn) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    queue_.push_back(Job{std::move(name), std::move(fn)});
    // A waiting thread takes it; a new one is made only while the pool is
    // below its bound, so a burst waits in line instead of piling up threads.
    if (idle_ >= queue_.size() || pool_.size() >= maxThreads_) {
        cv_.notify_one();
    } else {
        // The new worker takes a job from the queue itself; nothing hands this job to it directly.
        pool_.emplace_back([this, stop = stop_.get_token()] { work(stop); });
    }
    return true;
}

void Tasks::work(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
        // idle_ counts workers inside the wait, so run can tell whether a notify will reach one.
        ++idle_;
        cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        --idle_;
        // Workers leave without draining; stopAll has already moved the queue out.
        if (stopped_) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        // The job runs without mu_ held, so run, pending and other workers are not blocked by it.
        lock.unlock();
        runGuarded(job.name, [&] { job.fn(stop); });
        job = {};  // what the task captured goes before the count drops
        lock.lock();
        --busy_;
    }
}

void Tasks::stopAll() {
    std::vector<std::jthread> threads;
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        // The dropped jobs are destroyed when the function returns, after the lock below is
        // released, so their captured state is freed without mu_ held.
        dropped.swap(queue_);
        threads.swap(pool_);
        for (auto& t : loops_) threads.push_back(std::move(t));
        loops_.clear();
    }
    // Requested outside the lock: the stop wakes any sleepFor waits, and notify_all wakes idle
    // workers, which then see stopped_.
    stop_.request_stop();
    cv_.notify_all();
    // Joined without mu_ held, since a worker must lock mu_ to leave its wait.
    for (auto& t : threads)
        if (t.joinable()) t.join();
    // Usable again: a test stops everything and starts a fresh process image.
    std::lock_guard lock(mu_);
    // A stop source cannot be reset once stopped, so a new one gives later tasks unrequested
    // tokens.
    stop_ = std::stop_source{};
    stopped_ = false;
}

size_t Tasks::pending() {
    std::lock_guard lock(mu_);
    // Queued and running short jobs together; loops are not counted.
    return queue_.size() + busy_;
}

size_t Tasks::threads() {
    std::lock_guard lock(mu_);
    return pool_.size();
}

}  // namespace kvl
