#include "linux/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kvl::launcher {

namespace {

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

class PosixServerProcess final : public ServerProcess {
public:
    PosixServerProcess(pid_t pid, int outFd, ProcessEvents events) : pid_(pid), outFd_(outFd), events_(std::move(events)) {
        // Through syscall(): the glibc 2.36 header of pidfd_open lacks C linkage.
        pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        reader_ = std::thread([this] { readUntilEnd(); });
    }

    ~PosixServerProcess() override {
        {
            std::lock_guard lock(mu_);
            if (!ended_) kill(pid_, SIGKILL);
        }
        reader_.join();
        closeFd(outFd_);
        closeFd(pidFd_);
    }

    bool isRunning() const override {
        std::lock_guard lock(mu_);
        return !ended_;
    }

    void terminate() override { sendSignal(SIGTERM); }

    void terminateAndWait(std::chrono::milliseconds grace) override {
        sendSignal(SIGTERM);
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, grace, [this] { return ended_; })) return;
        kill(pid_, SIGKILL);
        cv_.wait(lock, [this] { return ended_; });
    }

private:
    // Under mu_ the child is not reaped yet, so its pid cannot have been reused.
    void sendSignal(int sig) {
        std::lock_guard lock(mu_);
        if (!ended_) kill(pid_, sig);
    }

    // Output is handed on as it arrives; once the process has ended, what it
    // wrote before is drained from the pipe and only then is its end reported.
    // The end does not wait for end of file: a grandchild may hold the pipe.
    void readUntilEnd() {
        bool outOpen = true;
        for (;;) {
            pollfd fds[2];
            nfds_t n = 0;
            if (outOpen) fds[n++] = {outFd_, POLLIN, 0};
            int pidIndex = -1;
            if (pidFd_ >= 0) {
                pidIndex = static_cast<int>(n);
                fds[n++] = {pidFd_, POLLIN, 0};
            }
            // Without a pidfd (kernels before 5.3) the end is polled for.
            int r = poll(fds, n, pidFd_ >= 0 ? -1 : 100);
            if (r < 0 && errno != EINTR) break;
            if (r > 0 && outOpen && fds[0].revents != 0) outOpen = readChunk();
            bool exited = pidIndex >= 0 ? r > 0 && fds[pidIndex].revents != 0 : childExited();
            if (exited) break;
        }
        if (outOpen) {
            // Bounded: a grandchild that keeps the pipe may keep writing.
            fcntl(outFd_, F_SETFL, fcntl(outFd_, F_GETFL) | O_NONBLOCK);
            for (int i = 0; i < 64 && readChunk(); ++i) {
            }
        }
        reap();
        events_.ended();
    }

    // Answers whether the pipe stays open for more.
    bool readChunk() {
        char buf[65536];
        ssize_t got;
        do {
            got = read(outFd_, buf, sizeof buf);
        } while (got < 0 && errno == EINTR);
        if (got > 0) {
            events_.output(std::string(buf, static_cast<size_t>(got)));
            return true;
        }
        if (got < 0 && errno == EAGAIN) return false;  // drained; the pipe itself stays with a grandchild
        events_.output(std::string());
        return false;
    }

    bool childExited() {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }

    void reap() {
        std::lock_guard lock(mu_);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        ended_ = true;
        cv_.notify_all();
    }

    const pid_t pid_;
    int outFd_;
    int pidFd_ = -1;
    const ProcessEvents events_;
    std::thread reader_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;  // guarded by mu_: the child is reaped
};

}  // namespace

std::unique_ptr<ServerProcess> startServerProcess(const std::filesystem::path& program, ProcessEvents events) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    // Tells the parent whether exec failed: closed by a successful exec.
    int execErr[2];
    if (pipe2(execErr, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return nullptr;
    }
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on: the launcher has threads.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);  // the launcher ended before prctl
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaction(sig, &dfl, nullptr);
        if (dup2(out[1], STDOUT_FILENO) < 0) _exit(127);
        if (devNull >= 0) dup2(devNull, STDERR_FILENO);
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        execv(path.c_str(), argv);
        int err = errno;
        (void)!write(execErr[1], &err, sizeof err);
        _exit(127);
    }
    close(out[1]);
    close(execErr[1]);
    if (devNull >= 0) close(devNull);
    if (pid < 0) {
        close(out[0]);
        close(execErr[0]);
        return nullptr;
    }
    int err = 0;
    ssize_t got;
    do {
        got = read(execErr[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    close(execErr[0]);
    if (got > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(out[0]);
        return nullptr;
    }
    return std::make_unique<PosixServerProcess>(pid, out[0], std::move(events));
}

std::filesystem::path executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

std::optional<std::filesystem::path> besideExecutable(std::string_view name) {
    auto exe = executablePath();
    if (exe.empty()) return std::nullopt;
    auto p = exe.parent_path() / name;
    if (access(p.c_str(), F_OK) != 0) return std::nullopt;
    return p;
}

}  // namespace kvl::launcher
