#pragma once
// Helpers for tests: temporary folders, child processes (the real kavolind and
// the fake provider), and a small HTTP client over libcurl.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "secret_watch.h"

namespace kvl::test {

// A fresh folder below /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& p, const std::string& bytes);
std::string readFile(const std::filesystem::path& p);

// Path of a built program, e.g. builtProgram("server/kavolind").
std::filesystem::path builtProgram(const std::string& relative);

// A child process with its standard output and error collected.
class Child {
public:
    Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {}, bool inheritEnv = true);
    ~Child();  // kills the child if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until a stdout line starting with `prefix` arrives (the n-th such
    // line); answers it, or nullopt on time-out or exit.
    std::optional<std::string> waitForLine(const std::string& prefix, std::chrono::milliseconds timeout,
                                           int nth = 1);
    // Waits until stderr contains `text`.
    bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout);
    std::string out();
    std::string err();
    void signal(int sig);
    // Waits for the exit; answers the status (or -signal), nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();

private:
    void pump(int timeoutMs);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

// The program's absolute path from PATH, or empty.
std::string findProgram(const std::string& name);

struct ToolRun {
    int status = -1;  // -1000 when it did not end in time
    std::string out, err;
};
// Runs a program to its end (killed after `timeout`). A first argument
// without a slash is looked up on PATH.
ToolRun runTool(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(120));

// A TCP port that was free a moment ago on every address, outside the
// range the kernel hands to outgoing connections.
int freePort();

struct HttpReply {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names, last value wins
    std::vector<std::pair<std::string, std::string>> headerList;
    std::string body;
    std::string header(const std::string& name) const;
};

struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
    long timeoutMs = 10000;
};

HttpReply http(const HttpCall& call);
HttpReply httpGet(const std::string& url, std::vector<std::string> headers = {});
HttpReply httpSend(const std::string& method, const std::string& url, const std::string& body,
                   std::vector<std::string> headers = {"Content-Type: application/json"});

// Lowercase hexadecimal of `bytes`.
std::string hexOf(std::string_view bytes);
// PBKDF2-HMAC-SHA-256 (210000 rounds) of `password` with the salt text, as hex.
std::string passwordHash(const std::string& password, const std::string& salt);
// A data.json with one administrator (id "a1") whose password is `password`
// and the setup finished; `extraJson` is spliced into the root object.
std::string stateWithAdmin(const std::string& name, const std::string& password, const std::string& extraJson = "");

// Logs in and answers the kvl_session cookie value ("" on failure). The
// password check is a 210,000-round PBKDF2: in a sanitizer build on a busy
// machine it can take seconds.
std::string login(const std::string& base, const std::string& name, const std::string& password,
                  long timeoutMs = 10000);

// A fake service of tools/ as a child process with a JSON configuration,
// ready once it printed its address.
class FakeServiceProcess {
public:
    FakeServiceProcess(const std::string& program, const std::string& readyWord, const std::string& configJson);
    FakeServiceProcess(const FakeServiceProcess&) = delete;
    FakeServiceProcess& operator=(const FakeServiceProcess&) = delete;

    // "http://127.0.0.1:<port>", empty when it did not start.
    const std::string& base() const { return base_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    // POST /_control with a JSON patch.
    HttpReply control(const std::string& patch);
    // GET /_requests: the request log as JSON text.
    std::string requests();
    void reset();

private:
    TempDir dir_;
    std::unique_ptr<Child> child_;
    std::string base_;
};

// tools/fake-provider (see its README).
class FakeProviderProcess : public FakeServiceProcess {
public:
    explicit FakeProviderProcess(const std::string& configJson)
        : FakeServiceProcess("tools/fake-provider/fake-provider", "FAKE_PROVIDER_READY ", configJson) {}
};

// tools/fake-cloud (see its README).
class FakeCloudProcess : public FakeServiceProcess {
public:
    explicit FakeCloudProcess(const std::string& configJson = "{}")
        : FakeServiceProcess("tools/fake-cloud/fake-cloud", "FAKE_CLOUD_READY ", configJson) {}
    // GET /_state: what it stored, as JSON text.
    std::string state() { return httpGet(base() + "/_state").body; }
};

// A kavolind started on a free port with its own data folder. Its state and
// environment are seeded with secrets (SecretWatch), and at its end — the
// end of the test — none of them may be in its output or event log.
class ServerProcess {
public:
    struct Options {
        std::filesystem::path dataDir;  // empty = a fresh temporary folder
        std::vector<std::string> extraArgs;
        std::map<std::string, std::string> env;
        // A command line kavolind's own is appended to (e.g. a namespace of its own).
        std::vector<std::string> runUnder;
    };
    explicit ServerProcess(Options opt);
    ServerProcess() : ServerProcess(Options{}) {}
    // Stops the server (SIGTERM, then SIGKILL) and checks for leaked secrets.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    const std::filesystem::path& dataDir() const { return dataDir_; }
    Child& child() { return *child_; }
    // Waits until the web port answers.
    bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    const SecretWatch& secrets() const { return secrets_; }

private:
    std::optional<TempDir> tmp_;
    std::filesystem::path dataDir_;
    int port_ = 0;
    SecretWatch secrets_;
    std::unique_ptr<Child> child_;
};

}  // namespace kvl::test
