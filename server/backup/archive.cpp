#include "backup/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "backup/daily.h"
#include "core/fs.h"
#include "core/text.h"
#include "network/cert.h"
#include "users/passwords.h"

namespace kvl::backup {

namespace fs = std::filesystem;

bool acceptedEntryName(std::string_view name) {
    if (name == kStateEntry || name == kCertFile || name == kKeyFile) return true;
    constexpr std::string_view prefix = "profilbilder/";
    if (!name.starts_with(prefix)) return false;
    std::string_view file = name.substr(prefix.size());
    return file.size() > 4 && file.ends_with(".jpg") &&
           file.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string exportName(const Time& t) {
    auto p = t.parts();
    return fmt::format("Kavolin-{:04}-{:02}-{:02}.kvlbackup", p.year, p.month, p.day);
}

std::expected<KvlBackup, std::string> parseKvlBackup(std::string_view bytes) {
    ZipLimits limits{.maxEntryBytes = kMaxEntryBytes, .maxTotalBytes = kMaxKeptBytes,
                     .maxEntries = kMaxArchiveRecords};
    auto entries = readZip(bytes, limits, acceptedEntryName);
    if (!entries) return std::unexpected(kNoArchive);
    KvlBackup b;
    for (auto& e : *entries) b.entries[e.name] = std::move(e.bytes);
    auto state = b.entries.find(kStateEntry);
    if (state == b.entries.end() || !decode(state->second, b.data) || !b.data.Settings.SetupDone)
        return std::unexpected(kNotValid);
    if (std::none_of(b.data.Users.begin(), b.data.Users.end(), [](const User& u) { return u.Admin; }))
        return std::unexpected(kNoAdmin);
    return b;
}

std::expected<KvlBackup, std::string> readKvlBackup(Request& req) {
    std::string bytes;
    // Room for the announced size at once: growing by doubling would hold
    // two copies of a large upload for a moment.
    std::string announced = req.header("Content-Length");
    if (!announced.empty() && announced.size() <= 12 &&
        std::all_of(announced.begin(), announced.end(), [](char c) { return c >= '0' && c <= '9'; }))
        bytes.reserve(size_t(std::min<uint64_t>(std::stoull(announced), kMaxUploadBytes)));
    if (req.body) {
        std::string chunk(64 * 1024, '\0');
        while (bytes.size() < kMaxUploadBytes) {
            auto n = req.body->read(chunk.data(), std::min<size_t>(chunk.size(), kMaxUploadBytes - bytes.size()));
            if (!n) return std::unexpected(n.error());
            if (*n == 0) break;
            bytes.append(chunk.data(), *n);
        }
    }
    return parseKvlBackup(bytes);
}

namespace {

// A file of the data folder as one entry; skipped when it cannot be opened
// or is no regular file.
bool addFile(ZipWriter& zip, const std::string& name, const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return zip.ok();
    struct stat sb{};
    bool ok = true;
    if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) ok = zip.file(name, fd);
    ::close(fd);
    return ok;
}

// The state in backup format, encoded under the store's read lock into
// pieces of about a mebibyte: no buffer grows (and doubles) to the whole
// document, which for a large library is most of the export's memory.
std::vector<std::string> stateInPieces(Store& st) {
    constexpr size_t kPiece = 1 << 20;
    std::vector<std::string> pieces;
    st.Read([&](const Data& d) {
        JsonWriter w(JsonStyle::backup());
        w.streamTo(
            [&](std::string_view piece) {
                pieces.emplace_back(piece);
                return true;
            },
            kPiece);
        writeValue(w, d);
        w.flush();
    });
    return pieces;
}

}  // namespace

bool writeKvlBackup(Store& st, ZipWriter& zip) {
    const fs::path dataDir = st.dataDir();
    {
        // Streamed without the lock; each piece is freed once it is in.
        std::vector<std::string> json = stateInPieces(st);
        if (!zip.begin(kStateEntry)) return false;
        for (auto& piece : json) {
            if (!zip.data(piece)) return false;
            std::string().swap(piece);
        }
    }
    for (const char* name : {kCertFile, kKeyFile})
        if (!addFile(zip, name, dataDir / name)) return false;
    const fs::path photoDir = dataDir / kPhotoFolder;
    std::vector<std::string> photos;
    std::error_code ec;
    for (fs::directory_iterator it(photoDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(".jpg")) photos.push_back(std::move(name));
    }
    std::sort(photos.begin(), photos.end());
    for (const auto& name : photos)
        if (!addFile(zip, std::string(kPhotoFolder) + "/" + name, photoDir / name)) return false;
    return zip.close();
}

namespace {

// Lower case with the full folds that simple lower-casing misses.
std::string foldName(std::string_view s) {
    std::string lower = lowerText(trimSpace(s));
    std::string out;
    out.reserve(lower.size());
    for (size_t i = 0; i < lower.size();) {
        size_t len = 1;
        char32_t c = decodeRune(lower, i, len);
        if (c == 0xDF || c == 0x1E9E) {
            out += "ss";
        } else if (c == 0x17F) {
            out += 's';
        } else if (c == 0x3C2) {
            appendRune(out, 0x3C3);
        } else {
            out.append(lower, i, len);
        }
        i += len;
    }
    return out;
}

}  // namespace

bool sameNameFolded(std::string_view a, std::string_view b) { return foldName(a) == foldName(b); }

bool backupAdminOK(const Data& backup, std::string_view name, std::string_view password, int iterations) {
    std::string wanted = foldName(name);
    for (const auto& u : backup.Users)
        if (u.Admin && foldName(u.Name) == wanted && checkPassword(u, password, iterations)) return true;
    return false;
}

bool sameAdmin(const Data& backup, const Caller& caller) {
    if (!caller.user || caller.user->UserID.empty()) return false;
    return std::any_of(backup.Users.begin(), backup.Users.end(),
                       [&](const User& u) { return u.Admin && u.UserID == caller.user->UserID; });
}

}  // namespace kvl::backup
