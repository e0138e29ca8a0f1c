#include "store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "log.h"

namespace kvl {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSavePiece = 1 << 20;

std::string sysError(std::string_view what, const fs::path& p, int err) {
    return fmt::format("{} {}: {}", what, p.string(), std::strerror(err));
}

// Creates `dir` and its missing parents with `mode` (before the umask).
std::expected<void, std::string> makeDirs(const fs::path& dir, mode_t mode) {
    fs::path cur;
    for (const auto& part : dir) {
        cur /= part;
        if (::mkdir(cur.c_str(), mode) == 0) continue;
        int err = errno;
        struct stat st {};
        if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return std::unexpected(sysError("mkdir", cur, err == EEXIST ? ENOTDIR : err));
    }
    return {};
}

bool writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::string damagedSuffix() {
    auto p = Time::now().parts();
    return fmt::format(".beschaedigt-{:04}{:02}{:02}-{:02}{:02}{:02}", p.year, p.month, p.day, p.hour, p.minute,
                       p.second);
}

}  // namespace

Store::Store(fs::path path, Data d) : path_(std::move(path)), D_(std::move(d)) {}

std::expected<std::unique_ptr<Store>, std::string> Store::open(const fs::path& dataDir) {
    if (auto r = makeDirs(dataDir, 0755); !r) return std::unexpected(r.error());
    fs::path path = dataDir / "data.json";
    Data d;
    std::string recoveredFrom;

    auto text = readFile(path);
    if (!text && text.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(fmt::format("{}: {}", path.string(), text.error().message()));
    if (text) {
        if (auto r = decode(*text, d); !r) {
            std::string firstError = fmt::format("{}: {}", path.string(), r.error());
            fs::path backup = latestBackup(dataDir);
            if (backup.empty()) return std::unexpected(firstError);
            auto backupText = readFile(backup);
            if (!backupText) return std::unexpected(firstError);
            d = Data{};
            if (!decode(*backupText, d)) return std::unexpected(firstError);
            // Without the damaged file set aside, the first save would
            // overwrite the only copy of it.
            fs::path damaged = path;
            damaged += damagedSuffix();
            if (::rename(path.c_str(), damaged.c_str()) != 0)
                return std::unexpected(firstError + "; " + sysError("rename", path, errno));
            recoveredFrom = backup.filename().string();
        }
    }

    repairData(d);
    if (!recoveredFrom.empty()) logf("data.json war beschädigt – Sicherung {} geladen", recoveredFrom);
    return std::make_unique<Store>(std::move(path), std::move(d));
}

void Store::save() {
    if (frozen_ || path_.empty()) return;
    auto r = [&]() -> std::expected<void, std::string> {
        auto file = AtomicFile::create(path_, 0600);
        if (!file) return std::unexpected(file.error());
        // Written in pieces while encoding: only one piece of the text is
        // ever in memory, and its buffer is kept for the next save.
        JsonWriter w(JsonStyle::file(), std::move(saveBuf_));
        w.streamTo([&](std::string_view piece) { return file->write(piece).has_value(); }, kSavePiece);
        writeValue(w, D_);
        w.flush();
        saveBuf_ = w.take();
        return file->commit();
    }();
    if (r) {
        saveFailing_ = false;
    } else if (!saveFailing_) {
        saveFailing_ = true;
        logf("Speichern fehlgeschlagen: {}", r.error());
    }
}

void Store::freeze() {
    std::lock_guard lock(mu_);
    frozen_ = true;
}

bool Store::writeAndFreeze(const std::function<bool(Data&)>& fn) {
    std::lock_guard lock(mu_);
    bool ok = fn(D_);
    if (ok) frozen_ = true;
    return ok;
}

bool Store::frozen() {
    std::lock_guard lock(mu_);
    return frozen_;
}

void repairData(Data& d) {
    for (auto& u : d.Users)
        if (u.UserID.empty()) u.UserID = uuidV4();
    if (d.Settings.MaxParallel == 0) d.Settings.MaxParallel = 1;
    if (d.Settings.PadBefore == 0 && d.Settings.PadAfter == 0 && !d.Settings.PadSet) {
        d.Settings.PadBefore = 120;
        d.Settings.PadAfter = 600;
    }
}

fs::path latestBackup(const fs::path& dataDir) {
    std::vector<std::string> names;
    fs::path dir = dataDir / "Sicherungen";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() >= 10 && name.starts_with("data-") && name.ends_with(".json")) names.push_back(name);
    }
    // The names carry the date, so name order is date order.
    std::sort(names.rbegin(), names.rend());
    for (const auto& name : names) {
        auto text = readFile(dir / name);
        if (!text) continue;
        boost::json::monotonic_resource arena;
        if (parseJson(*text, false, &arena)) return dir / name;
    }
    return {};
}

std::expected<AtomicFile, std::string> AtomicFile::create(const fs::path& path, unsigned mode) {
    fs::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(sysError("open", tmp, errno));
    // An older temporary file may carry other permissions.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(sysError("chmod", tmp, err));
    }
    return AtomicFile(path, std::move(tmp), fd);
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(std::exchange(o.fd_, -1)),
      error_(std::move(o.error_)) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
}

std::expected<void, std::string> AtomicFile::write(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected(error_.empty() ? "write " + tmp_.string() + ": closed" : error_);
    if (!error_.empty()) return std::unexpected(error_);
    if (!writeAll(fd_, bytes)) {
        error_ = sysError("write", tmp_, errno);
        return std::unexpected(error_);
    }
    return {};
}

std::expected<void, std::string> AtomicFile::commit() {
    if (fd_ < 0 || !error_.empty()) {
        std::string err = error_.empty() ? "write " + tmp_.string() + ": closed" : error_;
        discard();
        return std::unexpected(err);
    }
    if (::fsync(fd_) != 0) {
        int err = errno;
        discard();
        return std::unexpected(sysError("fsync", tmp_, err));
    }
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp_.c_str());
        return std::unexpected(sysError("close", tmp_, err));
    }
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp_.c_str());
        return std::unexpected(sysError("rename", tmp_, err));
    }
    // Makes the rename itself durable; where a file system cannot sync a
    // folder the new file is in place all the same.
    fs::path dir = path_.parent_path();
    if (dir.empty()) dir = ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::expected<void, std::string> writeFileAtomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    auto file = AtomicFile::create(path, mode);
    if (!file) return std::unexpected(file.error());
    if (auto r = file->write(bytes); !r) return r;
    return file->commit();
}

std::expected<std::string, std::error_code> readFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(std::error_code(err, std::system_category()));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

void randomBytes(void* out, size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        int chunk = static_cast<int>(std::min<size_t>(n, 1 << 20));
        if (RAND_bytes(p, chunk) != 1) {
            std::fputs("kvl: cryptographic random source failed\n", stderr);
            std::abort();
        }
        p += chunk;
        n -= static_cast<size_t>(chunk);
    }
}

std::string randHex(size_t nBytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::vector<unsigned char> b(nBytes);
    randomBytes(b.data(), nBytes);
    std::string s;
    s.reserve(nBytes * 2);
    for (unsigned char c : b) {
        s.push_back(kHex[c >> 4]);
        s.push_back(kHex[c & 0xF]);
    }
    return s;
}

std::string uuidV4() {
    static constexpr char kHex[] = "0123456789abcdef";
    unsigned char b[16];
    randomBytes(b, sizeof b);
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(kHex[b[i] >> 4]);
        s.push_back(kHex[b[i] & 0xF]);
    }
    return s;
}

}  // namespace kvl
