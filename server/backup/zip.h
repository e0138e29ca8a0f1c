#pragma once
// ZIP archives for the full backup, through libarchive: a writer that streams
// Deflate entries with data descriptors straight into a sink (nothing is held
// but a small buffer), and a reader that takes selected entries out of an
// archive in memory within size limits.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct archive;

namespace kvl::backup {

// Writes one archive in a single pass. Entries are regular files (0600)
// without modification time: the DOS date and time fields are zero. Every
// call answers false once the sink refused bytes or libarchive failed; the
// archive is then unusable and `close` must not be expected to succeed.
// Not thread-safe.
class ZipWriter {
public:
    // Answers false when the bytes could not be delivered (client gone).
    using Sink = std::function<bool(std::string_view)>;

    explicit ZipWriter(Sink sink, size_t bufferBytes = 256 * 1024);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Starts an entry; its bytes follow with `data`.
    bool begin(std::string_view name);
    bool data(std::string_view bytes);
    // An entry whose content is the rest of `fd` from its current offset.
    // A read error fails the archive.
    bool file(std::string_view name, int fd);
    // Ends the last entry, writes the central directory and delivers every
    // byte still buffered.
    bool close();

    bool ok() const { return ok_; }

private:
    static long onWrite(struct archive*, void* self, const void* buf, size_t n);
    bool deliver(std::string_view bytes);
    bool flush();
    bool finishEntry();

    Sink sink_;
    size_t bufferBytes_;
    std::string buf_;
    struct archive* a_ = nullptr;
    bool ok_ = true;
    bool inEntry_ = false;
    bool closed_ = false;
    // Headers and the central directory pass through `held_` so that their
    // date fields can be cleared: libarchive writes 1980-01-01 for "no time".
    enum class Part { Data, LocalHeader, Directory } part_ = Part::Data;
    std::string held_;
};

// Limits of ZipReader; an entry outside them is skipped.
struct ZipLimits {
    uint64_t maxEntryBytes = 0;   // declared or actual uncompressed size
    uint64_t maxTotalBytes = 0;   // all kept entries together
    size_t maxEntries = 0;        // records in the central directory
};

struct ZipEntry {
    std::string name;
    std::string bytes;
};

enum class ZipError {
    NotZip,  // no readable ZIP structure, or more records than allowed
};

// The regular-file entries of the archive in `bytes` whose names `wanted`
// accepts, in archive order (duplicates kept; the caller decides). Skipped
// without error: entries that are no regular files (folders, symbolic
// links), whose name libarchive reports other than the directory stores it
// (cut at a NUL byte, converted), that exceed a limit, or whose data cannot
// be read (unknown method, encryption, a bad checksum). More directory
// records than `maxEntries` make the archive no archive.
std::expected<std::vector<ZipEntry>, ZipError> readZip(std::string_view bytes, const ZipLimits& limits,
                                                       const std::function<bool(std::string_view)>& wanted);

// The names of the central directory's records (walked from the end record,
// at most `stopAfter` of them), sorted, as views into `bytes`; an error when
// there is no sound directory. Exposed for tests.
std::expected<std::vector<std::string_view>, ZipError> directoryNames(std::string_view bytes, size_t stopAfter);

}  // namespace kvl::backup
