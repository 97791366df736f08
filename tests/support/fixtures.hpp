#pragma once
// Media files made with ffmpeg's lavfi sources, once per build tree: each file's name carries
// a digest of its recipe, so a changed recipe makes a new file and parallel test processes
// share finished ones (each is written under a temporary name and renamed into place).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

class TrimoraProcess;

struct Fixtures {
    std::string dir;
    // 3 s of testsrc2 320x240 at 30 fps, H.264 with a keyframe on every whole second
    // (GOP 30, no scene cuts, no B-frames), plus a 440 Hz sine as AAC; MP4.
    std::string basic;
    // 1 s 720x576 H.264 with sample aspect ratio 16:15 (shown as 768x576); MP4, no audio.
    std::string anamorphic;
    // `basic` with a -90 degree display matrix (shown as 240x320); MP4.
    std::string rotated;
    // 2 s AAC in M4A, no video.
    std::string audioOnly;
    // 1 s MP3 with a 64x64 JPEG cover picture.
    std::string audioCover;
    // MP4 holding only a cover picture: neither a main video nor an audio stream.
    std::string coverOnly;
    // 1 s H.264 with two audio streams (AAC 440 Hz, AAC 880 Hz); MKV.
    std::string twoAudio;
    // 2 s H.264 (GOP 25) in MPEG-TS, whose start time is 1.4 s.
    std::string startOffset;
    // 1 s 1920x1080 MPEG-2 video with MP2 audio in MPEG-PS (a browser cannot play it).
    std::string mpeg2HD;
    // 1 s 640x360 MPEG-2 video with MP2 audio in MPEG-PS.
    std::string mpeg2Small;
    // 1 s 96x359 FFV1 video without audio; MKV.
    std::string oddHeight;
    // 1 s 96x541 FFV1 video without audio; MKV.
    std::string tall;
    // A text file that is no media at all.
    std::string notMedia;
};

// Made at the first call (in parallel), shared by every later call of the process.
const Fixtures& fixtures();

// Held while a test process makes files shared by the build tree: parallel test processes wait
// for the first maker instead of encoding the same files side by side. `name` is a lock file
// in the fixtures folder, one per set of files.
class FixtureLock {
public:
    explicit FixtureLock(const std::string& name);
    ~FixtureLock();
    FixtureLock(const FixtureLock&) = delete;
    FixtureLock& operator=(const FixtureLock&) = delete;

private:
    int fd_;
};

// Writes an executable script (for fake tools).
void writeScript(const std::string& path, const std::string& body);

// Runs ffmpeg with `args` (after "-hide_banner -loglevel error -nostdin -y"); throws on failure.
void runFFmpegFixture(const std::vector<std::string>& args);

// POST /api/probe with `path`; the decoded reply (an "error" member when it failed), and
// the HTTP status in `status` when given.
nlohmann::json probeVia(const TrimoraProcess& p, const std::string& path, int* status = nullptr);

// Copies `from` to `to` (for sources a test may touch, rename or delete).
void copyFile(const std::string& from, const std::string& to);

// A running process's nice value as the kernel keeps it (/proc/<pid>/stat); nullopt when it
// cannot be read (the process is gone).
std::optional<int> processNice(int pid);
// The nice value a background child of ours should run at.
int expectedBackgroundNice();

}  // namespace testing_support
