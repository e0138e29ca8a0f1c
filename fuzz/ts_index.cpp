// The TS index over the bytes of a recording: the scan of the whole file, the
// quick duration estimate, and the cache's resumed scan, which must give the
// same index as a full scan of the grown file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "playback/ts_index.h"

namespace {

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool sameIndex(const std::expected<kvl::tsIndex, std::string>& a, const std::expected<kvl::tsIndex, std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return a.error() == b.error();
    return a->size == b->size && a->header == b->header && a->segs == b->segs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The last byte picks where the recording had grown to when the cache
    // first saw it; the rest is the file.
    if (size < 1) return 0;
    const size_t fileSize = size - 1;
    const size_t grownAt = fileSize * data[size - 1] / 255;

    const int fd = ::memfd_create("recording.ts", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    kvl::TsIndexCache cache;
    if (!writeAll(fd, data, grownAt)) std::abort();
    auto early = cache.build(path);
    if (early && (early->size != static_cast<int64_t>(grownAt) || early->segs.empty())) std::abort();

    if (!writeAll(fd, data + grownAt, fileSize - grownAt)) std::abort();
    auto resumed = cache.build(path);
    auto full = kvl::scanTSIndex(path);
    if (!sameIndex(resumed, full)) std::abort();
    if (full) {
        // Segments cover the file in order from its first byte.
        int64_t at = 0;
        for (const auto& s : full->segs) {
            if (s.off != at || s.end < s.off || s.end > full->size || s.dur < 0) std::abort();
            at = s.end;
        }
        if (!full->header.empty() && full->header.size() != 376) std::abort();
    }
    if (!sameIndex(cache.build(path), full)) std::abort();

    double d = kvl::tsDuration(fd, static_cast<int64_t>(fileSize));
    if (!(d >= 0)) std::abort();
    ::close(fd);
    return 0;
}
