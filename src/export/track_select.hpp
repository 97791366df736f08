#pragma once
// Which audio and subtitle tracks of a source an export keeps, in what order, and which of
// them are the defaults: the request's own choice per source, or the first audio track (all
// with "allAudio") and the text subtitles when it makes none.
#include <optional>
#include <string>
#include <vector>

#include "export/records.hpp"
#include "media/media.hpp"
#include "util/error.hpp"

struct KeptTracks {
    std::vector<Stream> audio;      // in output order; Default as the output should mark it
    std::vector<Stream> subtitles;  // those the output's container takes, in output order
    bool chosen = false;            // from the request: every kept track's flag is written
};

// Picture subtitles (PGS, DVD, DVB): no text to convert or burn in.
bool pictureSubtitleCodec(const std::string& codec);

// Whether an output with extension `ext` (with its dot, any case) can carry a subtitle track of `codec`.
bool containerTakesSubtitle(const std::string& ext, const std::string& codec);

// The tracks an export of `req` keeps of `m` in an output with extension `ext` (with its dot).
KeptTracks keptTracks(const ExportRequest& req, const Media& m, const std::string& ext);

// Checks the request's "tracks" and "captionTracks" against the clips' sources: every index
// names an audio or subtitle track of that source, once; a track to burn in is text.
Status validateTrackChoice(const ExportRequest& req, const std::vector<clipJob>& clips);

// The text subtitle streams a smart cut keeps of each clip's source, track k from each clip's
// k-th list (pictures cannot be cut at any frame and stay out).
std::vector<std::vector<int>> smartSubtitlePicks(const std::vector<KeptTracks>& kept, const std::vector<clipJob>& clips);

// Language, name and default flag arguments for the output's video, audio and (with
// `subtitles`) subtitle streams, which come in `kept`'s order.
std::vector<std::string> keptTracksTagArgs(const Media& m, const KeptTracks& kept, bool subtitles,
                                           const std::string& ext);

// The subtitle maps of `kept` from input `input`, each with the codec the container takes.
std::vector<std::string> keptSubtitleArgs(const KeptTracks& kept, const std::string& ext, int input = 0);
