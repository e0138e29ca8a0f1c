/*
 * Looks up embedded files by binary search over the path-sorted table from webFiles(). findWebFile
 * needs an exact match; isWebFolder asks whether any path starts with the name plus "/".
 */
#include "webfiles.h"

#include <algorithm>
#include <string>

namespace kvl {

const WebFile* findWebFile(std::string_view rel) {
    auto files = webFiles();
    auto it = std::lower_bound(files.begin(), files.end(), rel, [](const WebFile& f, std::string_view p) { return f.path < p; });
    if (it == files.end() || it->path != rel) return nullptr;
    return &*it;
}

bool isWebFolder(std::string_view rel) {
    if (rel.empty() || rel.front() == '/' || rel.back() == '/') return false;
    // The first path after "rel/" in sort order tells whether any starts so.
    std::string prefix = std::string(rel) + "/";
    auto files = webFiles();
    auto it = std::lower_bound(files.begin(), files.end(), std::string_view(prefix),
                               [](const WebFile& f, std::string_view p) { return f.path < p; });
    // For example, "avatars/" sorts just before "avatars/fox.png", so the search lands on that
    // file when the folder exists.
    return it != files.end() && it->path.starts_with(prefix);
}

}  // namespace kvl
