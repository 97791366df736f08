/*
 * Rewrites the edit list of a joined MP4 or MOV so that each piece shows its own frames. The whole
 * moov box is read into memory, the new list is spliced in there, and the sizes of the boxes
 * around it and the durations are updated. The chunk offsets are shifted last, because the shift
 * equals the moov's final size. Media bytes are copied unchanged. The result goes to a scratch
 * file, which then replaces the original.
 */
#include "export/mp4_join_edit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>

#include "fs/paths.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;

namespace {

using JoinBytes = std::vector<unsigned char>;

// Reads n big-endian bytes from the moov buffer; at() throws when an index lies past its end.
uint64_t joinGet(const JoinBytes& b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | b.at(at + static_cast<size_t>(i));
    return v;
}

void joinPut(JoinBytes& b, size_t at, int n, uint64_t v) {
    for (int i = n - 1; i >= 0; i--, v >>= 8) b.at(at + static_cast<size_t>(i)) = static_cast<unsigned char>(v & 0xff);
}

struct JoinBox {
    size_t at = 0, body = 0, end = 0;
    std::string type;
};

// Lists the boxes side by side in [from, end), stopping at the first whose size is smaller than
// its own header or runs past the end. The positions hold only while the bytes before them keep
// their length, so boxes behind a splice must be looked up again.
std::vector<JoinBox> joinChildren(const JoinBytes& b, size_t from, size_t end) {
    std::vector<JoinBox> out;
    while (from + 8 <= end) {
        JoinBox x;
        x.at = from;
        uint64_t len = joinGet(b, from, 4);
        x.type.assign(reinterpret_cast<const char*>(b.data() + from + 4), 4);
        x.body = from + 8;
        if (len == 1) {
            if (from + 16 > end) break;
            len = joinGet(b, from + 8, 8);
            x.body += 8;
        } else if (len == 0) {
            len = end - from;
        }
        if (len < x.body - from || from + len > end) break;
        x.end = from + static_cast<size_t>(len);
        out.push_back(x);
        from = x.end;
    }
    return out;
}

std::optional<JoinBox> joinChild(const JoinBytes& b, const JoinBox& in, std::string_view type) {
    for (auto& c : joinChildren(b, in.body, in.end))
        if (c.type == type) return c;
    return std::nullopt;
}

// Grows (or shrinks) a box's recorded size by `delta`.
void joinResize(JoinBytes& b, const JoinBox& x, int64_t delta) {
    // A 16-byte header means the real size is in the 64-bit field after the type. A negative delta
    // works through unsigned wrap-around.
    if (x.body - x.at == 16) joinPut(b, x.at + 8, 8, joinGet(b, x.at + 8, 8) + static_cast<uint64_t>(delta));
    else joinPut(b, x.at, 4, joinGet(b, x.at, 4) + static_cast<uint64_t>(delta));
}

// Composition times of a track's samples, in its own ticks, from its stts and ctts.
std::vector<int64_t> joinSampleTimes(const JoinBytes& b, const JoinBox& stbl) {
    // The stts runs give decode times by adding up deltas, and the ctts runs shift them to display
    // times. Three samples of 512 ticks with offsets 512, 1024 and 0 go from 0, 512, 1024 to 512,
    // 1536, 1024.
    std::vector<int64_t> t;
    auto stts = joinChild(b, stbl, "stts");
    if (!stts) return t;
    int64_t dts = 0;
    const uint64_t n = joinGet(b, stts->body + 4, 4);
    for (uint64_t i = 0; i < n && stts->body + 16 + i * 8 <= stts->end; i++) {
        const uint64_t count = joinGet(b, stts->body + 8 + i * 8, 4), delta = joinGet(b, stts->body + 12 + i * 8, 4);
        // The cap of 2^26 samples bounds the memory that a huge count in the file could ask for.
        for (uint64_t k = 0; k < count && t.size() < (1u << 26); k++, dts += static_cast<int64_t>(delta)) t.push_back(dts);
    }
    if (auto ctts = joinChild(b, stbl, "ctts")) {
        const uint64_t m = joinGet(b, ctts->body + 4, 4);
        size_t s = 0;
        for (uint64_t i = 0; i < m && ctts->body + 16 + i * 8 <= ctts->end; i++) {
            const uint64_t count = joinGet(b, ctts->body + 8 + i * 8, 4);
            // Read as signed, so an offset can also move a frame earlier.
            const auto offset = static_cast<int32_t>(joinGet(b, ctts->body + 12 + i * 8, 4));
            for (uint64_t k = 0; k < count && s < t.size(); k++) t[s++] += offset;
        }
    }
    // With B-frames the times are not ascending in decode order, and the binary search in
    // setJoinEdits needs them so.
    std::sort(t.begin(), t.end());
    return t;
}

// These offsets count from the start of the file, those of JoinBox from the start of the moov. ok
// stays false when the walk meets a broken size or a second moov.
struct JoinTopLevel {
    uint64_t mdat = 0, moov = 0, moovEnd = 0, size = 0;
    bool ok = false;
};

// Where the first mdat and the moov lie: ffmpeg without fast start writes the moov last.
JoinTopLevel joinLayout(std::ifstream& f) {
    JoinTopLevel l;
    f.seekg(0, std::ios::end);
    l.size = static_cast<uint64_t>(f.tellg());
    bool mdat = false, moov = false;
    for (uint64_t at = 0; at + 8 <= l.size;) {
        unsigned char h[16] = {};
        f.seekg(static_cast<std::streamoff>(at));
        f.read(reinterpret_cast<char*>(h), 16);
        uint64_t len = 0;
        for (int i = 0; i < 4; i++) len = len << 8 | h[i];
        if (len == 1)
            for (int i = 8; i < 16; i++) len = (i == 8 ? 0 : len << 8) | h[i];
        else if (len == 0)
            len = l.size - at;
        if (len < 8 || at + len > l.size) return l;
        const std::string_view type(reinterpret_cast<const char*>(h + 4), 4);
        if (type == "mdat" && !mdat) {
            mdat = true;
            l.mdat = at;
        } else if (type == "moov") {
            if (moov) return l;
            moov = true;
            l.moov = at;
            l.moovEnd = at + len;
        }
        at += len;
    }
    // The moov must be the last box: the rewrite copies only what lies before it, so bytes behind
    // it would be lost.
    l.ok = mdat && moov && l.moov > l.mdat && l.moovEnd == l.size;
    return l;
}

// Adds `delta` to every chunk offset of the movie; false (nothing changed) when one would no
// longer fit its 32-bit field.
bool joinShiftChunks(JoinBytes& b, const JoinBox& moov, uint64_t delta) {
    // Fields are collected and checked first and written only when all fit, since a half-shifted
    // table would point at wrong data. A 32-bit offset of 4294967000 moved by 500 passes
    // 4294967295 and refuses the whole shift.
    std::vector<std::pair<size_t, int>> fields;
    for (auto& trak : joinChildren(b, moov.body, moov.end)) {
        if (trak.type != "trak") continue;
        auto mdia = joinChild(b, trak, "mdia");
        auto minf = mdia ? joinChild(b, *mdia, "minf") : std::nullopt;
        auto stbl = minf ? joinChild(b, *minf, "stbl") : std::nullopt;
        if (!stbl) continue;
        for (auto& c : joinChildren(b, stbl->body, stbl->end)) {
            if (c.type != "stco" && c.type != "co64") continue;
            const int w = c.type == "stco" ? 4 : 8;
            const uint64_t n = joinGet(b, c.body + 4, 4);
            for (uint64_t i = 0; i < n && c.body + 8 + (i + 1) * static_cast<uint64_t>(w) <= c.end; i++) {
                const size_t at = c.body + 8 + i * static_cast<size_t>(w);
                if (w == 4 && joinGet(b, at, 4) + delta > std::numeric_limits<uint32_t>::max()) return false;
                fields.push_back({at, w});
            }
        }
    }
    for (auto [at, w] : fields) joinPut(b, at, w, joinGet(b, at, w) + delta);
    return true;
}

// Copies [from, to) in pieces of up to 1 MiB. A short read fails the stream and so returns false;
// an empty range copies nothing.
bool joinCopyRange(std::ifstream& in, std::ofstream& out, uint64_t from, uint64_t to) {
    std::vector<char> buf(1 << 20);
    in.seekg(static_cast<std::streamoff>(from));
    while (from < to && in && out) {
        const auto n = static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), to - from));
        in.read(buf.data(), n);
        out.write(buf.data(), n);
        from += static_cast<uint64_t>(n);
    }
    return static_cast<bool>(in) && static_cast<bool>(out);
}

}  // namespace

Status setJoinEdits(const std::string& path, const std::vector<JoinEdit>& edits) {
    // Without edits the file stays as it is, the position of its header included.
    if (edits.empty()) return ok();
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in) return failf("could not open {} to set its seams", path);
    const JoinTopLevel layout = joinLayout(in);
    if (!layout.ok) return failf("{} is not laid out as expected (movie header after the media)", path);
    JoinBytes b(static_cast<size_t>(layout.moovEnd - layout.moov));
    in.seekg(static_cast<std::streamoff>(layout.moov));
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!in) return failf("could not read {}", path);

    const JoinBox moov = joinChildren(b, 0, b.size()).at(0);
    auto mvhd = joinChild(b, moov, "mvhd");
    if (!mvhd) return failf("{} has no movie header", path);
    const bool mv1 = joinGet(b, mvhd->body, 1) == 1;
    const uint64_t movieScale = joinGet(b, mvhd->body + (mv1 ? 20 : 12), 4);
    if (movieScale == 0) return failf("{} has no movie time scale", path);

    // The first video track, its edit list and its sample times.
    std::optional<JoinBox> trak, edts, elst;
    for (auto& t : joinChildren(b, moov.body, moov.end)) {
        if (t.type != "trak") continue;
        auto mdia = joinChild(b, t, "mdia");
        auto hdlr = mdia ? joinChild(b, *mdia, "hdlr") : std::nullopt;
        if (!hdlr || joinGet(b, hdlr->body + 8, 4) != 0x76696465) continue;  // "vide"
        trak = t;
        edts = joinChild(b, t, "edts");
        elst = edts ? joinChild(b, *edts, "elst") : std::nullopt;
        break;
    }
    if (!trak || !elst) return failf("{} has no edit list on its video track", path);
    auto mdia = joinChild(b, *trak, "mdia");
    auto mdhd = joinChild(b, *mdia, "mdhd");
    auto minf = joinChild(b, *mdia, "minf");
    auto stbl = minf ? joinChild(b, *minf, "stbl") : std::nullopt;
    if (!mdhd || !stbl) return failf("{} has no sample table on its video track", path);
    // Media times count in this track's scale, while edit durations count in the movie's.
    const uint64_t trackScale = joinGet(b, mdhd->body + (joinGet(b, mdhd->body, 1) == 1 ? 20 : 12), 4);
    const std::vector<int64_t> times = joinSampleTimes(b, *stbl);
    if (trackScale == 0 || times.empty()) return failf("{} has no video samples", path);

    // The entries ffmpeg wrote: an empty edit (a late start) stays ahead of the pieces.
    const bool el1 = joinGet(b, elst->body, 1) == 1;
    const int field = el1 ? 8 : 4, entrySize = 2 * field + 4;
    const uint64_t count = joinGet(b, elst->body + 4, 4);
    std::vector<std::pair<uint64_t, int64_t>> entries;  // duration (movie ticks), media time (track ticks)
    // Media time of the first entry that shows media, from which the pieces' starts are counted.
    // That entry and those after it are not kept, as the new ones replace them.
    std::optional<int64_t> base;
    for (uint64_t i = 0; i < count; i++) {
        const size_t at = elst->body + 8 + i * static_cast<size_t>(entrySize);
        if (at + static_cast<size_t>(entrySize) > elst->end) break;
        const uint64_t d = joinGet(b, at, field);
        // The 32-bit form must be sign-extended, or the -1 of an empty edit would read as
        // 4294967295 and pass for a start.
        const int64_t mt = el1 ? static_cast<int64_t>(joinGet(b, at + 8, 8)) : static_cast<int32_t>(joinGet(b, at + 4, 4));
        if (mt < 0) {
            entries.push_back({d, mt});
            continue;
        }
        base = mt;
        break;
    }
    if (!base) return failf("{} shows no media on its video track", path);

    uint64_t shown = 0;
    for (auto& [d, mt] : entries) shown += d;
    // Two milliseconds, but at least one tick: 25.6 ticks at a scale of 12800.
    const double tolerance = std::max(1.0, static_cast<double>(trackScale) * 0.002);
    for (auto& e : edits) {
        // With base 1024, start 2 s and scale 12800, want is 26624. The search finds the first
        // sample from there on, the one before it wins if nearer, and the sample's exact time goes
        // into the entry.
        const double want = static_cast<double>(*base) + e.start * static_cast<double>(trackScale);
        auto it = std::lower_bound(times.begin(), times.end(), static_cast<int64_t>(std::floor(want)));
        int64_t best = it == times.end() ? times.back() : *it;
        if (it != times.begin() && std::fabs(static_cast<double>(*std::prev(it)) - want) < std::fabs(static_cast<double>(best) - want))
            best = *std::prev(it);
        if (std::fabs(static_cast<double>(best) - want) > tolerance)
            return failf("{}: no frame where a joined clip starts ({:.3f} s)", path, e.start);
        // Rounded down: the demuxer shows every frame that starts before an edit's end.
        const auto d = static_cast<uint64_t>(std::floor(e.visible * static_cast<double>(movieScale) + 1e-6));
        entries.push_back({d, best});
        shown += d;
    }

    // The new edit list, in 64-bit fields when a value needs them.
    bool wide = false;
    // Media times are signed, so their 32-bit form ends at 0x7fffffff; durations can use all 32
    // bits.
    for (auto& [d, mt] : entries) wide = wide || d > 0xffffffffu || mt > 0x7fffffff;
    const int w = wide ? 8 : 4;
    // 8 bytes of header, 8 of version, flags and count, then 12 or 20 per entry: three narrow
    // entries take 16 + 36 = 52.
    JoinBytes list(8 + 8 + entries.size() * static_cast<size_t>(2 * w + 4));
    joinPut(list, 0, 4, list.size());
    std::copy_n("elst", 4, list.begin() + 4);
    joinPut(list, 8, 1, wide ? 1 : 0);
    joinPut(list, 12, 4, entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        const size_t at = 16 + i * static_cast<size_t>(2 * w + 4);
        joinPut(list, at, w, entries[i].first);
        // An empty edit's -1 is cut to the field's width, which leaves all bits set and reads back
        // as -1.
        joinPut(list, at + static_cast<size_t>(w), w, static_cast<uint64_t>(entries[i].second));
        joinPut(list, at + 2 * static_cast<size_t>(w), 4, 0x10000);  // rate 1.0
    }
    const auto delta = static_cast<int64_t>(list.size()) - static_cast<int64_t>(elst->end - elst->at);
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(elst->at), b.begin() + static_cast<std::ptrdiff_t>(elst->end));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(elst->at), list.begin(), list.end());
    // These three boxes start ahead of the spliced list, so their offsets still hold and only
    // their sizes change. A 28-byte list replaced by one of 52 adds 24 to each.
    for (const JoinBox& x : {moov, *trak, *edts}) joinResize(b, x, delta);

    // The video track lasts as long as its edits; the movie as long as its longest track.
    const JoinBox grown = joinChildren(b, 0, b.size()).at(0);
    uint64_t longest = 0;
    for (auto& t : joinChildren(b, grown.body, grown.end)) {
        if (t.type != "trak") continue;
        auto tkhd = joinChild(b, t, "tkhd");
        if (!tkhd) continue;
        const bool tk1 = joinGet(b, tkhd->body, 1) == 1;
        const size_t at = tkhd->body + (tk1 ? 28 : 20);
        if (t.at == trak->at) joinPut(b, at, tk1 ? 8 : 4, shown);
        longest = std::max(longest, joinGet(b, at, tk1 ? 8 : 4));
    }
    joinPut(b, mvhd->body + (mv1 ? 24 : 16), mv1 ? 8 : 4, longest);

    // Fast start: the movie header ahead of the media, every chunk offset moved past it. Where
    // an offset would overflow, the header stays at the end.
    const std::string scratch = path + ".seams";
    // The moov goes in before the first mdat, so the media moves by the moov's size: with a moov
    // of 520 bytes, a chunk at 40 is then at 560.
    const bool front = joinShiftChunks(b, grown, b.size());
    {
        std::ofstream out(fsPath(scratch), std::ios::binary | std::ios::trunc);
        bool good = front ? joinCopyRange(in, out, 0, layout.mdat) : joinCopyRange(in, out, 0, layout.moov);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        if (front && good) good = joinCopyRange(in, out, layout.mdat, layout.moov);
        // Closing before the check brings out errors in writing the last buffered bytes.
        out.close();
        if (!good || !out) {
            std::error_code ec;
            fs::remove(fsPath(scratch), ec);
            return failf("could not write {}", scratch);
        }
    }
    // Windows refuses to replace a file that is still open this way.
    in.close();
    std::error_code ec;
    fs::rename(fsPath(scratch), fsPath(path), ec);
    if (ec) return fail(systemError("rename", scratch, ec));
    return ok();
}
