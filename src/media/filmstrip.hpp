#pragma once
// A strip of still frames along a source's timeline: one JPEG sprite of keyframes decoded in
// one pass that skips every other frame, and an index of the tiles' times.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/tools.hpp"
#include "jobs/jobs.hpp"
#include "media/media.hpp"

class JobCtl;
class MediaStore;

inline constexpr JobKind kFilmstripKind = JobKind::Filmstrip;
inline constexpr int kFilmstripColumns = 10;
inline constexpr int kFilmstripMaxHeight = 360;

// Keyframes to show: the first, then each one at least 1 % of the duration after the last
// shown, so sparse keyframes each get a tile and dense ones are thinned to about 100.
std::vector<double> pickTiles(const std::vector<double>& keyframes, double duration);
// A select expression passing exactly the decoded frames at `picks` (times on the source's
// timeline, a subset of `keyframes`) when timestamps are kept as they are in the file.
std::string tileSelect(const std::vector<double>& picks, const std::vector<double>& keyframes, double startTime);
// Even tile width for height `h` at the video's display aspect (rotation and pixel shape applied).
int tileWidth(const Stream& video, int h);

// Whether one seek per tile beats a pass decoding every keyframe: a seek costs a process,
// the opening of the file and one decode (measured 0.1 to 0.5 s), a keyframe about 2.5 ns a
// pixel, so a pass loses only with many large keyframes per tile (intra-only video).
bool seekIsQuicker(size_t keyframes, size_t tiles, long long pixels);
// One tile by a seek of its own: the frame at `t` (a keyframe) as a JPEG file.
std::vector<std::string> seekTileArgs(const Media& m, double t, int width, int height, const std::string& out);
// The tiles `pattern` names (tile_%04d.jpg) joined into the sprite.
std::vector<std::string> joinTilesArgs(const std::string& pattern, int columns, int rows, const std::string& out);

// Without a keyframe index: passes the first decoded frame and then each one at least
// 1 % of the duration after the last passed (at most about 101 frames).
std::string thinningSelect(double duration);

struct FilmstripPlan {
    std::vector<double> seekTimes;  // set when the tiles are fetched one seek each
    std::string select;  // else the filter expression choosing the tiles
    int tiles = 0;       // how many it passes at most
    int width = 0, height = 0, columns = 0, rows = 0;
};
// Fetches each of plan.seekTimes by a seek of its own into a folder beside `spritePath`,
// joins them into the sprite and removes the folder; `progress` gets the share done.
Status drawTilesBySeeking(const Tools& tools, const Media& m, const FilmstripPlan& plan, const std::string& spritePath,
                          const Context& ctx, const std::function<void(double)>& progress);
// From the keyframe index when there is one (`keyframes` not null), else by thinning.
FilmstripPlan planFilmstrip(const Media& m, const std::vector<double>* keyframes, int h);
// Writes the sprite to `spritePath` and one frame checksum line per tile (with its
// timestamp) to standard output as each tile is decoded.
std::vector<std::string> filmstripArgs(const Media& m, const FilmstripPlan& plan, const std::string& spritePath);

// Reads the "framecrc" lines of filmstripArgs' output: the times of the frames really shown.
class TileTimes {
public:
    explicit TileTimes(double startTime) : start_(startTime) {}
    // A complete line; true when it was a frame.
    bool feed(std::string_view line);
    const std::vector<double>& times() const { return times_; }

private:
    double start_;
    double tbNum_ = 0, tbDen_ = 1;
    std::vector<double> times_;
};

// Cache files of the sprite and its index at height `h`.
std::string filmstripSpritePath(const MediaStore& store, const Media& m, int h);
std::string filmstripIndexPath(const MediaStore& store, const Media& m, int h);
// Waits for the keyframe index (going on without it when its scan failed), decodes the
// sprite and writes both files (the index last, each atomically); no file on failure.
Status runFilmstripJob(MediaStore& store, const Media& m, int h, const Context& ctx, JobCtl& ctl);
