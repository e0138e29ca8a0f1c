// Photo uploads and content sniffing: the upload check, and a stored photo
// served the way GET /api/users/{id}/photo serves it (type judged from its
// bytes). A photo the upload took is never served as a page or script.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/static_files.h"
#include "users/admin_users.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string type = kvl::sniffContentType(bytes);
    check(!type.empty());
    check(kvl::sniffContentType(bytes.substr(0, 512)) == type);

    if (!kvl::acceptedPhoto(bytes)) return 0;
    check(!type.starts_with("text/html") && !type.starts_with("text/xml"));

    const int fd = ::memfd_create("photo.jpg", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    kvl::Request req = kvl::makeRequest("GET", "/api/users/u1/photo");
    kvl::MemoryResponse res;
    check(kvl::servePhotoFile(req, res, "/proc/self/fd/" + std::to_string(fd), kvl::PhotoType::Sniffed));
    check(res.status() == 200 && res.body == bytes && res.headers().get("Content-Type") == type);
    ::close(fd);
    return 0;
}
