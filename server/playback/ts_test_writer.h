#pragma once
// A small transport-stream writer for tests and benchmarks: program tables,
// video PES packets with PTS and an optional random-access flag, audio PES
// packets and garbage bytes, enough for the index to find everything it
// looks for.

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kvl::tstest {

inline constexpr int kPmtPid = 0x1000;
inline constexpr int kVideoPid = 0x100;
inline constexpr int kAudioPid = 0x101;
inline constexpr int64_t kPtsModulo = int64_t{1} << 33;

class TsWriter {
public:
    std::string data;

    size_t size() const { return data.size(); }

    // Returns the offset of the packet.
    size_t pat(int pmtPid = kPmtPid) {
        std::string s = {0x00, char(0xb0), 0x0d, 0x00, 0x01, char(0xc1), 0x00, 0x00, 0x00, 0x01,
                         char(0xe0 | (pmtPid >> 8)), char(pmtPid & 0xff), 0x11, 0x22, 0x33, 0x44};
        return section(0, s);
    }

    size_t pmt(int pmtPid = kPmtPid, int videoPid = kVideoPid, int audioPid = kAudioPid) {
        std::string s = {0x02, char(0xb0), 0x17, 0x00, 0x01, char(0xc1), 0x00, 0x00,
                         char(0xe0 | (videoPid >> 8)), char(videoPid & 0xff), char(0xf0), 0x00,
                         0x1b, char(0xe0 | (videoPid >> 8)), char(videoPid & 0xff), char(0xf0), 0x00,
                         0x0f, char(0xe0 | (audioPid >> 8)), char(audioPid & 0xff), char(0xf0), 0x00,
                         0x11, 0x22, 0x33, 0x44};
        return section(pmtPid, s);
    }

    // A video PES of `packets` packets; the first carries the PES header with
    // `pts` and, when `key`, an adaptation field with the random-access flag.
    // Returns the offset of its first packet.
    size_t video(int64_t pts, bool key, int packets = 3, int pid = kVideoPid) {
        return pes(pid, 0xe0, pts, key, packets);
    }

    size_t audio(int64_t pts, int pid = kAudioPid) { return pes(pid, 0xc0, pts, false, 1); }

    // A PES start on `pid` with the given stream id and no PTS flag.
    size_t pesWithoutPts(int pid = kVideoPid) {
        const size_t off = begin(pid, true, false);
        const char h[] = {0x00, 0x00, 0x01, char(0xe0), 0x00, 0x00, char(0x80), 0x00, 0x00};
        data.append(h, sizeof h);
        fill(off);
        return off;
    }

    // `n` bytes that are not the sync byte unless `allowSync`.
    void garbage(size_t n, std::mt19937_64& rng, bool allowSync = false) {
        for (size_t i = 0; i < n; ++i) {
            char c = static_cast<char>(rng() & 0xff);
            if (!allowSync && c == 0x47) c = 0x48;
            data.push_back(c);
        }
    }

    static void putPts(char* b, int64_t pts) {
        b[0] = static_cast<char>(0x21 | ((pts >> 29) & 0x0e));
        b[1] = static_cast<char>((pts >> 22) & 0xff);
        b[2] = static_cast<char>(((pts >> 14) & 0xfe) | 1);
        b[3] = static_cast<char>((pts >> 7) & 0xff);
        b[4] = static_cast<char>(((pts << 1) & 0xfe) | 1);
    }

private:
    std::map<int, int> cc_;

    size_t begin(int pid, bool unitStart, bool randomAccess) {
        const size_t off = data.size();
        data.push_back(0x47);
        data.push_back(static_cast<char>((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1f)));
        data.push_back(static_cast<char>(pid & 0xff));
        const int cc = cc_[pid]++ & 0x0f;
        if (randomAccess) {
            data.push_back(static_cast<char>(0x30 | cc));
            data.push_back(0x01);
            data.push_back(0x40);
        } else {
            data.push_back(static_cast<char>(0x10 | cc));
        }
        return off;
    }

    void fill(size_t off) { data.resize(off + 188, static_cast<char>(0xab)); }

    size_t section(int pid, const std::string& s) {
        const size_t off = begin(pid, true, false);
        data.push_back(0x00);
        data += s;
        data.resize(off + 188, static_cast<char>(0xff));
        return off;
    }

    size_t pes(int pid, int streamId, int64_t pts, bool key, int packets) {
        const size_t off = begin(pid, true, key);
        char h[14] = {0x00, 0x00, 0x01, static_cast<char>(streamId), 0x00, 0x00, char(0x80), char(0x80), 0x05};
        putPts(h + 9, pts % kPtsModulo);
        data.append(h, sizeof h);
        fill(off);
        for (int i = 1; i < packets; ++i) {
            const size_t o = begin(pid, false, false);
            fill(o);
        }
        return off;
    }
};

// A recording: tables every second, one video PES per frame, one audio PES
// per frame.
struct StreamOptions {
    double seconds = 20;
    double fps = 25;
    double keyEvery = 2;         // seconds between random-access frames; 0 = never
    double keysFrom = 0;         // no random-access flag before this time
    int64_t startPts = 90000;
    int framePackets = 3;
    double jumpAt = -1;          // time at which the PTS jumps ahead
    double jumpBy = 0;           // seconds
    bool tables = true;
};

struct Frame {
    size_t off;
    int64_t pts;  // already wrapped to 33 bits
    bool key;
};

struct Stream {
    std::string data;
    std::vector<Frame> frames;
    size_t patOff = 0, pmtOff = 0;
};

inline Stream makeStream(const StreamOptions& opt) {
    TsWriter w;
    Stream out;
    const int frames = static_cast<int>(std::lround(opt.seconds * opt.fps));
    const int keyInterval = opt.keyEvery > 0 ? static_cast<int>(std::lround(opt.keyEvery * opt.fps)) : 0;
    const int tableInterval = static_cast<int>(std::lround(opt.fps));
    for (int f = 0; f < frames; ++f) {
        const double t = f / opt.fps;
        if (opt.tables && f % tableInterval == 0) {
            const size_t pat = w.pat();
            const size_t pmt = w.pmt();
            if (f == 0) out.patOff = pat, out.pmtOff = pmt;
        }
        int64_t pts = opt.startPts + std::llround(f * 90000.0 / opt.fps);
        if (opt.jumpAt >= 0 && t >= opt.jumpAt) pts += std::llround(opt.jumpBy * 90000.0);
        pts %= kPtsModulo;
        const bool key = keyInterval > 0 && f % keyInterval == 0 && t >= opt.keysFrom;
        const size_t off = w.video(pts, key, opt.framePackets);
        out.frames.push_back({off, pts, key});
        w.audio(pts);
    }
    out.data = std::move(w.data);
    return out;
}

}  // namespace kvl::tstest
