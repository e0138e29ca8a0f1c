#pragma once
// The files of the web folder, carried inside the program. The table is
// generated at build time (cmake/embed_web.cmake) from every file under
// web/ except hidden ones; it is fixed for the life of the process.

#include <span>
#include <string_view>

namespace kvl {

struct WebFile {
    std::string_view path;         // relative to web/, "/"-separated, e.g. "avatars/fox.png"
    std::string_view data;         // the file's bytes
    std::string_view contentType;  // from the extension; "" when unknown
};

// Every embedded file, sorted by path.
std::span<const WebFile> webFiles();

// The file with exactly this relative path ("app.js", "avatars/fox.png"), or
// nullptr. A path with a leading or trailing "/" never matches.
const WebFile* findWebFile(std::string_view rel);

// True when `rel` names a folder that holds embedded files ("avatars"); a
// name with a trailing "/" never does.
bool isWebFolder(std::string_view rel);

}  // namespace kvl
