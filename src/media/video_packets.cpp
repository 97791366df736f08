#include "media/video_packets.hpp"

#include <cmath>
#include <limits>

bool VideoPackets::add(long long pts, std::optional<long long> dts, long long duration, bool key) {
    const long long behind = dts ? pts - *dts : 0;
    if (behind < std::numeric_limits<int32_t>::min() || behind > std::numeric_limits<int32_t>::max()) return false;
    if (duration < 0 || duration > 0x7fffffffLL) return false;
    v_.push_back({pts, static_cast<int32_t>(behind), static_cast<uint32_t>(duration), key ? 1u : 0u});
    return true;
}

ScannedPacket VideoPackets::unpack(const Packed& p) const {
    ScannedPacket s;
    s.pts = static_cast<double>(p.pts) * tick_ - start_;
    s.dts = static_cast<double>(p.pts - p.behind) * tick_ - start_;
    s.dur = static_cast<double>(p.dur) * tick_;
    s.key = p.key != 0;
    return s;
}

std::optional<size_t> VideoPackets::keyIndexAt(double t) const {
    for (size_t i = 0; i < v_.size(); i++)
        if (v_[i].key && std::fabs(unpack(v_[i]).pts - t) < 0.001) return i;
    return std::nullopt;
}

VideoPackets::Window VideoPackets::window(double from, double to) const {
    // The whole list is walked (a few milliseconds for hours of video): decode times the file
    // leaves out are presentation times here, so they need not rise in order.
    size_t first = 0, end = 0;
    for (size_t i = 0; i < v_.size(); i++) {
        const ScannedPacket p = unpack(v_[i]);
        if (p.key && p.pts <= from && p.dts <= to) first = i;
        if (p.dts <= to) end = i + 1;
    }
    Window w{first, {}};
    for (size_t i = first; i < end; i++) w.packets.push_back(unpack(v_[i]));
    return w;
}
