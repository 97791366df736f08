/*
 * Fills the export records from posted JSON, member by member, throwing on a wrong type. Lists and
 * maps that are present replace the old contents whole, while split and loudness are filled in
 * field by field. A throw can leave a record half filled, so the caller must discard it.
 */
#include "export/records.hpp"
#include "util/json.hpp"

#include <stdexcept>

#include <fmt/format.h>

using nj = nlohmann::json;

void fromJSON(const nj& j, ExportClip& c) {
    if (!j.is_object()) throw std::invalid_argument("each clip must be an object");
    getOptional(j, "src", c.Src);
    getOptional(j, "in", c.In);
    getOptional(j, "out", c.Out);
    getOptional(j, "name", c.Name);
    getOptional(j, "rotate", c.Rotate);
}

void readTrackPicks(const nj& j, std::map<std::string, std::vector<TrackPick>>& tracks) {
    auto v = presentMember(j, "tracks");
    if (!v) return;
    if (!v->is_object()) badMemberType("tracks", "an object");
    tracks.clear();
    for (auto& [src, list] : v->items()) {
        if (!list.is_array()) badMemberType("tracks", "an object of lists");
        // Creates the entry even for an empty list, which keeps a source named without tracks
        // distinct from one not named.
        auto& picks = tracks[src];
        for (auto& e : list) {
            if (!e.is_object()) badMemberType("tracks", "an object of lists of tracks");
            // Starts from the defaults: an entry without "index" keeps -1, and one without "keep"
            // is kept.
            TrackPick t;
            getOptional(e, "index", t.index);
            getOptional(e, "keep", t.keep);
            getOptional(e, "default", t.isDefault);
            picks.push_back(t);
        }
    }
}

void fromJSON(const nj& j, ExportRequest& r) {
    if (!j.is_object()) throw std::invalid_argument("the request must be a JSON object");
    if (auto v = presentMember(j, "clips")) {
        if (!v->is_array()) badMemberType("clips", "a list");
        r.Clips.clear();
        for (auto& e : *v) {
            ExportClip c;
            // A null entry becomes a clip with default values instead of being dropped, so the
            // clips after it keep their positions.
            if (!e.is_null()) fromJSON(e, c);
            r.Clips.push_back(std::move(c));
        }
    }
    std::string mode;
    getOptional(j, "mode", mode);
    // Runs even when "mode" is missing, on an empty text, so a mode already in the record is
    // overwritten.
    r.Mode = parseExportMode(mode);
    getOptional(j, "join", r.Join);
    getOptional(j, "output", r.Output);
    getOptional(j, "overwrite", r.Overwrite);
    getOptional(j, "noAudio", r.NoAudio);
    getOptional(j, "allAudio", r.AllAudio);
    getOptional(j, "noVideo", r.NoVideo);
    getOptional(j, "vcodec", r.VCodec);
    getOptional(j, "quality", r.Quality);
    getOptional(j, "speed", r.Speed);
    getOptional(j, "height", r.Height);
    getOptional(j, "fps", r.FPS);
    getOptional(j, "acodec", r.ACodec);
    getOptional(j, "abitrate", r.ABitrate);
    getOptional(j, "dither", r.Dither);
    getOptional(j, "loop", r.Loop);
    getOptional(j, "chapters", r.Chapters);
    if (auto v = presentMember(j, "captions")) {
        if (!v->is_object()) badMemberType("captions", "an object");
        r.Captions.clear();
        for (auto& [k, p] : v->items()) {
            if (!p.is_string() && !p.is_null()) badMemberType("captions", "an object of texts");
            // A null path keeps its key with an empty text, unlike "captionTracks" below, where
            // null adds no entry.
            r.Captions[k] = p.is_string() ? p.get<std::string>() : std::string();
        }
    }
    readTrackPicks(j, r.Tracks);
    if (auto v = presentMember(j, "captionTracks")) {
        if (!v->is_object()) badMemberType("captionTracks", "an object");
        r.CaptionTracks.clear();
        for (auto& [src, index] : v->items()) {
            if (index.is_null()) continue;
            // Takes 2 but refuses 2.0 and "2", since JSON floats do not count as integers here.
            if (!index.is_number_integer()) badMemberType("captionTracks", "an object of stream indexes");
            r.CaptionTracks[src] = index.get<int>();
        }
    }
    if (auto v = presentMember(j, "split")) {
        if (!v->is_object()) badMemberType("split", "an object");
        getOptional(*v, "every", r.Split.every);
        getOptional(*v, "chapters", r.Split.chapters);
        getOptional(*v, "size", r.Split.megabytes);
    }
    getOptional(j, "volume", r.Volume);
    if (auto v = presentMember(j, "loudness")) {
        if (!v->is_object()) badMemberType("loudness", "an object");
        // The object's presence is the switch: an empty one turns normalisation on at the
        // defaults, -16 and -1, and one with just a target of -14 keeps the -1 peak.
        r.Loudness.on = true;
        getOptional(*v, "target", r.Loudness.target);
        getOptional(*v, "truePeak", r.Loudness.truePeak);
    }
    getOptional(j, "captionSize", r.CaptionSize);
    getOptional(j, "captionStyle", r.CaptionStyle);
}
