// CMX3600 EDL: one event per clip, source timecodes counted from each source's start
// timecode, record timecodes end to end from zero, all at the list's one frame rate.
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "timeline/cut.hpp"
#include "timeline/formats.hpp"
#include "timeline/rational.hpp"
#include "timeline/timecode.hpp"
#include "util/strings.hpp"

namespace {

// Event numbers are written with three digits, so 999 is the last that fits.
constexpr int kMaxEvents = 999;

// Up to 8 capitals and digits of the file's name: the tape name field has no room for more.
std::string reelName(const std::string& fileName) {
    // A name without a dot is used whole, since rfind then returns npos. "Take-01 b.mov" becomes
    // "TAKE01B"; a name with no ASCII letter or digit falls back to "AX".
    std::string stem = fileName.substr(0, fileName.rfind('.'));
    std::string reel;
    for (char c : stem) {
        if (reel.size() == 8) break;
        if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80)
            reel += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return reel.empty() ? "AX" : reel;
}

// Comment lines end at the line's end: a line break in a name would start a new line.
std::string oneLine(std::string s) {
    for (auto& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

}  // namespace

// Checks the whole cut before writing anything, so a failure never leaves half a list. Each clip
// becomes one event line followed by comment lines that readEdl() uses to find the media again.
Result<std::string> writeEdl(const Timeline& t) {
    if (t.clips.empty()) return failf("there are no clips to list");
    if (t.clips.size() > kMaxEvents)
        return failf("an EDL holds at most {} events; this cut has {} clips", kMaxEvents, t.clips.size());
    const TimelineSource& first = t.sources[t.clips.front().source];
    for (size_t i = 1; i < t.clips.size(); i++) {
        const TimelineSource& s = t.sources[t.clips[i].source];
        if (!(s.rate == first.rate))
            return failf("an EDL has one frame rate for the whole list: {} runs at {:.3f} fps and {} at {:.3f} fps; "
                         "export FCPXML, Final Cut Pro 7 XML or OpenTimelineIO instead",
                         first.name, first.rate.value(), s.name, s.rate.value());
    }
    const Rational rate = first.rate;
    // Accepts whole rates and those over 1001, such as 30000/1001. A rate like 25/2 is refused.
    if (rate.den != 1 && rate.den != 1001) return failf("an EDL cannot count timecode at {:.3f} fps", rate.value());
    // The first source decides the counting for the entire list, and the FCM line must state the
    // same choice as the timecodes below. Drop-frame is used only where the rate allows it.
    const bool df = first.dropFrame && canDropFrame(rate);

    std::string out = fmt::format("TITLE: {}\nFCM: {}\n", oneLine(t.name), df ? "DROP FRAME" : "NON-DROP FRAME");
    // Record position in frames. Clips of 50 and 30 frames are recorded at 0 to 50 and 50 to 80:
    // each out point is exclusive and equals the next in point.
    long long rec = 0;
    for (size_t i = 0; i < t.clips.size(); i++) {
        const TimelineClip& c = t.clips[i];
        const TimelineSource& s = t.sources[c.source];
        const char* channels = s.hasVideo ? (s.audioTracks > 0 ? "AA/V" : "V") : "AA";
        const long long len = c.out - c.in;
        // Source timecodes include the source's own start: with startFrame 90000 at 25 fps, a clip
        // from frame 48 is written as starting at 01:00:01:23. readEdl() subtracts the same
        // offset.
        out += fmt::format("\n{:03}  {:<8} {:<5} C        {} {} {} {}\n", i + 1, reelName(s.name), channels,
                           timecodeText(s.startFrame + c.in, rate, df), timecodeText(s.startFrame + c.out, rate, df),
                           timecodeText(rec, rate, df), timecodeText(rec + len, rate, df));
        // The reel name is too short to identify a file, so its full name and path travel in
        // comments. The clip's own name goes under COMMENT, and only if it has one.
        out += "* FROM CLIP NAME: " + oneLine(s.name) + "\n";
        out += "* SOURCE FILE: " + oneLine(s.path) + "\n";
        if (!c.name.empty()) out += "* COMMENT: " + oneLine(c.name) + "\n";
        rec += len;
    }
    return out;
}

namespace {

// One event as text, before its timecodes can be turned into frames. That needs the media's rate,
// which is known only once the comment lines after the event have named the file.
struct EdlEvent {
    int line = 0;
    std::string number;
    std::string reel;
    std::string channels;
    std::string srcIn, srcOut, recIn, recOut;
    std::string clipName, sourceFile, comment;
    bool cut = true;
};

// Cuts at the first colon only, so a value such as "C:/Films/a.mov" keeps its own.
std::string afterColon(std::string_view line) {
    auto c = line.find(':');
    return c == std::string_view::npos ? "" : trim(line.substr(c + 1));
}

}  // namespace

// Works in two passes: the first collects events and their comments, the second looks up the media
// and converts timecodes. An event that cannot be used adds a line to `problems` and is skipped,
// so the rest of the list is still imported.
ImportedTimeline readEdl(std::string_view text, const SourceLookup& lookup) {
    ImportedTimeline r;
    r.format = TimelineFormat::Edl;
    bool dropFrame = false;
    std::vector<EdlEvent> events;
    int lineNo = 0;
    for (auto& raw : split(text, "\n")) {
        lineNo++;
        std::string line = trim(raw);
        if (line.empty()) continue;
        if (startsWith(line, "TITLE:")) continue;
        if (startsWith(line, "FCM:")) {
            // "NON-DROP FRAME" also contains "DROP", so the test looks for "NON".
            dropFrame = afterColon(line).find("NON") == std::string::npos;
            continue;
        }
        if (line[0] == '*') {
            // Comments describe the event above them; before the first event there is nothing to
            // attach them to.
            if (events.empty()) continue;
            std::string body = trim(std::string_view(line).substr(1));
            // The folded copy serves only to recognise the keyword. The value is taken from
            // `body`, which keeps the case of names and paths.
            std::string upper = toLower(body);
            if (startsWith(upper, "from clip name:")) events.back().clipName = afterColon(body);
            else if (startsWith(upper, "source file:")) events.back().sourceFile = afterColon(body);
            else if (startsWith(upper, "comment:")) events.back().comment = afterColon(body);
            continue;
        }
        auto f = fields(line);
        if (f.empty() || !std::isdigit(static_cast<unsigned char>(f[0][0]))) continue;  // M2, SPLIT and the like
        EdlEvent e;
        e.line = lineNo;
        e.number = f[0];
        // number reel channels transition [duration] srcIn srcOut recIn recOut
        if (f.size() < 8) {
            r.problems.push_back(fmt::format("line {}: expected an event with four timecodes", lineNo));
            continue;
        }
        e.reel = f[1];
        e.channels = f[2];
        e.cut = f[3] == "C";
        // The timecodes are counted from the end because a transition may add a duration field:
        // they start at index 4 in an eight-field cut and at index 5 when there are nine fields.
        // The size check above keeps this in range.
        const size_t tc = f.size() - 4;
        e.srcIn = f[tc];
        e.srcOut = f[tc + 1];
        e.recIn = f[tc + 2];
        e.recOut = f[tc + 3];
        events.push_back(std::move(e));
    }

    std::map<std::string, bool> seenRecord;  // an audio event beside its picture names the same cut
    for (auto& e : events) {
        const std::string media = !e.clipName.empty() ? e.clipName : e.reel;
        const std::string label = fmt::format("event {} ({})", e.number, media);
        const std::string recKey = e.recIn + " " + e.recOut;
        // Only an event without picture is dropped, and only if an earlier one has the same record
        // in and out. The key is stored before the checks below, so sound beside a rejected
        // picture is dropped too and the problem is not reported twice.
        if (e.channels.find('V') == std::string::npos && seenRecord.count(recKey)) continue;
        seenRecord[recKey] = true;
        if (!e.cut) {
            r.problems.push_back(fmt::format("{}: only cuts can be placed, not transitions", label));
            continue;
        }
        // The lookup may be empty, which is treated like media that was not found. Without a clip
        // name, the file name from the source path is used.
        auto facts = lookup ? lookup(e.sourceFile, !e.clipName.empty() ? e.clipName : baseName(e.sourceFile))
                            : std::nullopt;
        if (!facts || !facts->rate.valid()) {
            r.problems.push_back(fmt::format("{}: {} is not open, so its timecode cannot be read", label, media));
            continue;
        }
        auto in = timecodeFrames(e.srcIn, facts->rate, dropFrame);
        auto out = timecodeFrames(e.srcOut, facts->rate, dropFrame);
        // An out point at or before the in point would make an empty or backward clip.
        if (!in || !out || *out <= *in) {
            r.problems.push_back(fmt::format("{}: unreadable source timecodes {} {}", label, e.srcIn, e.srcOut));
            continue;
        }
        ImportedClip c;
        c.path = facts->path;
        // Only the COMMENT line carries a clip's own name; the FROM CLIP NAME text names the file.
        c.name = e.comment;
        c.rate = facts->rate;
        // Back to frames counted from the start of the media: a timecode at frame 90048 in a
        // source that starts at 90000 gives 48. A negative result means the timecode lies before
        // the media begins.
        c.in = *in - facts->startFrame;
        c.out = *out - facts->startFrame;
        if (c.in < 0) {
            r.problems.push_back(fmt::format("{}: starts before the media's first frame", label));
            continue;
        }
        r.clips.push_back(std::move(c));
    }
    return r;
}
