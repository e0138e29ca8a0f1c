#pragma once
// Where recordings lie on disk: one folder per show below the record folder,
// "Filme" for single films, readable file names; the start-up sorting of
// finished recordings into their folders; and the poster lookup at TMDB.

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace kvl {

class Store;
class Tasks;

// The show a recording belongs to, and the episode title after it (or empty).
std::string showName(const Recording& r);
std::string showExtra(const Recording& r);

// Folder name below the record folder for `r`, given every stored recording.
std::string folderFor(const Recording& r, const std::vector<Recording>& all);

// Removes the folder of `file` when it is empty and lies strictly below
// `root` (compared by whole path components); failures are ignored.
void removeEmptyFolder(const std::string& file, const std::string& root);

// Moves finished recordings lying elsewhere below the record folder into
// their folders. Run once at start, before requests are served; holds the
// store's write access for the whole walk.
void sortIntoFolders(Store& st);

// The stored File of the recording, empty when the id is unknown.
std::string recordingPath(Store& st, const std::string& id);

// `path`, or when it is taken — another recording's File, or an existing file
// that is not this recording's own File — the first free "<name> (n).ts"
// beside it. A recording never appends to, overwrites or deletes a file that
// is not its own. Stats the file system; call with the state read under the
// store's lock.
std::string uniquePath(const std::string& path, const std::string& recordingId, const Data& d);

// Poster URL from TMDB's multi search, or empty (no key, no query, no answer,
// no poster). Never logs; the key does not leave this call except in the request.
std::string findCover(const std::string& key, const std::string& query, std::stop_token stop = {});

namespace recording {

// The poster lookup after a plan: one short task per recording.
class Covers {
public:
    Covers(Store& st, Tasks& tasks) : st_(st), tasks_(tasks) {}

    // Looks up a poster for the recording and stores it; silent on failure.
    void fill(const std::string& id, std::stop_token stop = {});
    // `fill` as a short task of its own, stopped and joined with the others.
    void start(const std::string& id);

private:
    Store& st_;
    Tasks& tasks_;
};

}  // namespace recording

// Build settings, each overridden by a non-empty environment variable
// (KVL_TMDB_API, KVL_TMDB_IMAGES, KVL_TMDB_KEY).
std::string tmdbApiBase();
std::string tmdbImageBase();
std::string tmdbDefaultKey();

}  // namespace kvl
