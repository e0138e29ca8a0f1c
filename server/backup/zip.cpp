#include "backup/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>

namespace kvl::backup {

namespace {

constexpr std::string_view kLocalSig("PK\x03\x04", 4);
constexpr std::string_view kCentralSig("PK\x01\x02", 4);
constexpr std::string_view kEndSig("PK\x05\x06", 4);
constexpr std::string_view kEnd64Sig("PK\x06\x06", 4);
constexpr std::string_view kEnd64LocatorSig("PK\x06\x07", 4);
constexpr size_t kLocalHeaderBytes = 30;
constexpr size_t kCentralHeaderBytes = 46;
constexpr size_t kEndBytes = 22;

uint64_t le(std::string_view b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + size_t(i)]);
    return v;
}

void zero(std::string& b, size_t at, size_t n) {
    for (size_t i = 0; i < n; ++i) b[at + i] = '\0';
}

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

// ---- writing ----

ZipWriter::ZipWriter(Sink sink, size_t bufferBytes) : sink_(std::move(sink)), bufferBytes_(bufferBytes) {
    buf_.reserve(bufferBytes_);
    a_ = archive_write_new();
    if (!a_ || archive_write_set_format_zip(a_) != ARCHIVE_OK ||
        // Without zip64 small entries keep the plain 16-byte data descriptor
        // that every reader knows; a backup never comes near 4 GiB.
        archive_write_set_options(a_, "zip:compression=deflate,zip:!zip64") != ARCHIVE_OK ||
        // Hand every piece on at once instead of padding to blocks.
        archive_write_set_bytes_per_block(a_, 0) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        archive_write_open(a_, this, nullptr, &ZipWriter::onWrite, nullptr) != ARCHIVE_OK)
        ok_ = false;
}

ZipWriter::~ZipWriter() {
    if (!a_) return;
    // Freeing an unclosed archive closes it, which would write a directory
    // for a broken archive: refuse those bytes.
    ok_ = false;
    archive_write_free(a_);
}

long ZipWriter::onWrite(struct archive*, void* self, const void* buf, size_t n) {
    auto* w = static_cast<ZipWriter*>(self);
    if (!w->ok_) return -1;
    std::string_view bytes(static_cast<const char*>(buf), n);
    if (w->part_ != Part::Data) {
        w->held_.append(bytes);
        return long(n);
    }
    return w->deliver(bytes) ? long(n) : -1;
}

bool ZipWriter::deliver(std::string_view bytes) {
    if (!ok_) return false;
    if (buf_.size() + bytes.size() > bufferBytes_ && !flush()) return false;
    if (bytes.size() >= bufferBytes_) {
        if (!sink_(bytes)) ok_ = false;
        return ok_;
    }
    buf_.append(bytes);
    return true;
}

bool ZipWriter::flush() {
    if (!buf_.empty() && ok_ && !sink_(buf_)) ok_ = false;
    buf_.clear();
    return ok_;
}

bool ZipWriter::finishEntry() {
    if (!inEntry_) return ok_;
    inEntry_ = false;
    if (ok_ && archive_write_finish_entry(a_) != ARCHIVE_OK) ok_ = false;
    return ok_;
}

bool ZipWriter::begin(std::string_view name) {
    if (!ok_ || closed_ || !finishEntry()) return false;
    struct archive_entry* e = archive_entry_new();
    if (!e) return ok_ = false;
    archive_entry_copy_pathname(e, std::string(name).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    // No size: the entry is written with a data descriptor after its data.
    part_ = Part::LocalHeader;
    held_.clear();
    int r = archive_write_header(a_, e);
    archive_entry_free(e);
    part_ = Part::Data;
    if (r != ARCHIVE_OK || held_.size() < kLocalHeaderBytes || std::string_view(held_).substr(0, 4) != kLocalSig)
        return ok_ = false;
    zero(held_, 10, 4);  // modification time and date
    inEntry_ = true;
    return deliver(held_);
}

bool ZipWriter::data(std::string_view bytes) {
    if (!ok_ || !inEntry_) return false;
    while (!bytes.empty()) {
        la_ssize_t n = archive_write_data(a_, bytes.data(), bytes.size());
        if (n <= 0) return ok_ = false;
        bytes.remove_prefix(size_t(n));
    }
    return ok_;
}

bool ZipWriter::file(std::string_view name, int fd) {
    if (!begin(name)) return false;
    std::string chunk(64 * 1024, '\0');
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ok_ = false;
        if (n == 0) return ok_;
        if (!data(std::string_view(chunk.data(), size_t(n)))) return false;
    }
}

bool ZipWriter::close() {
    if (!ok_ || closed_ || !finishEntry()) return false;
    part_ = Part::Directory;
    held_.clear();
    int r = archive_write_close(a_);
    closed_ = true;
    part_ = Part::Data;
    if (r != ARCHIVE_OK) return ok_ = false;
    // Clear the date of every central record; what follows them (the end
    // record) has none.
    size_t at = 0;
    while (at + kCentralHeaderBytes <= held_.size() && std::string_view(held_).substr(at, 4) == kCentralSig) {
        zero(held_, at + 12, 4);
        at += kCentralHeaderBytes + le(held_, at + 28, 2) + le(held_, at + 30, 2) + le(held_, at + 32, 2);
    }
    return deliver(held_) && flush();
}

// ---- reading ----

std::expected<std::vector<std::string_view>, ZipError> directoryNames(std::string_view b, size_t stopAfter) {
    if (b.size() < kEndBytes) return std::unexpected(ZipError::NotZip);
    // The end record sits within the last 64 KiB + 22 bytes (its comment).
    size_t lowest = b.size() > kEndBytes + 0xFFFF ? b.size() - kEndBytes - 0xFFFF : 0;
    size_t end = std::string_view::npos;
    for (size_t at = b.size() - kEndBytes + 1; at-- > lowest;) {
        if (b.substr(at, 4) == kEndSig && at + kEndBytes + le(b, at + 20, 2) <= b.size()) {
            end = at;
            break;
        }
    }
    if (end == std::string_view::npos) return std::unexpected(ZipError::NotZip);
    uint64_t dirSize = le(b, end + 12, 4);
    uint64_t dirOffset = le(b, end + 16, 4);
    uint64_t dirEnd = end;
    if (dirSize == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF || le(b, end + 10, 2) == 0xFFFF) {
        if (end < 20 || b.substr(end - 20, 4) != kEnd64LocatorSig) return std::unexpected(ZipError::NotZip);
        uint64_t end64 = le(b, end - 20 + 8, 8);
        if (end64 > b.size() || b.size() - end64 < 56 || b.substr(size_t(end64), 4) != kEnd64Sig)
            return std::unexpected(ZipError::NotZip);
        dirSize = le(b, size_t(end64) + 40, 8);
        dirOffset = le(b, size_t(end64) + 48, 8);
        dirEnd = end64;
    }
    if (dirOffset > dirEnd || dirSize > dirEnd - dirOffset) return std::unexpected(ZipError::NotZip);
    std::vector<std::string_view> names;
    size_t at = size_t(dirOffset), stop = size_t(dirOffset + dirSize);
    while (at < stop && names.size() < stopAfter) {
        if (stop - at < kCentralHeaderBytes || b.substr(at, 4) != kCentralSig) return std::unexpected(ZipError::NotZip);
        size_t nameLen = size_t(le(b, at + 28, 2));
        size_t next = at + kCentralHeaderBytes + nameLen + le(b, at + 30, 2) + le(b, at + 32, 2);
        if (next > stop) return std::unexpected(ZipError::NotZip);
        names.push_back(b.substr(at + kCentralHeaderBytes, nameLen));
        at = next;
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::expected<std::vector<ZipEntry>, ZipError> readZip(std::string_view bytes, const ZipLimits& limits,
                                                       const std::function<bool(std::string_view)>& wanted) {
    // libarchive keeps a record per directory entry in memory: count them
    // first.
    auto names = directoryNames(bytes, limits.maxEntries + 1);
    if (!names || names->size() > limits.maxEntries) return std::unexpected(ZipError::NotZip);

    std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
    if (!a || archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK ||
        archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::unexpected(ZipError::NotZip);

    std::vector<ZipEntry> out;
    uint64_t total = 0;
    std::string chunk(64 * 1024, '\0');
    // One entry at the current header: kept, or none when it is skipped.
    auto take = [&](struct archive_entry* e) -> std::optional<ZipEntry> {
        if (archive_entry_filetype(e) != AE_IFREG) return std::nullopt;
        const char* path = archive_entry_pathname(e);
        if (!path) return std::nullopt;
        std::string_view name(path);
        // libarchive ends a name at a NUL byte and converts character sets;
        // only a name stored exactly so in the directory counts.
        if (!std::binary_search(names->begin(), names->end(), name) || !wanted(name)) return std::nullopt;
        // The directory's size: an entry that inflates past it is a lie (and
        // fails its size check at the end), so reading stops there, and an
        // honest entry is read into one buffer of its size without regrowth.
        uint64_t cap = limits.maxEntryBytes;
        if (archive_entry_size_is_set(e)) {
            if (archive_entry_size(e) < 0 || uint64_t(archive_entry_size(e)) > limits.maxEntryBytes) return std::nullopt;
            cap = uint64_t(archive_entry_size(e));
        }
        ZipEntry entry{std::string(name), {}};
        entry.bytes.reserve(cap);
        for (;;) {
            la_ssize_t n = archive_read_data(a.get(), chunk.data(), chunk.size());
            if (n == 0) break;
            if (n < 0 || entry.bytes.size() + size_t(n) > cap) return std::nullopt;
            entry.bytes.append(chunk.data(), size_t(n));
        }
        if (total + entry.bytes.size() > limits.maxTotalBytes) return std::nullopt;
        return entry;
    };
    for (;;) {
        struct archive_entry* e = nullptr;
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r == ARCHIVE_FATAL) return std::unexpected(ZipError::NotZip);
        if (r == ARCHIVE_FAILED || r == ARCHIVE_RETRY) continue;
        if (auto entry = take(e)) {
            total += entry->bytes.size();
            out.push_back(std::move(*entry));
        }
    }
    return out;
}

}  // namespace kvl::backup
