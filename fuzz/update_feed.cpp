// The update feed as the updater reads it: the feed answer (decodeUpdateFeed,
// as a 200 within the size cap), the version comparison that decides whether
// the release is newer, and the check of a downloaded archive against the
// feed's digest and signature. No release whose signature does not verify
// with the release key is ever genuine.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "maintenance/cloud.h"
#include "maintenance/update.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// A real Ed25519 key whose private half was thrown away when it was made: no
// input can carry a valid signature by it.
constexpr std::string_view kReleaseKey = "QKJoTqGSKh67gtyYC04DNrgCqWanctAoWY2HZ+ophz8=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvl::HttpResult res;
    res.status = 200;
    res.body.assign(reinterpret_cast<const char*>(data), std::min<size_t>(size, kvl::kUpdateFeedMaxBytes));
    res.bodyBytes = res.body.size();
    auto feed = kvl::decodeUpdateFeed(res);
    if (!feed || !*feed) return 0;
    const auto& r = **feed;

    using kvl::maintenance::newerVersion;
    check(!newerVersion(r.version, r.version));
    check(!(newerVersion(r.version, "0.5") && newerVersion("0.5", r.version)));
    check(!(newerVersion(r.version, r.date) && newerVersion(r.date, r.version)));

    // The archive: the notes' bytes.
    const int fd = ::memfd_create("release.zip", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < r.notes.size();) {
        ssize_t n = ::write(fd, r.notes.data() + done, r.notes.size() - done);
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    check(!kvl::maintenance::genuineArchive("/proc/self/fd/" + std::to_string(fd), r.sha256, r.signature, kReleaseKey));
    ::close(fd);
    return 0;
}
