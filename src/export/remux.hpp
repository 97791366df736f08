#pragma once
// Remux: a whole source copied into another container (MKV, MP4, MOV) with its picture, the
// chosen audio tracks, the subtitles the container takes, its chapters and tags; nothing cut,
// nothing re-encoded. A whole-file lossless clip would read to a time and could leave out the
// audio that runs past it; this reads the file to its end.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "export/records.hpp"
#include "jobs/jobs.hpp"
#include "media/store.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"

struct RemuxRequest {
    std::string Src;  // the source's id
    std::string Output;
    bool Overwrite = false;
    bool NoAudio = false;
    bool AllAudio = false;
    // As an export's "tracks": the source's audio and subtitle tracks to keep, in order, with
    // their default flags; absent, the flags above choose.
    std::map<std::string, std::vector<TrackPick>> Tracks;
};
void fromJSON(const nlohmann::json& j, RemuxRequest& r);

// The source and the absolute output path of a request, or why it cannot run.
struct PreparedRemux {
    std::shared_ptr<const Media> m;
    std::string output;
};
Result<PreparedRemux> prepareRemux(const MediaStore& store, const RemuxRequest& req);

// The copy's arguments without the output path; `ext` has its dot.
std::vector<std::string> remuxArgs(const Media& m, const RemuxRequest& req, const std::string& ext);

// The job: the copy written under a staged name, checked for its length and moved into place.
Status runRemux(const Context& ctx, JobCtl& ctl, MediaStore& store, const PreparedRemux& p, const RemuxRequest& req);
