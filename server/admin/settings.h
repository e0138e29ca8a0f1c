#pragma once
// Settings after setup (GET/PUT /api/settings), the folder picker on the
// server's own screen, and the status summary for every signed-in caller.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform.h"

namespace kvl {

class Router;

namespace admin {
class Area;
struct Options;
}

// Bytes per hour of recording, for the hours left on the disk.
inline constexpr double kBytesPerHourHD = 2.7e9;
inline constexpr double kBytesPerHourUHD = 9e9;
inline constexpr double kBytesPerHourSD = 1.125e9;

namespace settings {

// Seconds as minutes in the shortest exact decimal form with a decimal comma:
// 120 → "2", 90 → "1,5".
std::string minStr(int64_t seconds);

// Creates the folder (0755) when missing, then the figures of its volume
// (options.diskSpace); zeros when they cannot be had.
DiskFigures diskSpace(const admin::Options& options, const std::filesystem::path& folder);

// GET /api/settings, PUT /api/settings, POST /api/choose-folder, GET /api/status.
void registerRoutes(Router& router, admin::Area& area);

}  // namespace settings
}  // namespace kvl
