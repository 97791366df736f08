// FCPXML: one format resource per frame size and rate, one asset per source whose times
// count from its start timecode, and the clips as asset-clips on the spine.
#include <functional>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "timeline/cut.hpp"
#include "timeline/formats.hpp"
#include "timeline/rational.hpp"
#include "timeline/timecode.hpp"
#include "timeline/xml_writer.hpp"

namespace {

// Cross-multiplies, so the sum stays an exact fraction: 1/25 + 1/30 gives 55/750, reduced to
// 11/150. The products are formed as 64-bit integers before the reduction, which limits how large
// the terms may be.
Rational addTime(Rational a, Rational b) { return reduced({a.num * b.den + b.num * a.den, a.den * b.den}); }

// A time as FCPXML writes it, in frames of `rate` where it falls on one.
std::string fcpSeconds(Rational t, Rational rate) {
    // n/d is t multiplied by rate, the position counted in frames. Multiplying two long long
    // values can need more than 64 bits, hence the wider type.
    __int128 n = static_cast<__int128>(t.num) * rate.num;
    __int128 d = static_cast<__int128>(t.den) * rate.den;
    if (n % d == 0) return fcpTime(static_cast<long long>(n / d), rate);
    // A time between two frames keeps its exact fraction instead of being rounded: 1/30 s at 25
    // fps gives n = 25 and d = 30, so it is written "1/30s".
    return t.den == 1 ? fmt::format("{}s", t.num) : fmt::format("{}/{}s", t.num, t.den);
}

std::string tcFormat(Rational rate, bool dropFrame) { return dropFrame && canDropFrame(rate) ? "DF" : "NDF"; }

}  // namespace

std::string writeFcpxml(const Timeline& t, std::string_view version) {
    XmlWriter x("fcpxml");
    x.open("fcpxml", {{"version", std::string(version)}});
    x.open("resources");

    const Rational seqRate = cutRate(t);
    const TimelineSource* picture = cutPicture(t);
    // Keyed by the literal numerator and denominator, so 50/2 and 25/1 would get separate formats
    // although Rational's == calls them equal.
    std::map<std::tuple<long long, long long, int, int>, std::string> formats;
    // Formats and assets draw from this one counter, which keeps their ids distinct within the
    // resources.
    int nextId = 1;
    // On the first use of a rate and size this also writes the format element at the writer's
    // current position, so it may only be called while "resources" is open and no asset is.
    auto formatOf = [&](Rational rate, int w, int h) {
        auto key = std::make_tuple(rate.num, rate.den, w, h);
        auto it = formats.find(key);
        if (it != formats.end()) return it->second;
        std::string id = fmt::format("r{}", nextId++);
        formats[key] = id;
        XmlWriter::Attrs a{{"id", id}, {"frameDuration", fcpTime(1, rate)}};
        if (w > 0 && h > 0) {
            a.emplace_back("width", std::to_string(w));
            a.emplace_back("height", std::to_string(h));
        }
        x.empty("format", a);
        return id;
    };
    const std::string seqFormat = formatOf(seqRate, picture ? picture->width : 0, picture ? picture->height : 0);

    // Keyed by source index: clips cut from the same source share one asset, and a source that no
    // clip uses gets none.
    std::map<size_t, std::string> assets;
    for (auto& c : t.clips) {
        if (assets.count(c.source)) continue;
        const TimelineSource& s = t.sources[c.source];
        // Resolved before the asset is opened, because formatOf may write an element of its own.
        std::string format = s.hasVideo ? formatOf(s.rate, s.width, s.height) : "";
        std::string id = fmt::format("r{}", nextId++);
        assets[c.source] = id;
        XmlWriter::Attrs a{{"id", id}, {"name", s.name}, {"start", fcpTime(s.startFrame, s.rate)},
                           {"duration", fcpTime(s.frames, s.rate)}, {"hasVideo", s.hasVideo ? "1" : "0"}};
        if (!format.empty()) a.emplace_back("format", format);
        a.emplace_back("hasAudio", s.audioTracks > 0 ? "1" : "0");
        if (s.audioTracks > 0) {
            a.emplace_back("audioSources", std::to_string(s.audioTracks));
            a.emplace_back("audioChannels", std::to_string(std::max(1, s.audioChannels)));
            if (s.sampleRate > 0) a.emplace_back("audioRate", std::to_string(s.sampleRate));
        }
        x.open("asset", a);
        x.empty("media-rep", {{"kind", "original-media"}, {"src", mediaURL(s.path)}});
        x.close();
    }
    x.close();  // resources

    Rational total{0, 1};
    // Frames become seconds by multiplying with the inverted rate: 50 frames at 25/1 are 50/25, or
    // 2 s. Summing seconds lets clips of different rates add up. The rate's numerator becomes a
    // denominator here, so it must not be 0.
    for (auto& c : t.clips) total = addTime(total, Rational{(c.out - c.in) * t.sources[c.source].rate.den, t.sources[c.source].rate.num});
    const bool seqDrop = picture ? picture->dropFrame : canDropFrame(seqRate);

    x.open("library");
    x.open("event", {{"name", t.name}});
    x.open("project", {{"name", t.name}});
    x.open("sequence", {{"format", seqFormat}, {"duration", fcpSeconds(total, seqRate)}, {"tcStart", "0s"},
                        {"tcFormat", tcFormat(seqRate, seqDrop)}, {"audioLayout", "stereo"}, {"audioRate", "48k"}});
    x.open("spine");
    Rational offset{0, 1};
    for (auto& c : t.clips) {
        const TimelineSource& s = t.sources[c.source];
        const Rational dur = reduced({(c.out - c.in) * s.rate.den, s.rate.num});
        // offset is the place in the sequence and is written at its rate, while start and duration
        // use the source's own rate. Start includes the start timecode, as the asset's does:
        // startFrame 90000 with in 50 gives frame 90050.
        XmlWriter::Attrs a{{"ref", assets[c.source]},
                           {"offset", fcpSeconds(offset, seqRate)},
                           {"name", clipTitle(t, c)},
                           {"start", fcpTime(s.startFrame + c.in, s.rate)},
                           {"duration", fcpTime(c.out - c.in, s.rate)}};
        if (s.hasVideo) a.emplace_back("tcFormat", tcFormat(s.rate, s.dropFrame));
        x.empty("asset-clip", a);
        // The offset grows by the exact duration, so rounding cannot open gaps or overlaps between
        // clips, however many there are.
        offset = addTime(offset, dur);
    }
    return x.finish();
}

namespace {

// What a clip needs from the asset it refers to. start is subtracted from the clip's own start to
// count from the media's first frame.
struct FcpAsset {
    std::string path;
    Rational start{0, 1};
    std::string format;
};

// Gathers spines in document order. It does not descend into a spine it has found, so spines
// nested inside one are left out.
void collectSpines(const XmlNode& n, std::vector<const XmlNode*>& out) {
    for (auto& c : n.children) {
        if (c->tag == "spine") out.push_back(c.get());
        else collectSpines(*c, out);
    }
}

}  // namespace

ImportedTimeline readFcpxml(const XmlNode& root) {
    ImportedTimeline r;
    r.format = TimelineFormat::Fcpxml;
    std::map<std::string, Rational> rates;
    std::map<std::string, FcpAsset> assets;
    if (const XmlNode* res = root.child("resources")) {
        // A frame duration is the inverse of a rate: 1001/30000 s becomes 30000/1001. A zero
        // duration would give a zero denominator, so such a format gets no entry and lookups fall
        // through to another rate.
        for (auto* f : res->all("format"))
            if (auto d = parseFcpTime(f->attr("frameDuration")); d && d->num > 0) rates[f->attr("id")] = reduced({d->den, d->num});
        for (auto* a : res->all("asset")) {
            FcpAsset as;
            as.path = a->attr("src");
            // An original-media entry replaces whatever path was found before it; an entry of
            // another kind only fills a path that is still empty.
            for (auto* rep : a->all("media-rep"))
                if (rep->attr("kind") == "original-media" || as.path.empty()) as.path = rep->attr("src");
            as.path = pathFromURL(as.path);
            if (auto s = parseFcpTime(a->attr("start"))) as.start = *s;
            as.format = a->attr("format");
            assets[a->attr("id")] = as;
        }
    }
    const XmlNode* seq = nullptr;
    std::vector<const XmlNode*> spines;
    collectSpines(root, spines);
    // Returning here guarantees that spines.front() exists for the fallbacks further down.
    if (spines.empty()) {
        r.problems.push_back("the file holds no sequence");
        return r;
    }
    // The sequence whose spine comes first; its format gives clips without one of their own a rate.
    std::function<const XmlNode*(const XmlNode&)> findSeq = [&](const XmlNode& n) -> const XmlNode* {
        for (auto& c : n.children) {
            if (c->tag == "sequence") return c.get();
            if (auto s = findSeq(*c)) return s;
        }
        return nullptr;
    };
    seq = findSeq(root);
    Rational seqRate = seq && rates.count(seq->attr("format")) ? rates[seq->attr("format")] : Rational{25, 1};
    const XmlNode* spine = seq ? seq->child("spine") : spines.front();
    if (!spine) spine = spines.front();

    int n = 0;
    for (auto& item : spine->children) {
        // Counts each child of the spine, gaps included, so the labels give positions on the
        // spine: in clip, gap, clip the second clip is "clip 3".
        n++;
        const XmlNode& e = *item;
        if (e.tag == "gap") continue;
        const std::string label = e.attr("name").empty() ? fmt::format("clip {}", n) : fmt::format("clip {} ({})", n, e.attr("name"));
        if (e.tag != "asset-clip") {
            r.problems.push_back(fmt::format("{}: a {} element cannot be placed", label, e.tag));
            continue;
        }
        auto as = assets.find(e.attr("ref"));
        if (as == assets.end() || as->second.path.empty()) {
            r.problems.push_back(fmt::format("{}: its media is not in the file", label));
            continue;
        }
        auto start = parseFcpTime(e.hasAttr("start") ? e.attr("start") : "0s");
        auto dur = parseFcpTime(e.attr("duration"));
        if (!start || !dur) {
            r.problems.push_back(fmt::format("{}: unreadable start or duration", label));
            continue;
        }
        // The clip's own format decides first, then its asset's, then the sequence's. An id whose
        // frame duration could not be used is missing from rates and is passed over.
        Rational rate = seqRate;
        if (rates.count(e.attr("format"))) rate = rates[e.attr("format")];
        else if (rates.count(as->second.format)) rate = rates[as->second.format];
        // Takes off the asset's start: a clip at 3602 s in an asset starting at 3600 s begins 2 s
        // into the media, frame 50 at 25 fps.
        const Rational from = addTime(*start, Rational{-as->second.start.num, as->second.start.den});
        ImportedClip c;
        c.path = as->second.path;
        c.name = ownName(e.attr("name"), c.path);
        c.rate = rate;
        c.in = framesOfSeconds(from, rate);
        // The end is summed in exact seconds and converted once, rather than converting the
        // duration alone and adding it to in.
        c.out = framesOfSeconds(addTime(from, *dur), rate);
        r.clips.push_back(std::move(c));
    }
    return r;
}
