#pragma once
// A source's video packets in decode order, as the keyframe scan read them. Kept so that a copy
// can find the packets that end it at any Out point without opening the source again: on a
// long file that read costs as much as the copy itself. 16 bytes a packet (2.9 MB for two
// hours at 25 fps).
#include <cstdint>
#include <optional>
#include <vector>

// One packet in seconds from the source's start; the decode time is the presentation time where
// the file gives none.
struct ScannedPacket {
    double pts = 0;
    double dts = 0;
    double dur = 0;
    bool key = false;
};

class VideoPackets {
public:
    // `tick`: seconds per stream tick; `startTime`: the source's start, taken off every time.
    VideoPackets(double tick, double startTime) : tick_(tick), start_(startTime) {}

    // Adds the next packet in decode order, in stream ticks. False (nothing added) when it does
    // not fit the compact form: a decode time far from its presentation, a negative or huge length.
    bool add(long long pts, std::optional<long long> dts, long long duration, bool key);
    size_t size() const { return v_.size(); }

    // The packets from the last keyframe shown at or before `from` (from the first packet when
    // there is none) to the last one decoded at or before `to`, in decode order, and the
    // index of the first of them in the whole list.
    struct Window {
        size_t first = 0;
        std::vector<ScannedPacket> packets;
    };
    Window window(double from, double to) const;
    // The index of the keyframe shown at `t` (within a millisecond), or nothing.
    std::optional<size_t> keyIndexAt(double t) const;

private:
    struct Packed {
        int64_t pts;
        int32_t behind;  // pts minus dts
        uint32_t dur : 31;
        uint32_t key : 1;
    };
    ScannedPacket unpack(const Packed& p) const;

    double tick_ = 0;
    double start_ = 0;
    std::vector<Packed> v_;
};
