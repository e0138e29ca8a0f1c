#pragma once
// The full backup archive (.kvlbackup): a ZIP with data.json (the state in
// backup format), tls-cert.pem and tls-key.pem when present, and every
// profilbilder/*.jpg. Video files are never part of it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "backup/zip.h"
#include "core/caller.h"
#include "core/records.h"
#include "core/store.h"
#include "http/http.h"

namespace kvl::backup {

inline constexpr uint64_t kMaxUploadBytes = 209715200;  // 200 MiB read of an upload
inline constexpr uint64_t kMaxEntryBytes = 52428800;    // 50 MiB per entry
// Beyond the per-entry limit: what all kept entries of one upload may hold
// together, and how many records an archive may have, so that a crafted
// archive cannot inflate or list its way past the memory of the upload.
inline constexpr uint64_t kMaxKeptBytes = kMaxUploadBytes;
inline constexpr size_t kMaxArchiveRecords = 10000;

inline constexpr const char* kStateEntry = "data.json";
inline constexpr const char* kPhotoFolder = "profilbilder";

inline constexpr const char* kNoArchive = "Das ist keine .kvlbackup-Datei";
inline constexpr const char* kNotValid = "Das ist keine gültige Kavolin-Sicherung";
inline constexpr const char* kNoAdmin = "Die Sicherung enthält keinen Admin";

// Exactly data.json, tls-cert.pem, tls-key.pem, or "profilbilder/" and one
// file name ending in ".jpg" (no further folder, no "\", no NUL, not "..").
bool acceptedEntryName(std::string_view name);

// "Kavolin-2026-11-13.kvlbackup" for the local date of `t`.
std::string exportName(const Time& t);

// A checked upload: the decoded state and the accepted entries by name (the
// later of two entries with one name counts).
struct KvlBackup {
    Data data;
    std::map<std::string, std::string> entries;
};

// Checks archive bytes: a ZIP, with a decodable data.json of a finished
// setup that has an administrator. The error is the message for the user.
std::expected<KvlBackup, std::string> parseKvlBackup(std::string_view bytes);
// Reads the request body (up to 200 MiB; longer bodies are cut and then fail
// as no archive) and checks it. A read error answers its own text.
std::expected<KvlBackup, std::string> readKvlBackup(Request& req);

// Writes the archive of the data folder beside `st`'s state file: data.json
// encoded under the store's read lock, then streamed without it; the
// certificate files and pictures that can be read. False once the writer
// failed (the client went away).
bool writeKvlBackup(Store& st, ZipWriter& zip);

// Whether the backup has an administrator with this name (blanks around it
// trimmed, letter case ignored) and password.
bool backupAdminOK(const Data& backup, std::string_view name, std::string_view password, int iterations);
// The caller is a web user whose user key belongs to an administrator of the
// backup.
bool sameAdmin(const Data& backup, const Caller& caller);

// Names compared under case folding with the expansions a German name needs
// ("Straße" and "STRASSE" name one user).
bool sameNameFolded(std::string_view a, std::string_view b);

}  // namespace kvl::backup
