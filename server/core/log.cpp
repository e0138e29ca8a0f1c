#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "fs.h"

namespace kvl {

namespace fs = std::filesystem;

namespace {

struct LogState {
    std::mutex mu;
    std::deque<LogEntry> entries;  // oldest first, at most kLogKeep
    fs::path path;                 // empty until the log is opened
};

LogState& state() {
    static LogState s;
    return s;
}

std::string stampPrefix() {
    auto p = Time::now().parts();
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

void writeStderr(std::string line) {
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// One line on standard error whatever the message holds: control
// characters are written as escapes, so a name cannot start a forged line.
std::string escapeControls(std::string_view msg) {
    std::string out;
    out.reserve(msg.size());
    for (char c : msg) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (u < 0x20 || u == 0x7f) out += fmt::format("\\x{:02x}", u);
        else out += c;
    }
    return out;
}

// Cuts a message to kLogMessageMax bytes on a character boundary.
std::string capMessage(std::string msg) {
    if (msg.size() <= kLogMessageMax) return msg;
    size_t cut = kLogMessageMax;
    while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xc0) == 0x80) --cut;
    msg.resize(cut);
    msg += "…";
    return msg;
}

void appendLine(const fs::path& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    // A line the disk had no room for is taken back whole: left cut off, it
    // would swallow the next line written once space returns.
    if (left > 0 && end >= 0) (void)::ftruncate(fd, end);
    ::close(fd);
}

}  // namespace

void openLog(const fs::path& dataDir) {
    auto& st = state();
    fs::path path = dataDir / "protokoll.jsonl";
    auto text = readFile(path);
    if (!text) {
        std::lock_guard lock(st.mu);
        st.path = path;
        return;
    }

    std::deque<LogEntry> kept;
    std::string_view rest = *text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        LogEntry e;
        if (!decode(line, e) || e.Msg.empty()) continue;
        kept.push_back(std::move(e));
        if (kept.size() > kLogKeep) kept.pop_front();
    }

    std::lock_guard lock(st.mu);
    st.path = path;
    st.entries = std::move(kept);
    if (st.entries.size() >= kLogKeep) {
        std::string out;
        for (const auto& e : st.entries) {
            out += encode(e);
            out.push_back('\n');
        }
        // Replaced as a whole, so a crash while cutting back loses nothing.
        (void)writeFileAtomic(path, out, 0600);
    }
}

void logLine(std::string msg) {
    msg = capMessage(std::move(msg));
    writeStderr(stampPrefix() + escapeControls(msg));
    LogEntry e{Time::now(), std::move(msg)};
    auto& st = state();
    std::lock_guard lock(st.mu);
    if (!st.path.empty()) {
        std::string line = encode(e);
        line.push_back('\n');
        appendLine(st.path, line);
    }
    st.entries.push_back(std::move(e));
    while (st.entries.size() > kLogKeep) st.entries.pop_front();
}

void stderrLine(std::string_view msg) { writeStderr(stampPrefix() + escapeControls(msg)); }

std::vector<LogEntry> logEntries() {
    std::vector<LogEntry> out;
    {
        auto& st = state();
        std::lock_guard lock(st.mu);
        out.assign(st.entries.rbegin(), st.entries.rend());
    }
    std::stable_sort(out.begin(), out.end(), [](const LogEntry& a, const LogEntry& b) { return a.T > b.T; });
    return out;
}

void resetLogForTest() {
    auto& st = state();
    std::lock_guard lock(st.mu);
    st.entries.clear();
    st.path.clear();
}

}  // namespace kvl
