#pragma once
// Configuration of the fake provider: read from the JSON file at start and
// changed at run time through the control endpoint. A Config is immutable
// once built; a change builds a new one from the merged JSON.

#include <boost/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clip.h"
#include "config_json.h"

namespace fakeprovider {

namespace json = boost::json;

// How one stream request behaves. "first" counts refer to the requests for
// the same kind and channel since start or the last reset; 0 = every request.
struct Knobs {
    int64_t rate = 0;           // bytes per second; 0 = as fast as possible, -1 = the clip's own pace
    int errorStatus = 0;        // answer this status without a body
    int errorFirst = 0;
    uint64_t dropAfter = 0;     // close after this many body bytes; 0 = never
    int dropFirst = 0;
    bool stall = false;         // after the head (and stallAfter bytes) send nothing more
    uint64_t stallAfter = 0;
    int stallFirst = 0;
    uint64_t totalBytes = 0;    // close after this many bytes on every request; 0 = no limit
};

struct Programme {
    int64_t start = 0;  // Unix seconds
    int64_t end = 0;
    std::string title;
    std::string description;
    std::string lang = "de";
    bool plain = false;  // send title and description as they are, not Base64
};

struct Channel {
    json::object json;  // the member set sent in get_live_streams
    std::string id;     // stream_id as text
    std::string name;
    std::string category;
    std::string epgId;
    bool archive = false;
    int archiveDays = 0;
};

struct Config {
    json::object raw;    // the configuration as given (merged)
    int64_t appliedAt = 0;  // Unix seconds when this configuration was applied

    std::string bind = "127.0.0.1";
    int port = 0;
    std::string logFile;

    std::string username = "demo";
    std::string password = "demo";
    int utcOffsetMinutes = 0;  // the provider's wall clock, east of UTC
    json::object userInfo;     // members that replace the default ones
    json::object serverInfo;
    bool activeConsFromStreams = false;

    json::array categories;
    std::vector<Channel> channels;
    std::map<std::string, size_t> channelIndex;  // id → index in channels

    int syntheticCount = 0;
    int64_t syntheticFirstId = 100000;
    int syntheticCategories = 10;
    int64_t syntheticFirstCategory = 1000;
    int syntheticArchiveDays = 0;
    std::string syntheticPrefix = "Sender";

    std::map<std::string, std::vector<Programme>> guide;  // by stream id
    bool generatedGuide = true;
    int slotMinutes = 30;
    int hoursBack = 48;
    int hoursAhead = 24;
    std::vector<std::string> titles;

    json::object streams;  // knob objects by key: "*", "live/*", "timeshift/*", "<id>", "live/<id>", ...

    int apiDelayMs = 0;
    bool apiDrop = false;
    std::map<std::string, std::string> apiRaw;  // action ("" = account) → raw body

    std::shared_ptr<const Clip> clip;

    // Builds the configuration from merged JSON. `previous` supplies the
    // clip when its path did not change.
    static std::expected<std::shared_ptr<const Config>, std::string> build(json::object raw, const Config* previous);

    std::optional<Channel> channel(const std::string& id) const;
    // Knobs for a "live" or "timeshift" request of that channel.
    Knobs knobs(const std::string& kind, const std::string& id) const;

    // get_live_streams without category filter, serialised once per Config.
    const std::string& allChannelsJson() const;

private:
    mutable std::once_flag allOnce_;
    mutable std::string allJson_;
};

// Objects are merged member by member; any other value (null and arrays
// included) replaces the old one. A null at the top level or as an entry of
// "streams", "guide" or "api_raw" counts as absent.
using fakecommon::mergeInto;

// The clip path used when the configuration names none.
std::string defaultClipPath();

}  // namespace fakeprovider
