#pragma once
// The update feed from a folder of releases: one `<name>.json` per release,
// optionally naming its archive in the same folder, from which digest,
// signature and download address are filled in.

#include <boost/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace fakecloud {

struct Config;

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string sha256Hex(std::string_view bytes);

// "a" newer than "b": dot-separated whole numbers compared from the left; a
// part that is no number, and a missing one, counts as 0.
bool newerVersion(const std::string& a, const std::string& b);

// The feed answer {"latest": release or null} for `platform` (releases
// without a platform suit every platform). `baseURL` is the address archives
// are downloaded from when the configuration names none.
std::expected<boost::json::object, std::string> latestFeed(const Config& cfg, const std::string& platform,
                                                           const std::string& baseURL);

// The path of an archive in the releases folder, or empty when `name` is no
// plain file name there.
std::string archivePath(const Config& cfg, const std::string& name);

}  // namespace fakecloud
