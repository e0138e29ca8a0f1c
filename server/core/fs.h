#pragma once
// Files and folders: whole-file reads, files replaced atomically, and folders
// made with their parents. Every file the server replaces as a whole (state,
// setup draft, backups, the cut-back event log) goes through AtomicFile.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kvl {

// A file replaced as a whole: the bytes go to `<path>.tmp` (created with
// `mode`), and `commit` syncs it, renames it over `path` and syncs the folder.
// Until then, and on any failure, the previous file stays as it was; an
// uncommitted temporary file is removed.
class AtomicFile {
public:
    static std::expected<AtomicFile, std::string> create(const std::filesystem::path& path, unsigned mode = 0600);
    AtomicFile(AtomicFile&& o) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();

    std::expected<void, std::string> write(std::string_view bytes);
    std::expected<void, std::string> commit();

private:
    AtomicFile(std::filesystem::path path, std::filesystem::path tmp, int fd)
        : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
    void discard();

    std::filesystem::path path_, tmp_;
    int fd_ = -1;
    std::string error_;      // first write error
};

// Writes `bytes` to `path` atomically with an AtomicFile. On failure the
// previous file is left as it was and the error text names the failed step.
std::expected<void, std::string> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                                                 unsigned mode = 0600);

// Reads a whole file. A missing file is reported as `std::errc::no_such_file_or_directory`.
std::expected<std::string, std::error_code> readFile(const std::filesystem::path& path);

// Creates `dir` and its missing parents with `mode` (before the umask). A
// part of the path that exists but is no folder fails with ENOTDIR. The error
// text reads "mkdir <path>: <reason>".
std::expected<void, std::string> makeFolders(const std::filesystem::path& dir, unsigned mode = 0755);

// "<what> <path>: <strerror(err)>".
std::string sysError(std::string_view what, const std::filesystem::path& p, int err);

}  // namespace kvl
