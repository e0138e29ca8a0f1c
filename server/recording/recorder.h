#pragma once
// The recorder engine: turns planned recordings into MPEG-TS files, one
// transfer task per running recording, and keeps what was running across a
// restart. The only writer of "recording", "done", "partial" and "failed".

#include <chrono>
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

class Store;
class Tasks;
class Connections;

namespace recording {
class SeriesFollowUp;
}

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

// The recorder's rhythms. Tests shorten them; the server runs with these.
struct RecorderTiming {
    std::chrono::milliseconds tick{5000};          // scheduling pass
    std::chrono::milliseconds reconnect{3000};     // pause before a live stream is asked again
    std::chrono::milliseconds archiveRetry{10000}; // pause between archive attempts
    std::chrono::milliseconds sample{10000};       // rate sampler period
};

// What planning asks of the recorder.
class RecordingControl {
public:
    virtual ~RecordingControl() = default;
    // Signals a running recording to stop; false when it is not running.
    virtual bool stop(const std::string& id) = 0;
    // The same, and returns once its outcome (status, file, size) is stored,
    // at most after 5 s; false when it was not running.
    virtual bool stopAndWait(const std::string& id) = 0;
};

// What the status and update areas show of the running recordings.
class LiveRecordings {
public:
    virtual ~LiveRecordings() = default;
    virtual std::vector<LiveInfo> live() = 0;
};

// One per process. Owns the running recordings: each has a transfer task on
// the task runner and a rate sampler of its own.
//
// Locks: the recorder's mutex guards the running recordings, their counters
// and the shutting flag, and is held only for map and counter operations;
// it is never held while the store's lock is taken or a request runs.
// Every status change goes through the store's Do (which saves data.json).
class Recorder : public RecordingControl, public LiveRecordings {
public:
    // `connections` answers the provider's own counts before a start;
    // `followUps` plans the next episode after a series recording ended;
    // `tasks` runs the transfers (a stop of the runner stops them as a
    // server stop does) and times every pause.
    Recorder(Store& st, Connections& connections, recording::SeriesFollowUp& followUps, Tasks& tasks,
             RecorderTiming timing = {});
    // Stops what still runs as a server stop does (the recordings are marked
    // to resume) and waits for every transfer to end. Everything given to the
    // constructor must outlive it, and `loop` must have returned.
    ~Recorder() override;

    // The scheduling task: a repair pass, then a tick every 5 s until `stop`.
    void loop(std::stop_token stop);
    bool stop(const std::string& id) override;
    bool stopAndWait(const std::string& id) override;
    // Stops every running recording, marks it to resume after the restart, and
    // waits at most 5 s. No recording starts afterwards.
    void stopAll();
    std::vector<LiveInfo> live() override;
    // Sets Status and Error of the recording with that id (one Do).
    void setStatus(const std::string& id, RecordingStatus status, const std::string& text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// File name of the recording's .ts file.
std::string fileName(const Recording& r);

}  // namespace kvl
