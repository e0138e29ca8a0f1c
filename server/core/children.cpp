/*
 * Starts child programs on one long-lived thread and stops them again. `start` holds `startMu_` so
 * only one Job is in flight, points `job_` at a Job on its own stack, and waits on `cv_` until
 * `run` has called `spawn` and set `done`. `spawn` forks, points stdio at /dev/null, closes
 * inherited descriptors and learns of a failed exec through a close-on-exec pipe. The death signal
 * set in the child follows the thread that forked, which is why forking happens on this thread
 * rather than on the caller's. `stop` sends SIGTERM, polls for up to two seconds, then kills and
 * reaps.
 */
#include "children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform.h"

namespace kvl {

ChildLauncher::ChildLauncher() : thread_([this](std::stop_token stop) { run(stop); }) {}

ChildLauncher::~ChildLauncher() {
    thread_.request_stop();
    cv_.notify_all();
}

std::expected<pid_t, std::string> ChildLauncher::start(const std::vector<std::string>& argv) {
    std::lock_guard serial(startMu_);
    Job job{argv};
    // `job` may live on this stack because the wait below returns only after `run` has cleared
    // `job_`.
    std::unique_lock lock(mu_);
    job_ = &job;
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    return job.result;
}

namespace {

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::unexpected("kein Programm");
    const std::string prog = findProgram(argv[0]).string();
    if (prog.empty()) return std::unexpected(argv[0] + ": nicht gefunden");
    // Everything the child needs is prepared here: after fork only
    // async-signal-safe calls are allowed.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return std::unexpected(std::string(std::strerror(errno)));
    // The child reports a failed exec through this pipe; a successful exec
    // closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        close(devnull);
        return std::unexpected(std::string(std::strerror(errno)));
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(0);  // the server ended before prctl
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // Listening sockets and state files stay with the server.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != report[1]) close(fd);
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execv(prog.c_str(), args.data());
        const int err = errno;
        (void)!write(report[1], &err, sizeof err);
        _exit(127);
    }
    // Saved before the closes below, which may overwrite errno.
    const int forkErr = errno;
    close(devnull);
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return std::unexpected(std::string(std::strerror(forkErr)));
    }
    int err = 0;
    ssize_t n;
    // A full int arrives only when exec failed; a successful exec closes the write end, so read
    // sees end of file and answers 0.
    while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {}
    close(report[0]);
    if (n == ssize_t(sizeof err)) {
        // Reaps the child, which has already exited with 127, so it leaves no zombie.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        return std::unexpected(std::string(std::strerror(err)));
    }
    return pid;
}

}  // namespace

void ChildLauncher::run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        cv_.wait(lock, stop, [&] { return job_ != nullptr; });
        // The wait also returns, with `job_` still null, when a stop is requested.
        if (!job_) continue;
        job_->result = spawn(job_->argv);
        job_->done = true;
        job_ = nullptr;
        cv_.notify_all();
    }
}

void ChildLauncher::stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(2);
    for (;;) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        // A failing waitpid other than EINTR, such as ECHILD for an already reaped pid, ends the
        // wait too.
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (steady_clock::now() >= deadline) break;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

}  // namespace kvl
