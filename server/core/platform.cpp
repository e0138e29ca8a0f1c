/*
 * Wraps the POSIX and Linux calls the server needs. It records the start command line and can
 * re-execute it, picks data and recording folders from environment variables, lists interface
 * addresses and chooses a private IPv4 one, reports disk figures, searches PATH and runs a child
 * program with a time limit. ProcessStart::capture should run before the working folder changes,
 * because its fallback resolves a relative argv[0] against the current folder. reexecSelf then
 * uses what capture stored. LocalAddress caches localIP under its mutex, and runCommand resolves
 * argv[0] through findProgram before forking.
 */
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

extern char** environ;

namespace kvl {
namespace fs = std::filesystem;

ProcessStart ProcessStart::capture(int argc, char** argv) {
    ProcessStart start;
    start.args.assign(argv, argv + argc);
    std::error_code ec;
    // Where /proc/self/exe cannot be read, ec is set and the argv[0] fallback below runs.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) {
        // Fall back to argv[0]: made absolute against the start folder after
        // dropping a leading "./".
        std::string a0 = argc > 0 ? argv[0] : "";
        if (a0.starts_with("./")) a0 = a0.substr(2);
        // A bare name such as "kvl" has no slash and stays unresolved, so executable remains empty
        // and reexecSelf refuses. "./bin/kvl" becomes "bin/kvl" and then <current folder>/bin/kvl.
        if (!a0.empty() && a0.find('/') != std::string::npos) {
            p = fs::path(a0).is_absolute() ? fs::path(a0) : fs::current_path(ec) / a0;
        }
    }
    start.executable = p;
    return start;
}

std::string reexecSelf(const ProcessStart& start) {
    const fs::path& exe = start.executable;
    if (exe.empty()) return "Programmpfad unbekannt";
    // Sockets and files must not leak into the new image.
    if (DIR* d = opendir("/proc/self/fd")) {
        // The stream's own descriptor is skipped because closedir releases it. The entries "." and
        // ".." parse to 0 with atoi, so like 0 to 2 they fail the fd > 2 test and the standard
        // streams stay open.
        int self = dirfd(d);
        while (dirent* e = readdir(d)) {
            int fd = atoi(e->d_name);
            if (fd > 2 && fd != self) fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        closedir(d);
    } else {
        for (int fd = 3; fd < 1024; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // The signal mask survives exec; the new image must start with a clean one.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // execve takes non-const char*, so the arguments are copied into mutable strings that outlive
    // the call.
    std::vector<std::string> args = start.args;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execve(exe.c_str(), argv.data(), environ);
    return std::strerror(errno);
}

fs::path homeDir() {
    if (const char* h = getenv("HOME"); h && *h) return h;
    return "/";
}

fs::path defaultDataDir() {
    if (const char* d = getenv("KVL_DATA"); d && *d) return d;
#ifdef __APPLE__
    return homeDir() / "Library" / "Application Support" / "Kavolin Media Server";
#else
    if (const char* x = getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute())
        return fs::path(x) / "Kavolin Media Server";
    return homeDir() / ".local" / "share" / "Kavolin Media Server";
#endif
}

fs::path defaultRecordDir() {
    // A system service has no user folders; its unit names the folder instead.
    if (const char* d = getenv("KVL_RECORD_DIR"); d && *d && fs::path(d).is_absolute()) return d;
#ifdef __APPLE__
    return homeDir() / "Movies" / "Kavolin Aufnahmen";
#else
    return homeDir() / "Videos" / "Kavolin Aufnahmen";
#endif
}

std::vector<InterfaceAddr> interfaceAddrs() {
    std::vector<InterfaceAddr> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    // Each address gets its own entry, so an interface with both IPv4 and IPv6 appears twice.
    // Entries with no address, or of another family such as link-layer, are skipped.
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        InterfaceAddr ia;
        ia.iface = a->ifa_name ? a->ifa_name : "";
        ia.up = (a->ifa_flags & IFF_UP) != 0;
        ia.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        char buf[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
            ia.v4 = true;
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
            if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
                inet_ntop(AF_INET, &s6->sin6_addr.s6_addr[12], buf, sizeof buf);
                ia.v4 = true;
            } else {
                inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
            }
        } else {
            continue;
        }
        ia.addr = buf;
        out.push_back(std::move(ia));
    }
    freeifaddrs(list);
    return out;
}

namespace {
bool privateV4(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    uint32_t v = ntohl(a.s_addr);
    return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168);
}
}  // namespace

std::string localIPFrom(const std::vector<InterfaceAddr>& addrs) {
    for (const auto& a : addrs) {
        if (!a.up || a.loopback || !a.v4) continue;
        if (privateV4(a.addr)) return a.addr;
    }
    return "127.0.0.1";
}

std::string localIP() { return localIPFrom(interfaceAddrs()); }

std::string LocalAddress::recent() {
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu_);
        // localIP always yields text, so value_ is empty only before the first read. The timestamp
        // is the moment before the lookup.
        if (!value_.empty() && now - read_ < std::chrono::seconds(5)) return value_;
    }
    std::string fresh = localIP();  // outside the lock: it asks the kernel
    std::lock_guard lock(mu_);
    value_ = fresh;
    read_ = now;
    return value_;
}

std::optional<DiskFigures> diskSpace(const fs::path& path) {
    struct statvfs s{};
    if (statvfs(path.c_str(), &s) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users. Both figures are multiplied by the
    // fragment size, so 1000 blocks of 4096 bytes give 4096000.
    return DiskFigures{uint64_t(s.f_bavail) * s.f_frsize, uint64_t(s.f_blocks) * s.f_frsize};
}

fs::path findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? fs::path(name) : fs::path();
    const char* path = getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The <= lets a trailing colon produce one last empty segment. An empty segment yields the
    // bare name, so it is looked up in the current folder: "a::b" tries a/name, then name, then
    // b/name.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        fs::path cand = fs::path(p.substr(start, end - start)) / name;
        if (access(cand.c_str(), X_OK) == 0) return cand;
        start = end + 1;
    }
    return {};
}

std::expected<CommandResult, std::string> runCommand(const std::vector<std::string>& argv, int timeoutMs,
                                                     size_t maxOut) {
    if (argv.empty()) return std::unexpected("kein Programm");
    fs::path prog = findProgram(argv[0]);
    if (prog.empty()) return std::unexpected(argv[0] + ": nicht gefunden");
    int pipefd[2];
    // Both ends close on exec. The copy dup2 places on fd 1 in the child lacks that flag, so only
    // stdout reaches the program. The parent sees EOF once the child and its own write end are
    // closed.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return std::unexpected(std::strerror(errno));
    }
    if (pid == 0) {
        dup2(pipefd[1], 1);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) { dup2(devnull, 0); dup2(devnull, 2); }
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(prog.c_str(), args.data());
        // _exit skips the atexit handlers and stdio flushing copied from the parent. The 127 comes
        // back as a normal exit status, not as an error.
        _exit(127);
    }
    close(pipefd[1]);
    CommandResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool killed = false;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        int n = poll(&p, 1, int(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        ssize_t got = read(pipefd[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Output past maxOut is still read and then dropped, so the child never blocks on a full
        // pipe.
        if (r.out.size() < maxOut) r.out.append(buf, std::min<size_t>(size_t(got), maxOut - r.out.size()));
    }
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A child ended by a signal keeps status -1. A timeout returns an error even when output was
    // collected.
    if (!killed && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (killed) return std::unexpected(argv[0] + ": Zeitüberschreitung");
    return r;
}

}  // namespace kvl
