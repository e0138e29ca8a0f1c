#pragma once
// A ZIP made in memory with libarchive, for tests that need release or
// backup archives. Names ending in "/" are folders; files are executable.
// The test target links libarchive itself.

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <string>

namespace kvl::test {

inline std::string makeZip(const std::map<std::string, std::string>& files) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
            return la_ssize_t(n);
        },
        nullptr);
    for (const auto& [name, content] : files) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        const bool dir = name.ends_with("/");
        archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, 0755);
        archive_entry_set_size(e, dir ? 0 : la_int64_t(content.size()));
        archive_write_header(a, e);
        if (!dir) archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace kvl::test
