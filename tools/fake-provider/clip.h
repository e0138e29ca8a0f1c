#pragma once
// The MPEG-TS clip the fake provider loops as every live and archive stream.
//
// Looping a transport stream naively makes time stamps jump back and
// continuity counters skip at each seam, which players and our own TS index
// treat as damage. ClipStream therefore moves PTS, DTS and PCR of every loop
// forward by the clip's length and keeps the continuity counters running, so
// the stream stays one continuous programme. Time stamps wrap at 2^33 ticks of
// 90 kHz (about 26.5 hours), as in any long-running transport stream.
//
// A file that is not a transport stream (size not a multiple of 188 bytes or
// a packet without sync byte) is looped byte for byte.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace fakeprovider {

class Clip {
public:
    static std::expected<std::shared_ptr<const Clip>, std::string> load(const std::string& path);

    const std::string& path() const { return path_; }
    uint64_t size() const { return data_.size(); }
    bool isTransportStream() const { return ts_; }
    // Length of one loop in 90 kHz ticks (0 when unknown).
    uint64_t loopTicks() const { return loopTicks_; }
    // Bytes per second when the clip is played at its own pace; 0 when its
    // length is unknown.
    uint64_t bytesPerSecond() const;

private:
    friend class ClipStream;
    struct Packet {
        uint16_t pid = 0;
        bool payload = false;
        uint8_t pcr = 0;  // offsets of the fields inside the packet; 0 = none
        uint8_t pts = 0;
        uint8_t dts = 0;
    };

    std::string path_;
    std::string data_;
    bool ts_ = false;
    std::vector<Packet> packets_;
    uint64_t loopTicks_ = 0;
};

// An endless stream of the clip, starting at its beginning.
class ClipStream {
public:
    explicit ClipStream(std::shared_ptr<const Clip> clip);
    // Appends at least `want` bytes (whole packets for a transport stream).
    void next(std::string& out, size_t want);

private:
    std::shared_ptr<const Clip> clip_;
    size_t pos_ = 0;  // packet index, or byte offset for other files
    uint64_t loop_ = 0;
    std::vector<int8_t> cc_;  // last continuity counter per PID, -1 = none yet
};

}  // namespace fakeprovider
