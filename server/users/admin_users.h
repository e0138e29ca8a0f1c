#pragma once
// Administration of web users (list, create, change, delete), the own
// password, and profile photos (profilbilder/<id>.jpg in the data folder).

#include <filesystem>
#include <string_view>

#include "core/caller.h"
#include "http/frame.h"
#include "http/http.h"
#include "core/store.h"

namespace kvl {

namespace users {
class Area;
}

inline constexpr size_t kMaxPhotoBytes = 3145728;  // 3 MiB

std::filesystem::path photoDir(const std::filesystem::path& dataDir);
std::filesystem::path photoPath(const std::filesystem::path& dataDir, std::string_view userId);

// An uploaded photo is taken when it begins like a JPEG (FF D8) or a PNG
// ("PNG" after the first byte) and the photo route will serve it as an image
// (a JPEG's third byte FF, a PNG's whole eight-byte signature).
bool acceptedPhoto(std::string_view bytes);

// How a photo's Content-Type is chosen: from the ".jpg" name, or from its bytes.
enum class PhotoType { ByName, Sniffed };

// Serves a photo file with byte ranges and conditional requests. Answers
// false, without answering the request, when the file cannot be opened.
bool servePhotoFile(Request& req, Response& res, const std::filesystem::path& file, PhotoType type);

// Handlers of the administrators' user routes.
void handleListUsers(users::Area& area, Request& req, Response& res, const Caller& caller);
void handleCreateUser(users::Area& area, Request& req, Response& res, const Caller& caller);
void handleChangeUser(users::Area& area, Request& req, Response& res, const Caller& caller);
void handleDeleteUser(users::Area& area, Request& req, Response& res, const Caller& caller);

// Handlers of every signed-in caller.
void handleOwnPassword(users::Area& area, Request& req, Response& res, const Caller& caller);
void handleUploadPhoto(users::Area& area, Request& req, Response& res, const Caller& caller);
void handleDeletePhoto(users::Area& area, Request& req, Response& res, const Caller& caller);
void handleUserPhoto(users::Area& area, Request& req, Response& res, const Caller& caller);

}  // namespace kvl
