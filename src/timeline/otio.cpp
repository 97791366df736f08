// OpenTimelineIO JSON: Timeline > Stack > a video and an audio Track of Clips, each Clip's
// source_range in its media's own rate and counted from the media's start timecode.
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "timeline/cut.hpp"
#include "timeline/formats.hpp"
#include "timeline/rational.hpp"

namespace {

using OJson = nlohmann::ordered_json;

// The rate goes out as a decimal, so 30000/1001 becomes about 29.97003; rateFromDouble turns such
// a value back into the fraction when a file is read.
OJson otioTime(long long frames, Rational rate) {
    return OJson{{"OTIO_SCHEMA", "RationalTime.1"}, {"rate", rate.value()}, {"value", static_cast<double>(frames)}};
}

// Both times are written in the one rate given. The reader does not rely on that and converts a
// duration that comes in another rate.
OJson otioRange(long long start, long long duration, Rational rate) {
    return OJson{{"OTIO_SCHEMA", "TimeRange.1"}, {"duration", otioTime(duration, rate)}, {"start_time", otioTime(start, rate)}};
}

// The keys every object here begins with. OJson keeps insertion order, so whatever a caller adds
// lands after these three.
OJson otioItem(const char* schema, std::string name) {
    return OJson{{"OTIO_SCHEMA", schema}, {"metadata", OJson::object()}, {"name", std::move(name)}};
}

// A null source_range leaves the track untrimmed, and its length then follows from its children.
// writeOtio fills the empty children array.
OJson otioTrack(const char* name, const char* kind) {
    OJson t = otioItem("Track.1", name);
    t["source_range"] = nullptr;
    t["effects"] = OJson::array();
    t["markers"] = OJson::array();
    t["enabled"] = true;
    t["children"] = OJson::array();
    t["kind"] = kind;
    return t;
}

}  // namespace

// Builds the document from the inside out, because assigning or pushing a json value here copies
// it: a reference, clip or track has to be complete before it goes into its parent. Each clip adds
// one child to both tracks, itself or a gap, so the two stay in step.
std::string writeOtio(const Timeline& t) {
    const Rational seq = cutRate(t);
    OJson video = otioTrack("V1", "Video");
    OJson audio = otioTrack("A1", "Audio");
    bool anyAudio = false;
    for (auto& c : t.clips) {
        const TimelineSource& s = t.sources[c.source];
        OJson clip = otioItem("Clip.2", clipTitle(t, c));
        // Clip frames count from 0 and out is exclusive, while the file counts from the media's
        // timecode. With startFrame 90000, in 50 and out 125, the range starts at 90050 and lasts
        // 75.
        clip["source_range"] = otioRange(s.startFrame + c.in, c.out - c.in, s.rate);
        clip["effects"] = OJson::array();
        clip["markers"] = OJson::array();
        clip["enabled"] = true;
        OJson ref = otioItem("ExternalReference.1", s.name);
        ref["available_range"] = otioRange(s.startFrame, s.frames, s.rate);
        ref["available_image_bounds"] = nullptr;
        ref["target_url"] = mediaURL(s.path);
        clip["media_references"] = OJson{{"DEFAULT_MEDIA", ref}};
        clip["active_media_reference_key"] = "DEFAULT_MEDIA";

        // A track without the clip's kind keeps its place with a gap of the same length.
        OJson gap = otioItem("Gap.1", "");
        // The gap uses the clip's own rate, so it lasts exactly as long as the clip on the other
        // track even when sources differ in rate.
        gap["source_range"] = otioRange(0, c.out - c.in, s.rate);
        gap["effects"] = OJson::array();
        gap["markers"] = OJson::array();
        gap["enabled"] = true;
        video["children"].push_back(s.hasVideo ? clip : gap);
        // One clip stands for the sound however many audio tracks the source has.
        audio["children"].push_back(s.audioTracks > 0 ? clip : gap);
        anyAudio = anyAudio || s.audioTracks > 0;
    }
    OJson stack = otioItem("Stack.1", "tracks");
    stack["source_range"] = nullptr;
    stack["effects"] = OJson::array();
    stack["markers"] = OJson::array();
    stack["enabled"] = true;
    // The video track is written even if it holds nothing but gaps; readOtioDoc passes over such a
    // track, since it looks for one with a Clip.
    stack["children"] = OJson::array({video});
    if (anyAudio) stack["children"].push_back(audio);

    OJson doc = otioItem("Timeline.1", t.name);
    // The cut starts at zero in the sequence rate, while the clips keep the rates of their
    // sources.
    doc["global_start_time"] = otioTime(0, seq);
    doc["tracks"] = stack;
    return doc.dump(4) + "\n";
}

namespace {

using IJson = nlohmann::json;

// Compares the name up to the dot, so "Clip.1" and "Clip.2" are both of the family "Clip". Without
// a dot the whole string is compared.
bool schemaIs(const IJson& j, std::string_view family) {
    if (!j.is_object()) return false;
    auto s = j.value("OTIO_SCHEMA", std::string());
    return s.substr(0, s.find('.')) == family;
}

// The member, or null: a const json's operator[] must not be asked for a missing key.
const IJson& memberOf(const IJson& j, const char* key) {
    // Static, because the function returns a reference that must outlive the call. A null value
    // answers is_object, is_array and is_string with false, so lookups can be chained without a
    // check after each.
    static const IJson none;
    if (!j.is_object()) return none;
    auto it = j.find(key);
    return it == j.end() ? none : *it;
}

// Kept as doubles because a file may hold fractional values and rates; rounding to whole frames
// waits until the origin has been subtracted.
struct OtioTime {
    double value = 0;
    double rate = 0;
};

// Gives a time only when both members are numbers and the rate is above zero, which lets the
// caller divide by the rate.
std::optional<OtioTime> readTime(const IJson& j) {
    if (!j.is_object() || !j.contains("value") || !j.contains("rate") || !memberOf(j, "value").is_number() || !memberOf(j, "rate").is_number())
        return std::nullopt;
    OtioTime t{memberOf(j, "value").get<double>(), memberOf(j, "rate").get<double>()};
    if (!(t.rate > 0)) return std::nullopt;
    return t;
}

// Declared ahead because readOtio calls it before its definition below.
ImportedTimeline readOtioDoc(const IJson& doc);

}  // namespace

Result<ImportedTimeline> readOtio(std::string_view text) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, tested on the
    // next line.
    IJson doc = IJson::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !schemaIs(doc, "Timeline")) return failf("not an OpenTimelineIO timeline");
    // A member of an unexpected type is a damaged file, not a crash.
    try {
        return readOtioDoc(doc);
    } catch (const nlohmann::json::exception& e) {
        return failf("the OpenTimelineIO file is damaged: {}", e.what());
    }
}

namespace {

// Flattens one track into a list of clips. An item that cannot be used adds a line to problems and
// is skipped, so the others still import. Gaps are dropped too, so the clips come out in order but
// without the spaces between them.
ImportedTimeline readOtioDoc(const IJson& doc) {
    ImportedTimeline r;
    r.format = TimelineFormat::Otio;
    const IJson& stack = memberOf(doc, "tracks");
    if (!schemaIs(stack, "Stack") || !stack.contains("children") || !memberOf(stack, "children").is_array()) {
        r.problems.push_back("the timeline holds no tracks");
        return r;
    }
    // The first video track with clips; a timeline of sound alone: its first audio track.
    const IJson* track = nullptr;
    // The kind is the outer loop so that a video track with clips wins even when an audio track
    // stands before it in the stack.
    for (const char* kind : {"Video", "Audio"}) {
        for (auto& tr : memberOf(stack, "children")) {
            if (!schemaIs(tr, "Track") || tr.value("kind", std::string()) != kind || !memberOf(tr, "children").is_array()) continue;
            for (auto& item : memberOf(tr, "children"))
                if (schemaIs(item, "Clip")) track = &tr;
            if (track) break;
        }
        if (track) break;
    }
    if (!track) return r;

    int n = 0;
    for (auto& item : memberOf((*track), "children")) {
        // Gaps are counted as well, so the number in a message is the item's position in the
        // track.
        n++;
        if (schemaIs(item, "Gap")) continue;
        const std::string name = item.is_object() && item.contains("name") && memberOf(item, "name").is_string() ? memberOf(item, "name").get<std::string>() : "";
        const std::string label = name.empty() ? fmt::format("item {}", n) : fmt::format("item {} ({})", n, name);
        if (!schemaIs(item, "Clip")) {
            // Transitions and nested stacks end up here.
            r.problems.push_back(fmt::format("{}: a {} cannot be placed", label, item.value("OTIO_SCHEMA", std::string("?"))));
            continue;
        }
        const IJson* ref = nullptr;
        // Newer clips hold several references and name the active one; older ones have a single
        // media_reference, looked at only when there is no such object. A key that is not in the
        // object leaves ref null, and the clip is reported below.
        if (item.contains("media_references") && memberOf(item, "media_references").is_object()) {
            const std::string key = item.value("active_media_reference_key", std::string("DEFAULT_MEDIA"));
            if (memberOf(item, "media_references").contains(key)) ref = &memberOf(item, "media_references").at(key);
        } else if (item.contains("media_reference")) {
            ref = &memberOf(item, "media_reference");
        }
        if (!ref || !schemaIs(*ref, "ExternalReference") || !memberOf((*ref), "target_url").is_string()) {
            r.problems.push_back(fmt::format("{}: names no media file", label));
            continue;
        }
        const IJson& range = memberOf(item, "source_range");
        auto start = range.is_object() ? readTime(memberOf(range, "start_time")) : std::nullopt;
        auto dur = range.is_object() ? readTime(memberOf(range, "duration")) : std::nullopt;
        if (!start || !dur) {
            r.problems.push_back(fmt::format("{}: has no source range", label));
            continue;
        }
        // Times count from the media's own start (its timecode), in the clip's rate.
        double origin = 0;
        // The media's start may be given in another rate than the clip's. A start of 86400 at 24
        // is 90000 at 25, so a clip starting at 90050 gets in = 50. Without a readable range the
        // origin stays 0.
        const IJson& avail = memberOf((*ref), "available_range");
        if (avail.is_object())
            if (auto a = readTime(memberOf(avail, "start_time"))) origin = a->value * start->rate / a->rate;
        ImportedClip c;
        c.path = pathFromURL(memberOf((*ref), "target_url").get<std::string>());
        c.name = ownName(name, c.path);
        c.rate = rateFromDouble(start->rate);
        c.in = std::llround(start->value - origin);
        // The duration is brought to the rate of the start time first: 48 frames at 24 become 50
        // at 25.
        c.out = c.in + std::llround(dur->value * start->rate / dur->rate);
        r.clips.push_back(std::move(c));
    }
    return r;
}

}  // namespace
