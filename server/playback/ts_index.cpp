#include "playback/ts_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

namespace kvl {
namespace {

constexpr int kPacket = 188;
constexpr uint8_t kSync = 0x47;
constexpr size_t kReadBuffer = size_t{1} << 20;
constexpr size_t kEndWindow = size_t{4} << 20;
constexpr int64_t kPtsModulo = int64_t{1} << 33;
constexpr int64_t kPtsHalf = int64_t{1} << 32;
constexpr double kPtsPerSecond = 90000.0;
constexpr double kMinSegment = 6.0;
constexpr double kMaxGap = 600.0;
constexpr double kLastSegmentPad = 0.5;
// Bytes at both ends of an indexed prefix that must still be there,
// unchanged, before a scan may continue after it. Recordings only grow, so
// this is about a file replaced by another under the same name.
constexpr size_t kPrefixCheck = 4096;

// PTS distance from `from` to `to` in 90 kHz ticks, across the 33-bit wrap.
int64_t ptsDelta(int64_t from, int64_t to) {
    int64_t d = to - from;
    return d < 0 ? d + kPtsModulo : d;
}

struct PacketInfo {
    int pid;
    bool payload;
    int payloadStart;  // may lie beyond the packet when the adaptation field claims so
    bool randomAccess;
};

PacketInfo inspect(const uint8_t* p) {
    PacketInfo k;
    k.pid = ((p[1] & 0x1f) << 8) | p[2];
    k.payload = (p[3] & 0x10) != 0;
    const bool adaptation = (p[3] & 0x20) != 0;
    k.payloadStart = adaptation ? 5 + p[4] : 4;
    k.randomAccess = adaptation && p[4] != 0 && (p[5] & 0x40) != 0;
    return k;
}

// The PTS when the packet (payload-unit-start already known) begins a video
// PES packet that carries one.
std::optional<int64_t> videoPesPts(const uint8_t* p, const PacketInfo& k) {
    if (!k.payload || k.payloadStart + 14 > kPacket) return std::nullopt;
    const uint8_t* e = p + k.payloadStart;
    if (e[0] != 0 || e[1] != 0 || e[2] != 1 || (e[3] & 0xf0) != 0xe0 || (e[7] & 0x80) == 0) {
        return std::nullopt;
    }
    return (int64_t{(e[9] >> 1) & 0x07} << 30) | (int64_t{e[10]} << 22) | (int64_t{e[11] >> 1} << 15) |
           (int64_t{e[12]} << 7) | (e[13] >> 1);
}

// Everything a scan knows after reading a prefix of the file. Continuing it
// with the bytes that follow gives the same result as scanning the longer
// prefix from the start, so it only keeps what later packets can still
// change: the tables, the chosen video PID and the running segmentation.
struct ScanState {
    int64_t pos = 0;        // offset of the next packet to look at
    int64_t packetEnd = 0;  // end of the last complete packet read

    std::string pat, pmt;
    int pmtPid = -1;
    int videoPid = -1;

    bool haveCandidate = false;
    bool anyKey = false;
    int64_t firstOff = 0, firstPts = 0;
    int64_t lastPts = 0;
    int64_t startOff = 0, startPts = 0;  // the open segment
    std::vector<tsSegment> closed;

    void startUnit(const uint8_t* p, int64_t off);
    void candidate(int64_t off, int64_t pts, bool key);
    std::expected<tsIndex, std::string> result(int64_t size, const Time& mod) const;
};

// Only packets that start a payload unit matter: tables and PES headers
// both begin there.
void ScanState::startUnit(const uint8_t* p, int64_t off) {
    const PacketInfo k = inspect(p);
    if (pat.empty()) {
        if (k.pid == 0 && k.payloadStart < kPacket) {
            pat.assign(reinterpret_cast<const char*>(p), kPacket);
            const int ptr = p[k.payloadStart];
            const int entry = k.payloadStart + ptr;
            if (entry + 13 <= kPacket) pmtPid = ((p[entry + 11] & 0x1f) << 8) | p[entry + 12];
        }
    } else if (pmt.empty() && pmtPid >= 0 && k.pid == pmtPid) {
        pmt.assign(reinterpret_cast<const char*>(p), kPacket);
    }

    const auto pts = videoPesPts(p, k);
    if (!pts) return;
    if (videoPid < 0) videoPid = k.pid;
    if (k.pid == videoPid) candidate(off, *pts, k.randomAccess);
}

// Cuts consider key-frame candidates only once any candidate is a key frame,
// else every candidate. The first key frame therefore restarts the
// segmentation from the first candidate; afterwards it never changes mode,
// so only the segments need keeping, not the candidates.
void ScanState::candidate(int64_t off, int64_t pts, bool key) {
    if (!haveCandidate) {
        haveCandidate = true;
        anyKey = key;
        firstOff = startOff = off;
        firstPts = startPts = lastPts = pts;
        return;
    }
    lastPts = pts;
    if (key && !anyKey) {
        anyKey = true;
        closed.clear();
        startOff = firstOff;
        startPts = firstPts;
    }
    if (anyKey && !key) return;
    const double elapsed = static_cast<double>(ptsDelta(startPts, pts)) / kPtsPerSecond;
    if (elapsed >= kMinSegment && elapsed < kMaxGap) {
        closed.push_back({startOff, off, elapsed});
        startOff = off;
        startPts = pts;
    }
}

std::expected<tsIndex, std::string> ScanState::result(int64_t size, const Time& mod) const {
    if (!haveCandidate) return std::unexpected(std::string(kNoVideoTrack));
    tsIndex idx;
    idx.size = size;
    idx.mod = mod;
    if (!pat.empty() && !pmt.empty()) idx.header = pat + pmt;
    idx.segs.reserve(closed.size() + 1);
    idx.segs = closed;
    // A last candidate behind the segment start (a reordered frame just after
    // the cut key frame) is not a span of 26 hours across the wrap.
    int64_t span = ptsDelta(startPts, lastPts);
    if (span >= kPtsHalf) span = 0;
    idx.segs.push_back({startOff, packetEnd, static_cast<double>(span) / kPtsPerSecond + kLastSegmentPad});
    idx.segs.front().off = 0;
    return idx;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string sysError(std::string_view what, const std::string& path) {
    return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Reads up to `n` bytes at `off`, fewer only at the end of the file.
std::expected<size_t, std::string> preadFull(int fd, uint8_t* buf, size_t n, int64_t off) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, buf + got, n - got, off + static_cast<int64_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

struct ScanRun {
    uint64_t bytesRead = 0;
    bool reachedLimit = true;  // false when the file ended before `limit`
};

// Continues `s` over the file up to `limit`, packet by packet through a 1 MiB
// buffer. A packet that does not begin with the sync byte is passed over one
// byte at a time; jumping straight to the next sync byte in the buffer lands
// on the same packet boundaries.
std::expected<ScanRun, std::string> scanFile(int fd, int64_t limit, ScanState& s, const std::string& path) {
    // A resumed scan often reads only what a live recording added since.
    const size_t bufSize =
        static_cast<size_t>(std::clamp<int64_t>(limit - s.pos, kPacket, static_cast<int64_t>(kReadBuffer)));
    std::unique_ptr<uint8_t[]> buf(new uint8_t[bufSize]);
    ScanRun run;
    int64_t base = s.pos;  // file offset of buf[0]
    size_t len = 0;        // valid bytes in buf
    size_t i = 0;          // current packet within buf
    for (;;) {
        if (len - i < kPacket) {
            const int64_t next = base + static_cast<int64_t>(len);
            if (next >= limit) break;
            std::memmove(buf.get(), buf.get() + i, len - i);
            base += static_cast<int64_t>(i);
            len -= i;
            i = 0;
            const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bufSize - len), limit - next));
            const ssize_t r = ::pread(fd, buf.get() + len, want, next);
            if (r < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(sysError("read", path));
            }
            if (r == 0) {
                run.reachedLimit = false;
                break;
            }
            len += static_cast<size_t>(r);
            run.bytesRead += static_cast<uint64_t>(r);
            continue;
        }
        const uint8_t* const b = buf.get();
        const size_t start = i;
        while (i + kPacket <= len && b[i] == kSync) {
            if (b[i + 1] & 0x40) s.startUnit(b + i, base + static_cast<int64_t>(i));
            i += kPacket;
        }
        if (i != start) s.packetEnd = base + static_cast<int64_t>(i);
        if (i + kPacket <= len) {
            const void* q = std::memchr(b + i + 1, kSync, len - i - 1);
            i = q ? static_cast<size_t>(static_cast<const uint8_t*>(q) - b) : len;
        }
    }
    s.pos = base + static_cast<int64_t>(i);
    return run;
}

struct CacheEntry {
    int64_t size = 0;
    Time mod;
    dev_t dev = 0;
    ino_t ino = 0;
    ScanState scan;
    std::string head;  // the first bytes of the file
    std::string tail;  // the last bytes of the first `size` bytes
};

struct IndexCache {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const CacheEntry>> entries;  // guarded by mu
    std::atomic<uint64_t> hits{0}, fullScans{0}, resumedScans{0}, bytesScanned{0};
};

Time modTime(const struct stat& st) {
    return Time{.sec = st.st_mtim.tv_sec, .nsec = static_cast<int32_t>(st.st_mtim.tv_nsec), .offset = 0};
}

std::expected<std::string, std::string> readBytes(int fd, int64_t off, size_t n) {
    std::string bytes(n, '\0');
    auto got = preadFull(fd, reinterpret_cast<uint8_t*>(bytes.data()), n, off);
    if (!got) return std::unexpected(got.error());
    bytes.resize(*got);
    return bytes;
}

size_t checkLength(int64_t size) { return static_cast<size_t>(std::min<int64_t>(size, kPrefixCheck)); }

// True when the file still begins with the prefix `e` was built from.
bool prefixUnchanged(int fd, const struct stat& st, const CacheEntry& e) {
    if (st.st_dev != e.dev || st.st_ino != e.ino || st.st_size <= e.size) return false;
    const size_t n = checkLength(e.size);
    auto head = readBytes(fd, 0, n);
    auto tail = readBytes(fd, e.size - static_cast<int64_t>(n), n);
    return head && tail && *head == e.head && *tail == e.tail;
}

struct OpenFile {
    Fd fd;
    struct stat st;
};

std::expected<OpenFile, std::string> openForScan(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sysError("open", path));
    OpenFile f{Fd(fd), {}};
    if (::fstat(fd, &f.st) != 0) return std::unexpected(sysError("stat", path));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return f;
}

// First and last PTS of video PES starts in `buf`, on `pid` (chosen here
// when still negative).
struct EndScan {
    std::optional<int64_t> first, last;
};

EndScan scanWindow(const uint8_t* buf, size_t n, int& pid) {
    size_t start = kPacket;
    for (size_t i = 0; i < std::min<size_t>(n, kPacket); ++i) {
        if (buf[i] == kSync && (i + kPacket >= n || buf[i + kPacket] == kSync)) {
            start = i;
            break;
        }
    }
    EndScan out;
    for (size_t i = start; i + kPacket <= n; i += kPacket) {
        const uint8_t* p = buf + i;
        if (p[0] != kSync || (p[1] & 0x40) == 0) continue;
        const PacketInfo k = inspect(p);
        const auto pts = videoPesPts(p, k);
        if (!pts) continue;
        if (pid < 0) pid = k.pid;
        if (k.pid != pid) continue;
        if (!out.first) out.first = pts;
        out.last = pts;
    }
    return out;
}

}  // namespace

std::expected<tsIndex, std::string> scanTSIndex(const std::string& path) {
    auto f = openForScan(path);
    if (!f) return std::unexpected(f.error());
    ScanState state;
    auto run = scanFile(f->fd.get(), f->st.st_size, state, path);
    if (!run) return std::unexpected(run.error());
    return state.result(f->st.st_size, modTime(f->st));
}

struct TsIndexCache::Impl {
    IndexCache cache;
};

TsIndexCache::TsIndexCache() : impl_(std::make_unique<Impl>()) {}
TsIndexCache::~TsIndexCache() = default;

std::expected<tsIndex, std::string> TsIndexCache::build(const std::string& path) {
    auto f = openForScan(path);
    if (!f) return std::unexpected(f.error());
    const int fd = f->fd.get();
    const int64_t size = f->st.st_size;
    const Time mod = modTime(f->st);
    IndexCache& cache = impl_->cache;

    std::shared_ptr<const CacheEntry> old;
    {
        std::lock_guard lock(cache.mu);
        if (auto it = cache.entries.find(path); it != cache.entries.end()) old = it->second;
    }
    if (old && old->size == size && old->mod == mod) {
        cache.hits.fetch_add(1, std::memory_order_relaxed);
        return old->scan.result(size, mod);
    }

    const bool resume = old && prefixUnchanged(fd, f->st, *old);
    ScanState state = resume ? old->scan : ScanState{};
    old.reset();
    auto run = scanFile(fd, size, state, path);
    if (!run) return std::unexpected(run.error());
    (resume ? cache.resumedScans : cache.fullScans).fetch_add(1, std::memory_order_relaxed);
    cache.bytesScanned.fetch_add(run->bytesRead, std::memory_order_relaxed);

    auto result = state.result(size, mod);
    // A file cut shorter while it was read is not what its size says; answer
    // what was read but keep nothing to continue from.
    if (!run->reachedLimit) return result;
    const size_t n = checkLength(size);
    auto head = readBytes(fd, 0, n);
    auto tail = readBytes(fd, size - static_cast<int64_t>(n), n);
    if (!head || !tail) return result;

    auto entry = std::make_shared<CacheEntry>();
    entry->size = size;
    entry->mod = mod;
    entry->dev = f->st.st_dev;
    entry->ino = f->st.st_ino;
    entry->scan = std::move(state);
    entry->head = std::move(*head);
    entry->tail = std::move(*tail);
    {
        std::lock_guard lock(cache.mu);
        cache.entries[path] = std::move(entry);
    }
    return result;
}

double tsDuration(int fd, int64_t size) {
    const size_t window = static_cast<size_t>(std::clamp<int64_t>(size, 0, static_cast<int64_t>(kEndWindow)));
    if (window == 0) return 0;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[window]);
    int pid = -1;
    auto n = preadFull(fd, buf.get(), window, 0);
    if (!n) return 0;
    const EndScan head = scanWindow(buf.get(), *n, pid);
    if (!head.first) return 0;
    n = preadFull(fd, buf.get(), window, size - static_cast<int64_t>(window));
    if (!n) return 0;
    const EndScan tail = scanWindow(buf.get(), *n, pid);
    if (!tail.last) return 0;
    return static_cast<double>(ptsDelta(*head.first, *tail.last)) / kPtsPerSecond;
}

TsIndexStats TsIndexCache::stats() const {
    const IndexCache& c = impl_->cache;
    return {c.hits.load(), c.fullScans.load(), c.resumedScans.load(), c.bytesScanned.load()};
}

}  // namespace kvl
