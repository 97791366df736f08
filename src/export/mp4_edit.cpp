/*
 * Patches the movie header of an MP4 or MOV file in place, or reads its length. The public
 * functions open the file through Mp4File, find the moov box and walk down by box type to the
 * fields they need. The edits overwrite fields at their existing width or rename a box, so nothing
 * in the file moves. A failed read leaves the stream failed and later writes then do nothing, so
 * one check at the end covers them.
 */
#include "export/mp4_edit.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "fs/paths.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {

struct Mp4Box {
    uint64_t at = 0;    // offset of its header
    uint64_t body = 0;  // offset of its contents
    uint64_t end = 0;
    std::string type;
};

class Mp4File {
public:
    explicit Mp4File(const std::string& path, bool writable = true)
        : f(fsPath(path), writable ? std::ios::in | std::ios::out | std::ios::binary : std::ios::in | std::ios::binary) {
        if (f) {
            f.seekg(0, std::ios::end);
            size = static_cast<uint64_t>(f.tellg());
        }
    }
    bool ok() const { return static_cast<bool>(f); }

    // Reads a big-endian number of up to 8 bytes: 00 00 03 e8 gives 1000. The buffer starts as
    // zeros, so bytes that could not be read count as 0, and only the stream's state tells the
    // difference.
    uint64_t read(uint64_t at, int bytes) {
        unsigned char b[8] = {};
        f.seekg(static_cast<std::streamoff>(at));
        f.read(reinterpret_cast<char*>(b), bytes);
        uint64_t v = 0;
        for (int i = 0; i < bytes; i++) v = v << 8 | b[i];
        return v;
    }
    void write(uint64_t at, int bytes, uint64_t v) {
        unsigned char b[8];
        for (int i = bytes - 1; i >= 0; i--, v >>= 8) b[i] = static_cast<unsigned char>(v & 0xff);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(reinterpret_cast<const char*>(b), bytes);
    }
    // Lists the boxes lying side by side in [from, end). A size of 1 means the real one follows
    // the type in 64 bits, and 0 means the box runs to the end of the range. The first size that
    // does not fit ends the list; the boxes before it are kept.
    std::vector<Mp4Box> children(uint64_t from, uint64_t end) {
        std::vector<Mp4Box> out;
        while (from + 8 <= end) {
            Mp4Box b;
            b.at = from;
            uint64_t len = read(from, 4);
            char t[4];
            f.seekg(static_cast<std::streamoff>(from + 4));
            f.read(t, 4);
            b.type.assign(t, 4);
            b.body = from + 8;
            if (len == 1) {
                len = read(from + 8, 8);
                b.body += 8;
            } else if (len == 0) {
                len = end - from;
            }
            if (len < 8 || from + len > end) break;
            b.end = from + len;
            out.push_back(b);
            from = b.end;
        }
        return out;
    }
    std::optional<Mp4Box> child(const Mp4Box& in, std::string_view type) {
        for (auto& c : children(in.body, in.end))
            if (c.type == type) return c;
        return std::nullopt;
    }

    uint64_t size = 0;
    std::fstream f;
};

// Full boxes: version 1 stores times in 64 bits, version 0 in 32.
struct TimeField {
    uint64_t at;
    int bytes;
};

// The file's movie box (the last, as a demuxer reads it).
Result<Mp4Box> movieBox(Mp4File& m, const std::string& path) {
    std::optional<Mp4Box> moov;
    for (auto& b : m.children(0, m.size))
        if (b.type == "moov") moov = b;
    if (!moov) return failf("{} has no movie header", path);
    return *moov;
}

}  // namespace

Status trimVideoEdit(const std::string& path, double visible) {
    Mp4File m(path);
    if (!m.ok()) return failf("could not open {} to set where its picture ends", path);
    auto moov = movieBox(m, path);
    if (!moov) return fail(moov.error());
    auto mvhd = m.child(*moov, "mvhd");
    if (!mvhd) return failf("{} has no movie header", path);
    const bool mv1 = m.read(mvhd->body, 1) == 1;
    // After version and flags (4 bytes) come two times of 4 or 8 bytes, so the scale lies at 4 + 4
    // + 4 = 12 or 4 + 8 + 8 = 20, with the duration right behind it.
    const uint64_t movieScale = m.read(mvhd->body + (mv1 ? 20 : 12), 4);
    const TimeField movieDuration{mvhd->body + (mv1 ? 24 : 16), mv1 ? 8 : 4};
    if (movieScale == 0) return failf("{} has no movie time scale", path);

    uint64_t longest = 0;
    bool trimmed = false;
    for (auto& trak : m.children(moov->body, moov->end)) {
        if (trak.type != "trak") continue;
        auto tkhd = m.child(trak, "tkhd");
        if (!tkhd) continue;
        const bool tk1 = m.read(tkhd->body, 1) == 1;
        // A track id and a reserved field sit between the times and the duration here, hence 20 or
        // 28. This duration counts in movie ticks, as edit durations do.
        const TimeField trackDuration{tkhd->body + (tk1 ? 28 : 20), tk1 ? 8 : 4};
        uint64_t duration = m.read(trackDuration.at, trackDuration.bytes);

        auto mdia = m.child(trak, "mdia");
        auto hdlr = mdia ? m.child(*mdia, "hdlr") : std::nullopt;
        auto edts = m.child(trak, "edts");
        auto elst = edts ? m.child(*edts, "elst") : std::nullopt;
        const bool video = hdlr && m.read(hdlr->body + 8, 4) == 0x76696465;  // "vide"
        if (video && !trimmed && elst) {
            const bool el1 = m.read(elst->body, 1) == 1;
            const uint64_t count = m.read(elst->body + 4, 4);
            // An entry is a duration, a media time and a 4-byte rate: 12 or 20 bytes.
            const int field = el1 ? 8 : 4, entry = 2 * field + 4;
            uint64_t before = 0;  // the edits ahead of the last, in movie time
            std::optional<uint64_t> last;
            for (uint64_t i = 0; i < count; i++) {
                uint64_t at = elst->body + 8 + i * static_cast<uint64_t>(entry);
                if (at + static_cast<uint64_t>(entry) > elst->end) break;
                if (last) before += m.read(*last, field);
                last = at;
            }
            if (last) {
                // Rounded down: the demuxer shows every frame that starts before the edit's end,
                // so a tick too many shows the frame at Out.
                const auto d = static_cast<uint64_t>(std::floor(visible * static_cast<double>(movieScale) + 1e-6));
                // The 1e-6 absorbs floating-point error: 0.29 s at a scale of 100 computes as just
                // under 29 and must still give 29 ticks. The duration is an entry's first field,
                // so the media time stays. With a 500-tick edit ahead and d = 2000, the track
                // lasts 2500.
                m.write(*last, field, d);
                duration = before + d;
                m.write(trackDuration.at, trackDuration.bytes, duration);
                trimmed = true;
            }
        }
        // Tracks left alone count with their recorded length, so a longer audio track still sets
        // the movie's.
        longest = std::max(longest, duration);
    }
    if (!trimmed) return failf("{} has no edit list on its video track", path);
    m.write(movieDuration.at, movieDuration.bytes, longest);
    m.f.flush();
    if (!m.f) return failf("could not write {}", path);
    return ok();
}

Status dropChapterTrack(const std::string& path) {
    Mp4File m(path);
    if (!m.ok()) return failf("could not open {} to tidy its chapters", path);
    auto moov = movieBox(m, path);
    if (!moov) return fail(moov.error());
    // Same-size "free" boxes: every sample offset in the file stays valid.
    auto freeBox = [&](const Mp4Box& b) {
        // The type follows the 4-byte size field, which stays as it is; readers skip a free box
        // with all that it holds.
        m.f.seekp(static_cast<std::streamoff>(b.at + 4));
        m.f.write("free", 4);
    };
    for (auto& trak : m.children(moov->body, moov->end)) {
        if (trak.type != "trak") continue;
        auto mdia = m.child(trak, "mdia");
        auto hdlr = mdia ? m.child(*mdia, "hdlr") : std::nullopt;
        if (hdlr && m.read(hdlr->body + 8, 4) == 0x74657874) {  // "text": the chapter titles' track
            freeBox(trak);
            continue;
        }
        // The other tracks' reference to it ("chap") goes with it.
        if (auto tref = m.child(trak, "tref")) freeBox(*tref);
    }
    m.f.flush();
    if (!m.f) return failf("could not write {}", path);
    return ok();
}

std::optional<double> movieHeaderDuration(const std::string& path) {
    const std::string ext = toLower(pathExt(path));
    if (ext != ".mp4" && ext != ".mov" && ext != ".m4v") return std::nullopt;
    Mp4File m(path, false);
    if (!m.ok()) return std::nullopt;
    auto moov = movieBox(m, path);
    if (!moov) return std::nullopt;
    auto mvhd = m.child(*moov, "mvhd");
    if (!mvhd || m.child(*moov, "mvex")) return std::nullopt;
    const bool v1 = m.read(mvhd->body, 1) == 1;
    const uint64_t scale = m.read(mvhd->body + (v1 ? 20 : 12), 4);
    const uint64_t duration = m.read(mvhd->body + (v1 ? 24 : 16), v1 ? 8 : 4);
    // A short read shows here as a failed stream. Otherwise 5400 ticks at a scale of 600 give 9 s.
    if (!m.f || scale == 0 || duration == 0) return std::nullopt;
    return static_cast<double>(duration) / static_cast<double>(scale);
}
