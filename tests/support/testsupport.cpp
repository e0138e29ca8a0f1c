/*
 * Process-level test helpers: temporary folders and files, a forked child with piped output, a
 * libcurl HTTP client, state builders with login, and wrappers that start fake services and the
 * kavolind server. ServerProcess ties these together. It picks a free port, builds arguments and
 * environment, lets SecretWatch seed the data folder, and starts a Child; waitReady waits for the
 * ready line and an accepting port. Its destructor stops the server and runs the secret check. A
 * Child's output is read only while one of its methods pumps the pipes, so tests reach it through
 * waitForLine, out, err or wait.
 */
#include "testsupport.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process environment, read when a child inherits it.
extern char** environ;

namespace kvl::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kvltest-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder, so the path is unique per test.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // Errors are swallowed through `ec` because a destructor must not throw.
    fs::remove_all(path_, ec);
}

// Creates missing parent folders and truncates any old content.
void writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// KVL_BINARY_DIR is a compile-time definition naming the build folder; `relative` is taken below
// it.
fs::path builtProgram(const std::string& relative) { return fs::path(KVL_BINARY_DIR) / relative; }

// Inherited variables come first, minus any name `env` sets, so `env` wins; e.g. with HOME in
// `env` the test's own HOME is dropped.
Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env, bool inheritEnv) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> envStrings;
    if (inheritEnv) {
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            std::string name = s.substr(0, s.find('='));
            if (!env.count(name)) envStrings.push_back(s);
        }
    }
    for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // Argument and environment strings are built before the fork, so the child only rewires
    // descriptors and calls exec.
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The pipes are close-on-exec, so after exec only these copies on 1 and 2 stay open in the
        // child.
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // Its own process group keeps signals sent to the test runner's group away from the child.
        setpgid(0, 0);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives fork and exec; clearing it keeps a signal the test blocks from
        // staying blocked in the child.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(args[0], args.data(), envp.data());
        // Exit status 127 when exec fails; _exit skips the test process's exit handlers in the
        // forked copy.
        _exit(127);
    }
    // The parent closes the write ends so reads see end of file once the child closes its own.
    close(outPipe[1]);
    close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
}

// A child still running is killed outright and reaped for up to 5 s before the pipes close.
Child::~Child() {
    if (running()) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

// One poll of at most `timeoutMs`, then at most 8192 bytes per stream. End of file closes that
// stream and marks it -1, which poll then skips.
void Child::pump(int timeoutMs) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int n = poll(fds, 2, timeoutMs);
    if (n <= 0) return;
    char buf[8192];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got > 0) (i == 0 ? out_ : err_).append(buf, size_t(got));
        else if (got == 0) {
            close(fds[i].fd);
            (i == 0 ? outFd_ : errFd_) = -1;
        }
    }
}

// Each round rescans all output gathered so far and returns the `nth` complete line (counting from
// 1) that starts with `prefix`, without its newline. A last line lacking its newline is not yet
// seen. It gives up at the deadline or when both pipes have closed.
std::optional<std::string> Child::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout,
                                              int nth) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int seen = 0;
        size_t pos = 0;
        while (pos < out_.size()) {
            size_t nl = out_.find('\n', pos);
            if (nl == std::string::npos) break;
            std::string line = out_.substr(pos, nl - pos);
            if (line.starts_with(prefix) && ++seen == nth) return line;
            pos = nl + 1;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        if (outFd_ < 0 && errFd_ < 0) return std::nullopt;
        pump(50);
    }
}

// Gives up at the deadline or when both pipes have closed; otherwise pumps in 50 ms steps until
// `text` shows up on standard error.
bool Child::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (err_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline || (outFd_ < 0 && errFd_ < 0)) return false;
        pump(50);
    }
    return true;
}

std::string Child::out() {
    pump(0);
    return out_;
}

std::string Child::err() {
    pump(0);
    return err_;
}

void Child::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

// The status is the exit code, or the negated signal number when a signal ended the child, e.g. -9
// for SIGKILL; it is cached for later calls. Pumping while waiting lets a child blocked on a full
// pipe keep going. After the reap, up to 20 pumps of 10 ms drain what is left.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            // Collect what is left in the pipes.
            for (int i = 0; i < 20 && (outFd_ >= 0 || errFd_ >= 0); ++i) pump(10);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        pump(20);
    }
}

// Reaps without blocking and records the status as wait does, so a later wait returns it at once.
bool Child::running() {
    if (status_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return false;
    }
    return true;
}

// Returns the first executable `name` on PATH, searching /usr/bin and /bin when PATH is unset;
// empty when none is found.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::filesystem::path p = std::filesystem::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return {};
}

ToolRun runTool(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
    // Only a bare name is looked up on PATH; anything with a slash runs as given.
    if (!argv.empty() && argv[0].find('/') == std::string::npos) argv[0] = findProgram(argv[0]);
    Child c(std::move(argv));
    ToolRun r;
    auto st = c.wait(timeout);
    // -1000 marks a tool still running at the timeout; the Child destructor then kills it.
    r.status = st ? *st : -1000;
    r.out = c.out();
    r.err = c.err();
    return r;
}

namespace {
// Whether a listening socket may take `port` on every address, as the
// servers under test bind it.
bool portBindable(int port) {
    // A dual-stack IPv6 socket on the any-address, with V6ONLY off, tests the port for IPv4 and
    // IPv6 together.
    int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int zero = 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(uint16_t(port));
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}
}  // namespace

int freePort() {
    // Below the kernel's range for outgoing connections (32768 and up): a
    // port from that range, free a moment ago, can become the local end of
    // any client's connection before the server under test binds it.
    thread_local std::mt19937 pick(std::random_device{}());
    // Up to 200 random picks from 20000 to 32767 are tried.
    std::uniform_int_distribution<int> range(20000, 32767);
    for (int i = 0; i < 200; ++i) {
        const int port = range(pick);
        if (portBindable(port)) return port;
    }
    // Otherwise the kernel picks a loopback port, which may come from the outgoing range.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(s);
    return port;
}

// Names are matched lower-cased, as onHeader stores them; a repeated header gives its last value.
std::string HttpReply::header(const std::string& name) const {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
}

namespace {
std::once_flag gCurlInit;

// Returning the full size tells libcurl the whole chunk was taken.
size_t onBody(char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
}

// Each header line arrives separately. The blank line ending the head has no colon and is skipped.
// The map keeps the last value per lower-cased name, while headerList keeps every header in
// original case and order.
size_t onHeader(char* p, size_t s, size_t n, void* u) {
    auto* r = static_cast<HttpReply*>(u);
    std::string line(p, s * n);
    if (line.starts_with("HTTP/")) {  // a new head (after 100-continue or a redirect)
        r->headers.clear();
        r->headerList.clear();
        return s * n;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) return s * n;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    auto trim = [](std::string& x) {
        while (!x.empty() && (x.back() == '\r' || x.back() == '\n' || x.back() == ' ')) x.pop_back();
        while (!x.empty() && x.front() == ' ') x.erase(x.begin());
    };
    trim(name);
    trim(value);
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    r->headers[lower] = value;
    r->headerList.emplace_back(name, value);
    return s * n;
}
}  // namespace

HttpReply http(const HttpCall& call) {
    // libcurl's global setup runs once, even when tests call from several threads.
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpReply r;
    CURL* c = curl_easy_init();
    curl_slist* hs = nullptr;
    for (auto& h : call.headers) hs = curl_slist_append(hs, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    // The method is sent verbatim; HEAD also needs NOBODY so libcurl does not wait for a body.
    if (call.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    // With no body nothing is sent; an empty string still sends a body of length zero.
    if (call.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(call.body->size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, call.timeoutMs);
    // NOSIGNAL keeps libcurl's timeouts from using signals in a multi-threaded test.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Certificate and host checks are off, so self-signed server certificates are accepted.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    CURLcode rc = curl_easy_perform(c);
    // On a transport failure the status keeps the value HttpReply starts with.
    if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(hs);
    curl_easy_cleanup(c);
    return r;
}

HttpReply httpGet(const std::string& url, std::vector<std::string> headers) {
    return http(HttpCall{"GET", url, std::move(headers), std::nullopt});
}

HttpReply httpSend(const std::string& method, const std::string& url, const std::string& body,
                   std::vector<std::string> headers) {
    return http(HttpCall{method, url, std::move(headers), body});
}

// Lower-case, two characters per byte, high nibble first: bytes 0x0f 0xa0 give "0fa0".
std::string hexOf(std::string_view bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// PBKDF2-HMAC-SHA256 with 210000 rounds and a 32-byte key, returned as 64 hex characters; the
// salt's text bytes are the salt.
std::string passwordHash(const std::string& password, const std::string& salt) {
    unsigned char key[32];
    PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      int(salt.size()), 210000, EVP_sha256(), sizeof key, key);
    return hexOf(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
}

// Builds the JSON by concatenation, so `name` must hold no quote or backslash. `extraJson` adds
// further top-level members after users, e.g. "\"devices\":[]".
std::string stateWithAdmin(const std::string& name, const std::string& password, const std::string& extraJson) {
    std::string salt = "0123456789abcdef0123456789abcdef";
    std::string s = R"({"settings":{"setupDone":true,"language":"de","recordDir":"","maxParallel":1,"padBefore":120,"padAfter":600},)";
    s += R"("users":[{"id":"a1","name":")" + name + R"(","hash":")" + passwordHash(password, salt) + R"(","salt":")" + salt +
         R"(","admin":true,"mustChange":false,"createdBy":"","created":"2025-01-01T00:00:00Z","lastSeen":"0001-01-01T00:00:00Z"}])";
    if (!extraJson.empty()) s += "," + extraJson;
    s += "}";
    return s;
}

// Takes the session value from a Set-Cookie header up to its first ';', e.g. "kvl_session=abc;
// Path=/" gives "abc"; a failed login gives an empty string.
std::string login(const std::string& base, const std::string& name, const std::string& password, long timeoutMs) {
    auto r = http({"POST", base + "/api/login", {"Content-Type: application/json"},
                   R"({"username":")" + name + R"(","password":")" + password + R"("})", timeoutMs});
    std::string cookie;
    for (auto& [k, v] : r.headerList) {
        if (k == "Set-Cookie" || k == "set-cookie") {
            if (v.starts_with("kvl_session=")) cookie = v.substr(12, v.find(';') - 12);
        }
    }
    return cookie;
}

FakeServiceProcess::FakeServiceProcess(const std::string& program, const std::string& readyWord,
                                       const std::string& configJson) {
    writeFile(dir_ / "config.json", configJson);
    child_ = std::make_unique<Child>(
        std::vector<std::string>{builtProgram(program).string(), "--config", (dir_ / "config.json").string()});
    auto line = child_->waitForLine(readyWord, std::chrono::seconds(20));
    if (!line) return;
    auto at = line->find("http://");
    if (at == std::string::npos) return;
    base_ = line->substr(at);
    while (!base_.empty() && (base_.back() == '\r' || base_.back() == ' ')) base_.pop_back();
}

HttpReply FakeServiceProcess::control(const std::string& patch) { return httpSend("POST", base_ + "/_control", patch); }

std::string FakeServiceProcess::requests() { return httpGet(base_ + "/_requests").body; }

void FakeServiceProcess::reset() { httpSend("POST", base_ + "/_reset", ""); }

// Without a data folder it uses a temporary one with a data subfolder. runUnder goes first, so
// another program can wrap the server.
ServerProcess::ServerProcess(Options opt) {
    if (opt.dataDir.empty()) {
        tmp_.emplace();
        dataDir_ = tmp_->path() / "data";
    } else {
        dataDir_ = opt.dataDir;
    }
    port_ = freePort();
    std::vector<std::string> argv = opt.runUnder;
    argv.insert(argv.end(),
                {builtProgram("server/kavolind").string(), "-port", std::to_string(port_), "-data", dataDir_.string()});
    argv.insert(argv.end(), opt.extraArgs.begin(), opt.extraArgs.end());
    auto env = opt.env;
    // HOME is pointed into the temporary folder only when this object owns one and the test set no
    // HOME.
    if (!env.count("HOME") && tmp_) env["HOME"] = (tmp_->path() / "home").string();
    env.emplace("ASAN_OPTIONS", "detect_leaks=0");
    // Seeding must come before the start, since it rewrites the state file and adds to the
    // environment.
    secrets_.seed(dataDir_, env);
    child_ = std::make_unique<Child>(argv, env);
}

// SIGTERM gets 5 s before SIGKILL. Collecting after the stop adds the secrets the server saved
// while running.
ServerProcess::~ServerProcess() {
    // An orderly stop writes log lines of its own; those count too.
    if (child_->running()) {
        child_->signal(SIGTERM);
        if (!child_->wait(std::chrono::seconds(5))) {
            child_->signal(SIGKILL);
            child_->wait(std::chrono::seconds(5));
        }
    }
    secrets_.collect(dataDir_ / "data.json");
    secrets_.check(child_->out(), child_->err(), dataDir_);
}

// The ready line and the connect loop share one deadline; the loop stops early when the child has
// exited.
bool ServerProcess::waitReady(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!child_->waitForLine("KVL_READY", timeout)) return false;
    while (std::chrono::steady_clock::now() < deadline) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port_));
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (ok) return true;
        if (!child_->running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace kvl::test
