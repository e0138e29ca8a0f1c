#pragma once
// The recorder engine: turns planned recordings into MPEG-TS files, one
// transfer task per running recording, and keeps what was running across a
// restart. The only writer of "recording", "done", "partial" and "failed".

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/records.h"
#include "core/time.h"

namespace kvl {

struct Server;
class Store;

// The view of one running recording given to the status and update areas.
struct LiveInfo {
    std::string ID;
    int64_t Bytes = 0;
    std::vector<double> Rate;  // Mbit/s samples, oldest first
    int64_t Gaps = 0;
    Time Started;
};

template <> struct Fields<LiveInfo> {
    static constexpr auto list = std::make_tuple(
        field("id", &LiveInfo::ID), field("bytes", &LiveInfo::Bytes), field("rate", &LiveInfo::Rate),
        field("gaps", &LiveInfo::Gaps), field("started", &LiveInfo::Started));
};

class Recorder {
public:
    Recorder(Store& st, Server& srv);
    ~Recorder();

    // The scheduling task: a repair pass, then a tick every 5 s until `stop`.
    void loop(std::stop_token stop);
    // Signals a running recording to stop; false when it is not running.
    bool stop(const std::string& id);
    // Stops every running recording, marks it to resume after the restart, and
    // waits at most 5 s.
    void stopAll();
    std::vector<LiveInfo> live();
    void setStatus(const std::string& id, const std::string& status, const std::string& text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// File name of the recording's .ts file.
std::string fileName(const Recording& r);

}  // namespace kvl
