// A .kvlbackup upload as the restore routes read it: the request body through
// readKvlBackup (ZIP reader with its limits, entry names, the state inside),
// and the central directory walk on its own.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "backup/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    kvl::Request req = kvl::makeRequest("POST", "/api/backup/import", bytes);
    req.headers.set("Content-Length", std::to_string(size));

    auto b = kvl::backup::readKvlBackup(req);
    if (b) {
        if (!b->data.Settings.SetupDone) std::abort();
        for (const auto& [name, content] : b->entries) {
            if (!kvl::backup::acceptedEntryName(name)) std::abort();
            if (content.size() > kvl::backup::kMaxEntryBytes) std::abort();
        }
    } else if (b.error() != kvl::backup::kNoArchive && b.error() != kvl::backup::kNotValid &&
               b.error() != kvl::backup::kNoAdmin) {
        std::abort();
    }

    auto names = kvl::backup::directoryNames(bytes, kvl::backup::kMaxArchiveRecords);
    if (names) {
        for (auto n : *names)
            if (n.data() < bytes.data() || n.data() + n.size() > bytes.data() + bytes.size()) std::abort();
    }
    return 0;
}
