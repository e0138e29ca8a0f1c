#pragma once
// Answers of the player API, built from a Config. No I/O here.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "url_text.h"

namespace fakeprovider {

struct ApiContext {
    int64_t now = 0;          // Unix seconds
    int openStreams = 0;      // stream connections open right now
    std::string host;         // as the client addressed us
    int port = 0;
};

using fakecommon::parseQuery;
using fakecommon::percentDecode;

// Body of GET /player_api.php for the given (decoded) query.
std::string playerApi(const Config& cfg, const std::map<std::string, std::string>& query, const ApiContext& ctx);

// The request target with the password replaced by "***": the value of every
// "password" query parameter and the password segment of stream paths.
std::string maskPassword(std::string_view target);

std::string base64(std::string_view in);
// "YYYY-MM-DD HH:MM:SS" of a Unix time on the provider's wall clock.
std::string wallClock(int64_t unix, int offsetMinutes);

}  // namespace fakeprovider
