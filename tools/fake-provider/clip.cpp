#include "clip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace fakeprovider {
namespace {

constexpr size_t kPacket = 188;
constexpr uint64_t kWrap = uint64_t{1} << 33;

uint64_t readTimestamp(const uint8_t* p) {
    return (uint64_t((p[0] >> 1) & 7) << 30) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] >> 1) << 15) |
           (uint64_t(p[3]) << 7) | uint64_t(p[4] >> 1);
}

void writeTimestamp(uint8_t* p, uint64_t v) {
    p[0] = uint8_t((p[0] & 0xF1) | ((v >> 29) & 0x0E));
    p[1] = uint8_t(v >> 22);
    p[2] = uint8_t((p[2] & 0x01) | ((v >> 14) & 0xFE));
    p[3] = uint8_t(v >> 7);
    p[4] = uint8_t((p[4] & 0x01) | ((v << 1) & 0xFE));
}

uint64_t readPcrBase(const uint8_t* p) {
    return (uint64_t(p[0]) << 25) | (uint64_t(p[1]) << 17) | (uint64_t(p[2]) << 9) | (uint64_t(p[3]) << 1) |
           uint64_t(p[4] >> 7);
}

void writePcrBase(uint8_t* p, uint64_t v) {
    p[0] = uint8_t(v >> 25);
    p[1] = uint8_t(v >> 17);
    p[2] = uint8_t(v >> 9);
    p[3] = uint8_t(v >> 1);
    p[4] = uint8_t((p[4] & 0x7F) | ((v & 1) << 7));
}

bool isPesWithHeader(uint8_t streamId) {
    switch (streamId) {
        case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
            return false;
        default:
            return true;
    }
}

}  // namespace

std::expected<std::shared_ptr<const Clip>, std::string> Clip::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open clip " + path + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    auto clip = std::make_shared<Clip>();
    clip->path_ = path;
    clip->data_ = std::move(ss).str();
    if (clip->data_.empty()) return std::unexpected("clip " + path + " is empty");

    const auto* d = reinterpret_cast<const uint8_t*>(clip->data_.data());
    const size_t n = clip->data_.size();
    clip->ts_ = n % kPacket == 0;
    for (size_t off = 0; clip->ts_ && off < n; off += kPacket) {
        if (d[off] != 0x47) clip->ts_ = false;
    }
    if (!clip->ts_) return std::shared_ptr<const Clip>(std::move(clip));

    // Per PID: earliest PTS, latest PTS and the last two DTS, to find where
    // the clip's presentation ends.
    struct Span {
        uint64_t minPts = UINT64_MAX, maxPts = 0, prevDts = 0, lastDts = 0;
        int count = 0;
    };
    std::map<uint16_t, Span> spans;
    for (size_t off = 0; off < n; off += kPacket) {
        const uint8_t* p = d + off;
        Packet pk;
        pk.pid = uint16_t(((p[1] & 0x1F) << 8) | p[2]);
        const bool pusi = p[1] & 0x40;
        const int afc = (p[3] >> 4) & 3;
        pk.payload = afc & 1;
        size_t payload = 4;
        if (afc & 2) {
            const size_t afLen = p[4];
            if (afLen >= 7 && (p[5] & 0x10)) pk.pcr = 6;
            payload = 5 + afLen;
        }
        if (pk.payload && pusi && payload + 14 <= kPacket && p[payload] == 0 && p[payload + 1] == 0 &&
            p[payload + 2] == 1 && isPesWithHeader(p[payload + 3])) {
            const int flags = p[payload + 7] >> 6;
            if (flags & 2) pk.pts = uint8_t(payload + 9);
            if (flags == 3 && payload + 19 <= kPacket) pk.dts = uint8_t(payload + 14);
        }
        if (pk.pts) {
            Span& s = spans[pk.pid];
            const uint64_t pts = readTimestamp(p + pk.pts);
            const uint64_t dts = pk.dts ? readTimestamp(p + pk.dts) : pts;
            s.minPts = std::min(s.minPts, pts);
            s.maxPts = std::max(s.maxPts, pts);
            s.prevDts = s.lastDts;
            s.lastDts = dts;
            ++s.count;
        }
        clip->packets_.push_back(pk);
    }
    uint64_t start = UINT64_MAX, end = 0;
    for (const auto& [pid, s] : spans) {
        // The last access unit lasts about as long as the one before it.
        const uint64_t last = s.count > 1 && s.lastDts > s.prevDts ? s.lastDts - s.prevDts : 0;
        start = std::min(start, s.minPts);
        end = std::max(end, s.maxPts + last);
    }
    clip->loopTicks_ = end > start ? end - start : 0;
    return std::shared_ptr<const Clip>(std::move(clip));
}

uint64_t Clip::bytesPerSecond() const {
    if (loopTicks_ == 0) return 0;
    return std::max<uint64_t>(1, data_.size() * 90000 / loopTicks_);
}

ClipStream::ClipStream(std::shared_ptr<const Clip> clip) : clip_(std::move(clip)), cc_(8192, -1) {}

void ClipStream::next(std::string& out, size_t want) {
    const std::string& data = clip_->data_;
    if (!clip_->ts_) {
        while (want > 0) {
            const size_t take = std::min(want, data.size() - pos_);
            out.append(data, pos_, take);
            want -= take;
            pos_ = (pos_ + take) % data.size();
        }
        return;
    }
    size_t produced = 0;
    while (produced < want) {
        const Clip::Packet& pk = clip_->packets_[pos_];
        const size_t at = out.size();
        out.append(data, pos_ * kPacket, kPacket);
        auto* p = reinterpret_cast<uint8_t*>(out.data() + at);
        int8_t& cc = cc_[pk.pid];
        if (pk.payload) {
            cc = cc < 0 ? int8_t(p[3] & 0x0F) : int8_t((cc + 1) & 0x0F);
            p[3] = uint8_t((p[3] & 0xF0) | cc);
        } else if (cc >= 0) {
            p[3] = uint8_t((p[3] & 0xF0) | cc);
        }
        if (loop_ > 0) {
            const uint64_t s = (loop_ * clip_->loopTicks_) % kWrap;
            if (pk.pcr) writePcrBase(p + pk.pcr, (readPcrBase(p + pk.pcr) + s) % kWrap);
            if (pk.pts) writeTimestamp(p + pk.pts, (readTimestamp(p + pk.pts) + s) % kWrap);
            if (pk.dts) writeTimestamp(p + pk.dts, (readTimestamp(p + pk.dts) + s) % kWrap);
        }
        produced += kPacket;
        if (++pos_ == clip_->packets_.size()) {
            pos_ = 0;
            ++loop_;
        }
    }
}

}  // namespace fakeprovider
