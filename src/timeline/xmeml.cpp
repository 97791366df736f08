// Final Cut Pro 7 XML (xmeml 5), as Premiere reads it: every clipitem on the sequence's frame
// grid, the file described once and referred to by id after, video and audio items linked.
#include <map>

#include <fmt/format.h>

#include "timeline/cut.hpp"
#include "timeline/formats.hpp"
#include "timeline/rational.hpp"
#include "timeline/timecode.hpp"
#include "timeline/xml_writer.hpp"
#include "util/strings.hpp"

namespace {

// The format splits a rate into a whole timebase and a flag: 30000/1001 is 30 with TRUE, 30/1 is
// 30 with FALSE. readRate does the reverse.
void writeRate(XmlWriter& x, Rational rate) {
    x.open("rate");
    x.leaf("timebase", std::to_string(nominalFps(rate)));
    x.leaf("ntsc", isNtsc(rate) ? "TRUE" : "FALSE");
    x.close();
}

void writeTimecode(XmlWriter& x, long long frames, Rational rate, bool dropFrame) {
    // Decided once, so that the text and displayformat agree on the numbering.
    const bool df = dropFrame && canDropFrame(rate);
    x.open("timecode");
    writeRate(x, rate);
    x.leaf("string", timecodeText(frames, rate, df));
    x.leaf("frame", std::to_string(frames));
    x.leaf("displayformat", df ? "DF" : "NDF");
    x.close();
}

// One clipitem still to be written. The ids are handed out before any XML is, because a video item
// links to audio items that come later in the file.
struct XmemlItem {
    std::string id;
    bool video = false;
    int track = 0;  // 1-based within its kind
};

}  // namespace

// Works in two passes. The first places every clip on the sequence grid and names its items; the
// second writes the video track and then the audio tracks from that plan. Rates that a timebase
// and the ntsc flag cannot express are refused before either pass.
Result<std::string> writeXmeml(const Timeline& t) {
    for (auto& c : t.clips) {
        const Rational r = t.sources[c.source].rate;
        if (r.den != 1 && r.den != 1001) return failf("Final Cut Pro 7 XML cannot say a rate of {:.3f} fps", r.value());
    }
    const Rational seq = cutRate(t);
    const TimelineSource* picture = cutPicture(t);

    // Each clip's place on the sequence grid, from positions rounded once.
    struct Placed {
        // All four count in sequence frames, and end - start equals out - in. The first two are
        // places in the sequence, the last two places in the media.
        long long start, end, in, out;
        std::vector<XmemlItem> items;
    };
    std::vector<Placed> placed;
    long long pos = 0;
    int maxAudio = 0;
    int itemNo = 1;
    for (auto& c : t.clips) {
        const TimelineSource& s = t.sources[c.source];
        Placed p;
        // In and out are converted one by one and the length is their difference. Frames 10 to 20
        // at 24 become 13 to 25 at 30, a length of 12; converting the length 10 by itself would
        // give 13.
        p.in = rescaleFrames(c.in, s.rate, seq);
        p.out = rescaleFrames(c.out, s.rate, seq);
        p.start = pos;
        p.end = pos + (p.out - p.in);
        pos = p.end;
        // Numbers run on across video and audio, so no id is used twice. Picture goes on track 1,
        // and each audio track of the source on the sequence track of the same number.
        if (s.hasVideo) p.items.push_back({fmt::format("clipitem-{}", itemNo++), true, 1});
        for (int a = 0; a < s.audioTracks; a++) p.items.push_back({fmt::format("clipitem-{}", itemNo++), false, a + 1});
        maxAudio = std::max(maxAudio, s.audioTracks);
        placed.push_back(std::move(p));
    }

    XmlWriter x("xmeml");
    x.open("xmeml", {{"version", "5"}});
    x.open("sequence", {{"id", "sequence-1"}});
    x.leaf("name", t.name);
    x.leaf("duration", std::to_string(pos));
    writeRate(x, seq);
    writeTimecode(x, 0, seq, picture ? picture->dropFrame : canDropFrame(seq));
    x.open("media");

    // Source index to file id, filled as items are written; an entry means the full description is
    // already in the output.
    std::map<size_t, std::string> files;
    // Writes one clipitem into the track that is open at the time. Every open needs its close
    // here, or the items after it would end up nested inside.
    auto writeItem = [&](size_t i, const XmemlItem& item) {
        const TimelineClip& c = t.clips[i];
        const TimelineSource& s = t.sources[c.source];
        const Placed& p = placed[i];
        x.open("clipitem", {{"id", item.id}});
        x.leaf("name", clipTitle(t, c));
        x.leaf("enabled", "TRUE");
        // The length of the whole media in sequence frames, not that of the clip.
        x.leaf("duration", std::to_string(rescaleFrames(s.frames, s.rate, seq)));
        writeRate(x, seq);
        x.leaf("start", std::to_string(p.start));
        x.leaf("end", std::to_string(p.end));
        x.leaf("in", std::to_string(p.in));
        x.leaf("out", std::to_string(p.out));
        auto f = files.find(c.source);
        if (f != files.end()) {
            x.empty("file", {{"id", f->second}});
        } else {
            // The id takes its number from the map before the entry goes in, so the first file is
            // file-1.
            std::string id = fmt::format("file-{}", files.size() + 1);
            files[c.source] = id;
            x.open("file", {{"id", id}});
            x.leaf("name", s.name);
            x.leaf("pathurl", "file://localhost" + mediaURL(s.path).substr(7));
            // Inside the file block, lengths and timecode are in the media's own rate; the
            // clipitem around it uses the sequence rate.
            writeRate(x, s.rate);
            x.leaf("duration", std::to_string(s.frames));
            writeTimecode(x, s.startFrame, s.rate, s.dropFrame);
            x.open("media");
            if (s.hasVideo) {
                x.open("video");
                x.open("samplecharacteristics");
                writeRate(x, s.rate);
                x.leaf("width", std::to_string(s.width));
                x.leaf("height", std::to_string(s.height));
                x.close();
                x.close();
            }
            for (int a = 0; a < s.audioTracks; a++) {
                x.open("audio");
                x.open("samplecharacteristics");
                x.leaf("depth", "16");
                x.leaf("samplerate", std::to_string(s.sampleRate > 0 ? s.sampleRate : 48000));
                x.close();
                x.leaf("channelcount", std::to_string(std::max(1, s.audioChannels)));
                x.close();
            }
            x.close();
            x.close();
        }
        // Tells which audio track of the media the item plays.
        if (!item.video) {
            x.open("sourcetrack");
            x.leaf("mediatype", "audio");
            x.leaf("trackindex", std::to_string(item.track));
            x.close();
        }
        // Every item lists all items of its clip, itself included, so the links hold from
        // whichever one is selected.
        for (auto& other : p.items) {
            x.open("link");
            x.leaf("linkclipref", other.id);
            x.leaf("mediatype", other.video ? "video" : "audio");
            x.leaf("trackindex", std::to_string(other.track));
            x.leaf("clipindex", std::to_string(i + 1));
            if (!other.video) x.leaf("groupindex", "1");
            x.close();
        }
        x.close();
    };

    x.open("video");
    x.open("format");
    x.open("samplecharacteristics");
    writeRate(x, seq);
    x.leaf("width", std::to_string(picture ? picture->width : 1920));
    x.leaf("height", std::to_string(picture ? picture->height : 1080));
    x.leaf("pixelaspectratio", "square");
    x.close();
    x.close();
    x.open("track");
    // A clip without video writes nothing here. The others carry absolute start and end values, so
    // its place stays empty and nothing moves up.
    for (size_t i = 0; i < t.clips.size(); i++)
        for (auto& item : placed[i].items)
            if (item.video) writeItem(i, item);
    x.close();
    x.close();

    x.open("audio");
    // There are as many tracks as the source with the most audio tracks has; clips with fewer
    // leave a hole in the higher ones.
    for (int a = 1; a <= maxAudio; a++) {
        x.open("track");
        for (size_t i = 0; i < t.clips.size(); i++)
            for (auto& item : placed[i].items)
                if (!item.video && item.track == a) writeItem(i, item);
        x.close();
    }
    x.close();
    return x.finish();
}

namespace {

// A missing rate or a timebase that is not a positive number gives the fallback. A timebase of 24
// with ntsc true gives 24000/1001.
Rational readRate(const XmlNode* rate, Rational fallback) {
    if (!rate) return fallback;
    long long base = 0;
    if (!parseInt64(rate->childText("timebase"), base) || base <= 0) return fallback;
    if (toLower(rate->childText("ntsc")) == "true") return {base * 1000, 1001};
    return {base, 1};
}

// Searches depth first, so the match is the first in document order at any depth, such as a
// sequence inside a project. The pointer belongs to the tree and is valid as long as the tree is.
const XmlNode* findFirst(const XmlNode& n, std::string_view tag) {
    for (auto& c : n.children) {
        if (c->tag == tag) return c.get();
        if (auto f = findFirst(*c, tag)) return f;
    }
    return nullptr;
}

// A file element without children is just a reference and is left out. When an id is described
// twice, emplace keeps the first.
void collectFiles(const XmlNode& n, std::map<std::string, const XmlNode*>& out) {
    for (auto& c : n.children) {
        if (c->tag == "file" && !c->children.empty()) out.emplace(c->attr("id"), c.get());
        collectFiles(*c, out);
    }
}

}  // namespace

// Reads a single track of the first sequence. Clips that cannot be used are noted in problems and
// skipped, and the rest are returned in order of their start.
ImportedTimeline readXmeml(const XmlNode& root) {
    ImportedTimeline r;
    r.format = TimelineFormat::Xmeml;
    const XmlNode* seq = findFirst(root, "sequence");
    const XmlNode* media = seq ? seq->child("media") : nullptr;
    if (!media) {
        r.problems.push_back("the file holds no sequence");
        return r;
    }
    const Rational seqRate = readRate(seq->child("rate"), {25, 1});
    std::map<std::string, const XmlNode*> files;
    // Collected from the whole document, since the description an item refers to may stand in
    // another track.
    collectFiles(root, files);

    // The first video track that holds clips; a sequence of sound alone: its first audio track.
    const XmlNode* track = nullptr;
    for (const char* kind : {"video", "audio"}) {
        if (const XmlNode* k = media->child(kind))
            for (auto* tr : k->all("track"))
                if (tr->child("clipitem")) {
                    track = tr;
                    break;
                }
        if (track) break;
    }
    if (!track) return r;

    // Each clip is paired with its start, which serves for sorting and is then dropped, so gaps in
    // the sequence are not carried over.
    std::vector<std::pair<long long, ImportedClip>> found;
    int n = 0;
    for (auto* item : track->all("clipitem")) {
        n++;
        const std::string name = item->childText("name");
        const std::string label = name.empty() ? fmt::format("clip {}", n) : fmt::format("clip {} ({})", n, name);
        const XmlNode* file = item->child("file");
        // A bare reference is replaced by the full description with its id. If there is none, file
        // becomes null and the clip is reported as naming no media.
        if (file && file->children.empty()) {
            auto f = files.find(file->attr("id"));
            file = f == files.end() ? nullptr : f->second;
        }
        std::string path = file ? pathFromURL(file->childText("pathurl")) : "";
        // Without a usable URL the file's name stands in for the path.
        if (path.empty() && file) path = file->childText("name");
        if (path.empty()) {
            r.problems.push_back(fmt::format("{}: names no media file", label));
            continue;
        }
        long long in = 0, out = 0, start = 0;
        if (!parseInt64(item->childText("in"), in) || !parseInt64(item->childText("out"), out) || out <= in) {
            r.problems.push_back(fmt::format("{}: unreadable in and out", label));
            continue;
        }
        parseInt64(item->childText("start"), start);
        ImportedClip c;
        c.path = path;
        c.name = ownName(name, path);
        // In and out count in the item's own rate; the sequence rate applies only when the item
        // gives none that can be read.
        c.rate = readRate(item->child("rate"), seqRate);
        c.in = in;
        c.out = out;
        found.emplace_back(start, std::move(c));
    }
    // The sort is stable, so clips with the same start keep their order in the file.
    std::stable_sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [start, c] : found) r.clips.push_back(std::move(c));
    return r;
}
