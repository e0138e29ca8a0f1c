#pragma once
// Long-running child processes that must not outlive the server: each is
// started from one thread that lives as long as its launcher, because the
// kernel's parent-death signal follows the thread that forked, not the
// process. A child's output is discarded.

#include <sys/types.h>

#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvl {

class ChildLauncher {
public:
    ChildLauncher();
    ~ChildLauncher();  // children still running get SIGTERM from the kernel
    ChildLauncher(const ChildLauncher&) = delete;
    ChildLauncher& operator=(const ChildLauncher&) = delete;

    // Starts argv[0] (looked up on PATH, no shell) with the rest as its
    // arguments. The error text when it cannot be started.
    std::expected<pid_t, std::string> start(const std::vector<std::string>& argv);

    // Ends a child and reaps it: SIGTERM, then SIGKILL when it lingers.
    static void stop(pid_t pid);

private:
    struct Job {
        std::vector<std::string> argv;
        std::expected<pid_t, std::string> result = std::unexpected(std::string());
        bool done = false;
    };
    void run(std::stop_token stop);

    std::mutex mu_;
    std::condition_variable_any cv_;
    Job* job_ = nullptr;  // guarded by mu_; one start at a time
    std::mutex startMu_;  // serialises start
    std::jthread thread_;
};

}  // namespace kvl
