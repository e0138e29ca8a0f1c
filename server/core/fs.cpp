/*
 * Wraps POSIX calls for whole-file reads, folder creation and atomic file replacement, and reports
 * errno as text through sysError. An AtomicFile owns a descriptor on "<path>.tmp". Its write
 * appends to that file and remembers the first failure. Its commit fsyncs the file, closes it,
 * renames it over the target and fsyncs the folder. A descriptor of -1 marks a file that was
 * committed, discarded or moved from, so the destructor then removes nothing.
 */
#include "fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kvl {

namespace fs = std::filesystem;

namespace {

// Loops because write may take fewer bytes than asked. An interrupted call is retried, and any
// other failure leaves errno for the caller.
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

}  // namespace

std::string sysError(std::string_view what, const fs::path& p, int err) {
    return fmt::format("{} {}: {}", what, p.string(), std::strerror(err));
}

std::expected<void, std::string> makeFolders(const fs::path& dir, unsigned mode) {
    fs::path cur;
    // Walks the path component by component, so "/a/b" tries "/", then "/a", then "/a/b";
    // components that already exist as folders are passed over.
    for (const auto& part : dir) {
        cur /= part;
        if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) == 0) continue;
        int err = errno;
        struct stat st {};
        if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // mkdir reports EEXIST when a plain file is in the way, and that is turned into ENOTDIR;
        // other errors keep mkdir's own code.
        return std::unexpected(sysError("mkdir", cur, err == EEXIST ? ENOTDIR : err));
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

// The source's descriptor becomes -1, so its destructor neither closes the file nor removes the
// temporary path.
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
    // A closed file reports its first write error when it had one, otherwise a "closed" message.
    // After a failed write, every later write returns that first error.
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
    // fd_ becomes -1 before close, so neither a failed close nor the destructor after a successful
    // rename touches the descriptor again. The failure paths below therefore unlink the temporary
    // file themselves.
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
    // The size only reserves the buffer. Reading goes on until read returns 0, so a file whose
    // reported size is 0 or changes is still read whole.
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

}  // namespace kvl
