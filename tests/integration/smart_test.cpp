// Smart and lossless cuts measured on their outputs: every source frame carries its own number
// in a stripe of 16 black or white blocks, so the frames an output shows can be read back even
// where they were re-encoded. Keyframes every 2 s, B-frames on.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "captions/srt_text.hpp"
#include "ffmpeg/command.hpp"
#include "support/fixtures.hpp"
#include "support/frame_marks.hpp"
#include "support/exact_check.hpp"
#include "support/export_suite.hpp"
#include "support/job_events.hpp"
#include "support/trimora_process.hpp"
#include "util/strings.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double fps = 25, frameDur = 1 / fps;

// The frame number drawn as 16 blocks of 20x16 pixels across the top, bit 0 on the left.
const std::string stripe =
    "color=c=black:s=320x16:r=25,format=yuv420p,geq=lum='if(bitand(floor(N/pow(2,floor(X/20))),1),235,16)':cb=128:cr=128[s];"
    "[0:v][s]overlay=0:0:shortest=1";

struct Sources {
    std::string h264;    // 64 s 320x240 H.264 High, GOP 50, 3 B-frames, AAC 48 kHz; MP4
    std::string h264id31;  // 8 s as h264, but its parameter sets use id 31 (which pieces otherwise take)
    std::string hevc10;  // 12 s HEVC Main 10, closed GOP 50, 3 B-frames, Opus; MKV
    std::string openGop; // 8 s HEVC with open GOPs (leading pictures after every keyframe); MKV
    std::string vp9;     // 1 s VP9; WebM
    std::string interlaced;  // 1 s H.264 coded as top-field-first fields; MP4
    std::string twoAudio;    // 8 s as h264, with AAC and AC-3 tracks; MKV
    std::string pcmSecond;   // 1 s H.264 with AAC and PCM tracks; MOV
    std::string hevcMp4; // 4 s HEVC 8 bit, AAC; MP4 (joined with h264 it is a mixed format)
    std::string hevc444; // 1 s HEVC 4:4:4 (the Rext profile, which the edges cannot match); MP4
    // With a 50 ms beep on every whole second of the source, so that sync can be read back:
    std::string beepH264;    // 10 s H.264, GOP 50, 3 B-frames (pyramid), AAC; MP4
    std::string beepMkvmerge;  // beepH264 remuxed by mkvmerge; MKV
    std::string beepHevc10;  // 10 s HEVC Main 10, closed GOP 50, 3 B-frames, Opus; MKV
    std::string lateAudio;   // 10 s H.264 as beepH264, its audio only from 1.28 s to 7.28 s; MP4
    std::string openGopH264; // 8 s x264 open GOP: keyframes after the first are recovery-point I pictures; MP4
    // 4 s H.264, AAC "eng" and AC-3 "fra" (the default) with titles, a global title, SubRip "deu"
    // cues "Line i" from i.1 s to i.9 s; MKV
    std::string tagged;
};

Result<std::string> run(const std::string& tool, const std::vector<std::string>& args) {
    return command(Context::background(), tool, args).output();
}

const Sources& sources() {
    static Sources s;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string dir = fixtures().dir;
        FixtureLock lock(".smart-sources.lock");
        const std::string tmp = ".tmp-" + std::to_string(getpid());
        // Made side by side: the first test of a fresh build tree, and every test waiting for
        // the lock, waits for the slowest encode instead of their sum.
        std::vector<std::future<void>> work;
        auto make = [&](std::string& path, const std::string& name, std::vector<std::string> args) {
            path = dir + "/" + name;
            if (fs::exists(path)) return;
            const std::string part = dir + "/" + tmp + "-" + name;
            args.push_back(part);
            work.push_back(std::async(std::launch::async, [args, part, path] {
                runFFmpegFixture(args);
                fs::rename(part, path);
            }));
        };
        auto src = [](int seconds) {
            return std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=" + std::to_string(seconds),
                                            "-filter_complex", stripe};
        };
        auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
            a.insert(a.end(), more);
            return a;
        };
        make(s.h264, "smart-h264-v2.mp4",
             with(src(64), {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=64", "-c:v", "libx264", "-preset", "veryfast",
                            "-bf", "3", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
                            "-c:a", "aac", "-shortest"}));
        make(s.h264id31, "smart-h264-id31-v1.mp4",
             with(src(8), {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=8", "-c:v", "libx264", "-preset", "veryfast",
                           "-bf", "3", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
                           "-x264-params", "sps-id=31", "-c:a", "aac", "-shortest"}));
        make(s.hevc10, "smart-hevc10-v2.mkv",
             with(src(12), {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=12", "-c:v", "libx265", "-preset", "veryfast",
                            "-x265-params", "keyint=50:min-keyint=50:scenecut=0:bframes=3:open-gop=0:log-level=error",
                            "-pix_fmt", "yuv420p10le", "-c:a", "libopus", "-shortest"}));
        make(s.openGop, "smart-opengop-v2.mkv",
             with(src(8), {"-c:v", "libx265", "-preset", "veryfast", "-x265-params",
                           "keyint=50:min-keyint=50:scenecut=0:bframes=3:open-gop=1:log-level=error", "-pix_fmt",
                           "yuv420p"}));
        make(s.vp9, "smart-vp9-v1.webm",
             {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-c:v", "libvpx-vp9", "-deadline", "realtime"});
        make(s.interlaced, "smart-interlaced-v1.mp4",
             {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-c:v", "libx264", "-flags", "+ildct+ilme",
              "-x264-params", "tff=1", "-pix_fmt", "yuv420p"});
        make(s.twoAudio, "smart-twoaudio-v2.mkv",
             with(src(8), {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=8", "-f", "lavfi", "-i", "sine=f=880:r=48000:d=8",
                           "-map", "1:a", "-map", "2:a", "-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "50",
                           "-keyint_min", "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a:0", "aac", "-c:a:1", "ac3",
                           "-shortest"}));
        make(s.pcmSecond, "smart-pcm2-v1.mov",
             {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i",
              "sine=d=1", "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-c:a:0", "aac", "-c:a:1",
              "pcm_s16le"});
        const std::string beep = "aevalsrc=if(lt(mod(t\\,1)\\,0.05)\\,0.5*sin(2*PI*1000*t)\\,0):s=48000:d=";
        const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "50",
                                               "-keyint_min", "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p"};
        auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        make(s.beepH264, "smart-beep-h264-v1.mp4",
             join(with(src(10), {"-f", "lavfi", "-i", beep + "10"}), join(x264, {"-c:a", "aac", "-shortest"})));
        make(s.beepHevc10, "smart-beep-hevc10-v1.mkv",
             with(src(10), {"-f", "lavfi", "-i", beep + "10", "-c:v", "libx265", "-preset", "veryfast", "-x265-params",
                            "keyint=50:min-keyint=50:scenecut=0:bframes=3:open-gop=0:log-level=error", "-pix_fmt",
                            "yuv420p10le", "-c:a", "libopus", "-shortest"}));
        // The beeps stay on the source's whole seconds: the audio's own clock starts at 1.28 s.
        make(s.lateAudio, "smart-late-audio-v1.mp4",
             join(with(src(10), {"-itsoffset", "1.28", "-f", "lavfi", "-i",
                                 "aevalsrc=if(lt(mod(t+1.28\\,1)\\,0.05)\\,0.5*sin(2*PI*1000*t)\\,0):s=48000:d=6"}),
                  join(x264, {"-c:a", "aac"})));
        make(s.openGopH264, "smart-opengop-h264-v1.mp4",
             join(src(8), join(x264, {"-x264-params", "open-gop=1"})));
        const std::string cues = dir + "/smart-tagged-cues.srt";
        {
            std::ofstream f(cues, std::ios::trunc);
            for (int i = 0; i < 4; i++) f << fmt::format("{}\n00:00:0{},100 --> 00:00:0{},900\nLine {}\n\n", i + 1, i, i, i);
        }
        make(s.tagged, "smart-tagged-v1.mkv",
             with(src(4), {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=4", "-f", "lavfi", "-i", "sine=f=880:r=48000:d=4",
                           "-i", cues, "-map", "1:a", "-map", "2:a", "-map", "3:s", "-c:s", "srt", "-metadata:s:s:0",
                           "language=deu", "-c:v", "libx264", "-preset", "veryfast", "-g", "50",
                           "-c:a:0", "aac", "-c:a:1", "ac3", "-metadata", "title=Harbour walk", "-metadata:s:a:0",
                           "language=eng", "-metadata:s:a:0", "title=Commentary", "-metadata:s:a:1", "language=fra",
                           "-metadata:s:a:1", "title=Version française", "-disposition:a:0", "0", "-disposition:a:1",
                           "default", "-shortest"}));
        make(s.hevc444, "smart-hevc444-v1.mp4",
             {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-c:v", "libx265", "-preset", "ultrafast",
              "-x265-params", "log-level=error", "-pix_fmt", "yuv444p"});
        make(s.hevcMp4, "smart-hevc8-v2.mp4",
             with(src(4), {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=4", "-c:v", "libx265", "-preset", "veryfast",
                           "-x265-params", "keyint=50:min-keyint=50:scenecut=0:open-gop=0:log-level=error", "-pix_fmt",
                           "yuv420p", "-c:a", "aac", "-shortest"}));
        for (auto& w : work) w.get();
        // Remuxed from a file made above.
        s.beepMkvmerge = dir + "/smart-beep-mkvmerge-v1.mkv";
        if (!fs::exists(s.beepMkvmerge)) {
            const std::string part = dir + "/" + tmp + "-mkvmerge.mkv";
            auto r = run("mkvmerge", {"-q", "-o", part, s.beepH264});
            ASSERT_TRUE(r) << r.error().message();
            fs::rename(part, s.beepMkvmerge);
        }
    });
    return s;
}

// The drawn counter of each frame: `extra` picks which frames.
std::vector<int> readCounters(const std::string& path, const std::vector<std::string>& extra) {
    return readFrameMarks(path, extra);
}

// The frame numbers an output shows, in order.
std::vector<int> counters(const std::string& path) { return readCounters(path, {}); }

// The frame number shown at `t` seconds, decoded from the keyframe before it: a decoder that
// starts there has seen none of the parameter sets carried earlier in the stream.
std::optional<int> counterAt(const std::string& path, double t) {
    auto n = readCounters(path, {"-ss", fmt::format("{:.3f}", t)});
    if (n.empty()) return std::nullopt;
    return n.front();
}

// The first video stream's format and decoder configuration ("extradata": avcC, hvcC, as
// ffprobe dumps it), in one run; empty when there is none.
json videoFormatOf(const std::string& path) {
    auto out = run("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_data", "-show_entries",
                               "stream=codec_name,pix_fmt,width,height,codec_tag_string,extradata", "-of", "json", path});
    auto j = out ? json::parse(*out, nullptr, false) : json();
    const auto streams = j.is_object() ? j.value("streams", json::array()) : json::array();
    return streams.empty() ? json::object() : streams[0];
}

// A source's decoder configuration, read once per process (the sources do not change).
std::string sourceConfigOf(const std::string& path) {
    static std::mutex mu;
    static std::map<std::string, std::string> known;
    std::lock_guard lk(mu);
    auto it = known.find(path);
    if (it == known.end()) it = known.emplace(path, videoFormatOf(path).value("extradata", "")).first;
    return it->second;
}

std::vector<int> range(int from, int to) {  // [from, to)
    std::vector<int> v;
    for (int i = from; i < to; i++) v.push_back(i);
    return v;
}

// Hashes of the video packets as stored (a stream copy keeps them byte for byte).
std::vector<std::string> packetHashes(const std::string& path) {
    auto out = run("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-c", "copy", "-f", "framemd5", "-"});
    std::vector<std::string> h;
    if (!out) return h;
    for (auto& line : split(*out, "\n")) {
        if (line.empty() || line[0] == '#') continue;
        auto comma = line.rfind(',');
        if (comma != std::string::npos) h.push_back(trim(line.substr(comma + 1)));
    }
    return h;
}

struct StreamTimes {
    std::vector<double> pts;  // presentation times, sorted
    double start = 0, end = 0;
};

// An output read once for all its checks: its frame numbers, its decoders' complaints and its
// sound from one decode, its streams' packet times from one ffprobe.
struct OutputRead {
    std::vector<int> frames;
    std::vector<std::string> errors;
    StreamTimes video, audio, audio2;  // the first video, first and second audio streams
    double videoOffset = 0;            // start of the first video frame after the file's start
    std::vector<int16_t> sound;        // the first audio track, 48 kHz mono from the file's start
    std::vector<std::string> audioCodecs;  // of every audio track, in order
};

OutputRead readOutput(const std::string& path) {
    OutputRead r;
    MarkedRaw raw;
    auto marked = readMarked(path, &raw);
    for (auto& f : marked.frames) r.frames.push_back(f.n);
    r.errors = marked.errors;
    r.sound = std::move(raw.sound);
    auto j = json::parse(raw.probe, nullptr, false);
    if (!j.is_object()) return r;  // the failed probe is among the errors
    auto number = [](const json& o, const char* key) {
        double v = 0;
        return o.contains(key) && o[key].is_string() && parseDouble(o[key].get<std::string>(), v) ? v : NAN;
    };
    std::map<int, StreamTimes*> byIndex;
    std::vector<StreamTimes*> audioSlots = {&r.audio, &r.audio2};
    size_t audios = 0;
    double videoStart = NAN;
    for (auto& st : j.value("streams", json::array())) {
        const std::string type = st.value("codec_type", "");
        if (type == "audio") r.audioCodecs.push_back(st.value("codec_name", ""));
        if (type == "video" && !byIndex.contains(-1)) {
            byIndex[st.value("index", -2)] = &r.video;
            byIndex[-1] = nullptr;  // the first video stream is taken
            videoStart = number(st, "start_time");
        } else if (type == "audio" && audios < audioSlots.size()) {
            byIndex[st.value("index", -2)] = audioSlots[audios++];
        }
    }
    const double fileStart = number(j.value("format", json::object()), "start_time");
    if (!std::isnan(videoStart) && !std::isnan(fileStart)) r.videoOffset = videoStart - fileStart;
    std::map<StreamTimes*, double> lastEnd;
    for (auto& p : j.value("packets", json::array())) {
        auto it = byIndex.find(p.value("stream_index", -2));
        const double t = number(p, "pts_time");
        if (it == byIndex.end() || !it->second || std::isnan(t)) continue;
        const double d = number(p, "duration_time");
        it->second->pts.push_back(t);
        lastEnd[it->second] = std::max(lastEnd[it->second], t + (std::isnan(d) ? 0 : d));
    }
    for (StreamTimes* st : {&r.video, &r.audio, &r.audio2}) {
        std::sort(st->pts.begin(), st->pts.end());
        if (!st->pts.empty()) st->start = st->pts.front();
        st->end = lastEnd[st];
    }
    return r;
}

// Everything a cut must be, whatever its method: clean decode, a rising timeline without gaps
// or repeats, audio beside the video from start to end.
void expectSound(const OutputRead& r, bool audio, double audioFrame) {
    EXPECT_EQ(join(r.errors, "\n"), "");
    const auto& v = r.video;
    ASSERT_FALSE(v.pts.empty());
    for (size_t i = 1; i < v.pts.size(); i++) {
        EXPECT_GT(v.pts[i], v.pts[i - 1] + 0.001) << "repeated time at " << v.pts[i];
        EXPECT_LE(v.pts[i] - v.pts[i - 1], frameDur * 1.01) << "gap before " << v.pts[i];
    }
    if (!audio) return;
    const auto& a = r.audio;
    ASSERT_FALSE(a.pts.empty());
    EXPECT_LE(std::fabs(a.start - v.start), audioFrame + 0.001) << "start offset";
    EXPECT_LE(std::fabs(a.end - v.end), frameDur + 0.001) << "end offset";
}

// For every beep the output plays: how far from a whole second of its source it sounds, in
// seconds. The source time of an output time is read from the counter of the frame shown then.
std::vector<double> beepErrors(const OutputRead& read) {
    std::vector<double> errors;
    const auto& frames = read.frames;
    const double audioStart = -read.videoOffset;
    size_t quiet = 48000;
    for (size_t i = 0; i < read.sound.size(); i++) {
        const int x = read.sound[i];
        if (std::abs(x) <= 3000) {
            quiet++;
            continue;
        }
        // A beep starts after more than 50 ms of silence.
        if (quiet > 2400) {
            const double t = audioStart + static_cast<double>(i) / 48000;
            const auto j = static_cast<size_t>(std::floor(t / frameDur));
            if (j < frames.size()) {
                const double src = frames[j] * frameDur + (t - static_cast<double>(j) * frameDur);
                errors.push_back(src - std::round(src));
            }
        }
        quiet = 0;
    }
    return errors;
}

// Every beep within one AAC frame of its picture.
void expectBeepsInSync(const std::string& path, const OutputRead& read, size_t atLeast) {
    auto errors = beepErrors(read);
    EXPECT_GE(errors.size(), atLeast) << path;
    for (double e : errors) EXPECT_LE(std::fabs(e), 1024.0 / 48000) << "a beep " << e * 1000 << " ms off";
}

class Cuts : public ExportSuite {
protected:
    static void SetUpTestSuite() {
        sources();
        startApp();
    }

    // A source is probed once per test: the program would read it again each time.
    std::string id(const std::string& path) {
        auto& known = ids[path];
        if (known.empty()) known = probeVia(*app, path).value("id", "");
        return known;
    }
    std::map<std::string, std::string> ids;
    static json clipOf(const std::string& src, double in, double out) {
        return json{{"src", src}, {"in", in}, {"out", out}};
    }

    // Runs the export to the end; the final job record.
    json exportNow(json body) {
        body["overwrite"] = true;
        return runExport(body, nullptr, 300s);
    }
};

TEST_F(Cuts, SmartIsFrameExactAndPlaysThrough) {
    const auto& s = sources();
    struct Case {
        const char* name;
        std::string src;  // path
        std::vector<std::pair<int, int>> frames;  // per clip: first frame, frame after the last
        const char* ext;
        bool audio;
        double audioFrame;
        std::string lastFrom = {};  // the last clip's source, when it is another one
    };
    const std::vector<Case> cases = {
        // Head re-encoded, tail copied up to Out (frames 200..224 form a decode-order prefix).
        {"h264 to mp4, tail copied", s.h264, {{78, 225}}, "mp4", true, 1024.0 / 48000},
        // Tail re-encoded: the B-frames before Out need a later P-frame.
        {"h264 to mp4, tail encoded", s.h264, {{78, 226}}, "mp4", true, 1024.0 / 48000},
        // Three clips: one inside a single GOP (no keyframe: all re-encoded), one starting on a keyframe.
        {"h264 join to mkv", s.h264, {{78, 226}, {260, 290}, {300, 377}}, "mkv", true, 1024.0 / 48000},
        // The pieces' own parameter sets must not take the id the source uses.
        {"h264 whose sets use id 31", s.h264id31, {{10, 130}}, "mp4", true, 1024.0 / 48000},
        // Two configurations in one stream: every piece carries its own in band.
        {"two h264 sources joined", s.h264, {{78, 226}, {10, 130}}, "mp4", true, 1024.0 / 48000, s.h264id31},
        {"hevc 10 bit to mkv", s.hevc10, {{31, 162}}, "mkv", true, 0.02},
        {"hevc 10 bit join to mp4", s.hevc10, {{31, 162}, {200, 251}}, "mp4", true, 0.02},
        // Open GOPs cannot be copied from their keyframes: the clip is re-encoded whole, still exact.
        {"hevc open gop", s.openGop, {{31, 112}}, "mkv", false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        json clips = json::array();
        std::vector<int> want;
        for (size_t k = 0; k < c.frames.size(); k++) {
            auto [a, b] = c.frames[k];
            const std::string& from = k + 1 == c.frames.size() && !c.lastFrom.empty() ? c.lastFrom : c.src;
            clips.push_back(clipOf(id(from), a * frameDur, b * frameDur));
            auto r = range(a, b);
            want.insert(want.end(), r.begin(), r.end());
        }
        const std::string output = out.file(std::string("smart.") + c.ext);
        auto job = exportNow({{"clips", clips}, {"mode", "smart"}, {"join", true}, {"output", output}});
        ASSERT_EQ(job["state"], "done") << job.dump();
        const auto read = readOutput(output);
        EXPECT_EQ(read.frames, want);
        expectSound(read, c.audio, c.audioFrame);
        const json format = videoFormatOf(output);
        ASSERT_TRUE(format.contains("codec_name")) << format.dump();
        const std::string tag = format.value("codec_tag_string", "");
        if (std::string(c.ext) == "mp4") {
            EXPECT_TRUE(tag == "avc3" || tag == "hev1") << tag;
        }
        if (c.src == s.hevc10) {
            EXPECT_EQ(format.value("pix_fmt", ""), "yuv420p10le");
        }
        // The output keeps the (first) source's configuration, for MKV its codec private.
        EXPECT_EQ(format.value("extradata", ""), sourceConfigOf(c.src));
        EXPECT_EQ(filesIn(out.path()), std::vector<std::string>{fs::path(output).filename().string()});
        fs::remove(output);
    }
}

TEST_F(Cuts, SmartCopiesTheMiddle) {
    const auto& s = sources();
    const std::string output = out.file("long.mp4");
    // Sixty seconds from 1.08 s: the frames up to the keyframe at 2 s and the tail's last two are
    // re-encoded.
    auto job = exportNow({{"clips", {clipOf(id(s.h264), 27 * frameDur, 27 * frameDur + 60)}},
                          {"mode", "smart"},
                          {"output", output},
                          {"join", true}});
    ASSERT_EQ(job["state"], "done") << job.dump();
    auto src = packetHashes(s.h264), got = packetHashes(output);
    ASSERT_FALSE(got.empty());
    std::multiset<std::string> pool(src.begin(), src.end());
    size_t same = std::count_if(got.begin(), got.end(), [&](const std::string& h) { return pool.contains(h); });
    EXPECT_GE(same * 10, got.size() * 9) << same << " of " << got.size() << " packets copied";
    // Keyframes included, every copied packet is the source's: only frames 27..49 and the last
    // two (B-frames whose reference lies past Out) were re-encoded.
    EXPECT_EQ(got.size() - same, 25u);
    EXPECT_EQ(got.size(), 1500u);
    expectSound(readOutput(output), true, 1024.0 / 48000);
    // Frames 777 and 1402 (31.08 s and 56.08 s into the output) decoded from their keyframes.
    EXPECT_EQ(counterAt(output, 750 * frameDur), std::optional<int>(777));
    EXPECT_EQ(counterAt(output, 1375 * frameDur), std::optional<int>(1402));
}

TEST_F(Cuts, SmartKeepsEveryAudioTrackWhenAsked) {
    const auto& s = sources();
    for (bool all : {true, false}) {
        SCOPED_TRACE(all ? "all tracks" : "first track");
        const std::string output = out.file("tracks.mkv");
        auto job = exportNow({{"clips", {clipOf(id(s.twoAudio), 10 * frameDur, 130 * frameDur)}},
                              {"mode", "smart"},
                              {"allAudio", all},
                              {"output", output},
                              {"join", true}});
        ASSERT_EQ(job["state"], "done") << job.dump();
        const auto read = readOutput(output);
        EXPECT_EQ(read.frames, range(10, 130));
        expectSound(read, true, 1024.0 / 48000);
        EXPECT_EQ(read.audioCodecs, (all ? std::vector<std::string>{"aac", "ac3"} : std::vector<std::string>{"aac"}));
        if (all) {
            // The second track keeps pace too: within one of its frames at the start, one video
            // frame at the end.
            const auto &v = read.video, &a = read.audio2;
            ASSERT_FALSE(a.pts.empty());
            EXPECT_LE(std::fabs(a.start - v.start), 1536.0 / 48000 + 0.001);
            EXPECT_LE(std::fabs(a.end - v.end), frameDur + 0.001);
        }
        fs::remove(output);
    }
}

TEST_F(Cuts, SmartRefusals) {
    const auto& s = sources();
    const auto& fx = fixtures();
    const std::string h264 = id(s.h264);
    struct Case {
        const char* name;
        json body;
        std::string message;  // a part of the reply's error
    };
    const std::vector<Case> cases = {
        {"vp9", {{"clips", {clipOf(id(s.vp9), 0, 0.5)}}}, "but smart-vp9-v1.webm is vp9; choose Re-encode"},
        {"mpeg-2", {{"clips", {clipOf(id(fx.mpeg2Small), 0, 0.5)}}}, "is mpeg2video; choose Re-encode"},
        {"hevc 4:4:4", {{"clips", {clipOf(id(s.hevc444), 0, 0.5)}}}, "of the Rext profile in smart-hevc444-v1.mp4"},
        {"interlaced", {{"clips", {clipOf(id(s.interlaced), 0, 0.5)}}},
         "but smart-interlaced-v1.mp4 is interlaced; choose Re-encode"},
        {"every track, one of them pcm", {{"clips", {clipOf(id(s.pcmSecond), 0, 0.5)}}, {"allAudio", true}},
         "cannot do for pcm_s16le audio (track 2) in smart-pcm2-v1.mov; keep the first track only"},
        {"mixed formats", {{"clips", {clipOf(h264, 0, 1), clipOf(id(s.hevcMp4), 0, 1)}}, {"join", true}},
         "Smart join needs all sources to have the same format"},
        {"captions", {{"clips", {clipOf(h264, 0, 1)}}, {"captions", {{h264, "/nonexistent.srt"}}}},
         "smart export cannot add captions"},
        {"webm output", {{"clips", {clipOf(h264, 0, 1)}}, {"output", out.file("a.webm")}},
         "smart export writes .mp4, .mov or .mkv outputs"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        c.body["mode"] = "smart";
        if (!c.body.contains("output")) c.body["output"] = out.file("a.mp4");
        auto r = app->post("/api/export", c.body.dump());
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_NE(json::parse(r.body).value("error", "").find(c.message), std::string::npos) << r.body;
    }
    EXPECT_TRUE(filesIn(out.path()).empty());
}

}  // namespace

namespace {

// Consecutive runs of frame numbers: {first, last} each.
std::vector<std::pair<int, int>> runsOf(const std::vector<int>& n) {
    std::vector<std::pair<int, int>> r;
    for (int x : n) {
        if (!r.empty() && x == r.back().second + 1) r.back().second = x;
        else r.push_back({x, x});
    }
    return r;
}

TEST_F(Cuts, LosslessEndsAtOutAndJoinsWithoutHeldFrames) {
    const auto& s = sources();
    const std::string h264 = id(s.h264), hevc = id(s.hevc10);
    struct Case {
        const char* name;
        std::string src;
        std::vector<std::pair<int, int>> frames;  // per clip: first frame, frame after the last
        const char* ext;
        double audioFrame;
    };
    const std::vector<Case> cases = {
        {"h264 clip", h264, {{78, 226}}, "mp4", 1024.0 / 48000},
        {"h264 short clip", h264, {{110, 123}}, "mp4", 1024.0 / 48000},
        {"h264 join", h264, {{78, 226}, {260, 290}, {300, 377}}, "mkv", 1024.0 / 48000},
        {"hevc join", hevc, {{31, 162}, {210, 251}}, "mkv", 0.02},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        json clips = json::array();
        for (auto [a, b] : c.frames) clips.push_back(clipOf(c.src, a * frameDur, b * frameDur));
        const std::string output = out.file(std::string("lossless.") + c.ext);
        auto job = exportNow({{"clips", clips}, {"mode", "copy"}, {"join", true}, {"output", output}});
        ASSERT_EQ(job["state"], "done") << job.dump();
        // Each clip: from the keyframe at or before In (every 50 frames) to at most the frame
        // before Out, and no more than a B-frame group short of it.
        const auto read = readOutput(output);
        auto runs = runsOf(read.frames);
        ASSERT_EQ(runs.size(), c.frames.size()) << ::testing::PrintToString(runs);
        for (size_t i = 0; i < runs.size(); i++) {
            EXPECT_EQ(runs[i].first, c.frames[i].first / 50 * 50);
            EXPECT_LE(runs[i].second, c.frames[i].second - 1);
            EXPECT_GE(runs[i].second, c.frames[i].second - 4);
        }
        // A single clip into MP4 keeps, past Out, the packets its last B-frames need and hides
        // them with its edit list: its packets are not its timeline (the corpus table checks the
        // decoded one, audio included).
        if (c.frames.size() > 1) expectSound(read, true, c.audioFrame);
        fs::remove(output);
    }
}

}  // namespace

namespace {

TEST_F(Cuts, SmartSeparateFilesKeepRotation) {
    const auto& fx = fixtures();
    const std::string h264 = id(sources().h264), rotated = id(fx.rotated);
    const std::string output = out.file("part.mp4");
    auto job = exportNow({{"clips", {clipOf(h264, 78 * frameDur, 226 * frameDur), clipOf(rotated, 0.2, 2.5)}},
                          {"mode", "smart"},
                          {"join", false},
                          {"output", output}});
    ASSERT_EQ(job["state"], "done") << job.dump();
    EXPECT_EQ(filesIn(out.path()), (std::vector<std::string>{"part_01.mp4", "part_02.mp4"}));
    EXPECT_EQ(counters(out.file("part_01.mp4")), range(78, 226));
    auto rotation = [](const std::string& path) {
        auto r = run("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream_side_data=rotation",
                                 "-of", "csv=p=0", path});
        return r ? trim(*r) : std::string("error");
    };
    EXPECT_EQ(rotation(out.file("part_02.mp4")), rotation(fx.rotated));
    EXPECT_NE(rotation(fx.rotated), "");
}

}  // namespace

namespace {

// Out one to four frames past a keyframe (the copy would hold only frames decoded before that
// keyframe is shown), audio cut beside it, on every kind of source a smart cut takes.
TEST_F(Cuts, SmartShortCopiesAndAudioInSync) {
    const auto& s = sources();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::pair<int, int>>> clips;  // source, [first frame, frame after the last)
        const char* ext;
    };
    const std::vector<Case> cases = {
        {"h264, Out one frame past a keyframe", {{s.beepH264, {51, 101}}}, "mp4"},
        {"h264, from the start, Out three frames past", {{s.beepH264, {1, 53}}}, "mp4"},
        {"h264 from mkvmerge", {{s.beepMkvmerge, {51, 102}}}, "mkv"},
        {"hevc 10 bit with opus", {{s.beepHevc10, {51, 101}}, {s.beepHevc10, {1, 54}}}, "mkv"},
        {"two sources joined", {{s.beepH264, {51, 104}}, {s.beepMkvmerge, {1, 53}}}, "mp4"},
        {"long middle copy", {{s.beepH264, {30, 230}}}, "mov"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        json clips = json::array();
        std::vector<int> want;
        size_t seconds = 0;
        for (auto& [src, frames] : c.clips) {
            clips.push_back(clipOf(id(src), frames.first * frameDur, frames.second * frameDur));
            auto r = range(frames.first, frames.second);
            want.insert(want.end(), r.begin(), r.end());
            seconds += static_cast<size_t>((frames.second - 1) / 25 - (frames.first + 24) / 25 + 1);
        }
        const std::string output = out.file(std::string("short.") + c.ext);
        auto job = exportNow({{"clips", clips}, {"mode", "smart"}, {"join", true}, {"output", output}});
        ASSERT_EQ(job["state"], "done") << job.dump();
        const auto read = readOutput(output);
        EXPECT_EQ(read.frames, want);
        expectSound(read, true, 0.0215);
        expectBeepsInSync(output, read, seconds);
        fs::remove(output);
    }
}

// Audio that starts late or ends early: silence where the source has none, the rest in its
// place, and clips past the end of the audio still exported.
TEST_F(Cuts, SmartAudioThatStartsLateOrEnds) {
    const auto& s = sources();
    const std::string late = id(s.lateAudio);
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> frames;
        size_t beeps;  // whole seconds of the source inside the clips where its audio plays
        bool audio;    // the output has an audio track
    };
    const std::vector<Case> cases = {
        {"starts before the audio", {{0, 150}}, 4, true},
        {"inside the audio", {{40, 160}}, 4, true},
        {"past the end of the audio", {{190, 240}}, 0, false},
        {"join: inside, then past the end", {{40, 110}, {190, 240}}, 2, true},
        {"join: past the end, then inside", {{190, 240}, {40, 110}}, 2, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        json clips = json::array();
        std::vector<int> want;
        for (auto [a, b] : c.frames) {
            clips.push_back(clipOf(late, a * frameDur, b * frameDur));
            auto r = range(a, b);
            want.insert(want.end(), r.begin(), r.end());
        }
        const std::string output = out.file("late.mp4");
        auto job = exportNow({{"clips", clips}, {"mode", "smart"}, {"join", true}, {"output", output}});
        ASSERT_EQ(job["state"], "done") << job.dump();
        const auto read = readOutput(output);
        EXPECT_EQ(read.frames, want);
        expectSound(read, false, 0);
        EXPECT_EQ(!read.audioCodecs.empty(), c.audio);
        if (c.audio) expectBeepsInSync(output, read, c.beeps);
        fs::remove(output);
    }
}

// x264's open GOPs start with recovery-point I pictures, not IDR: a copy may not start there
// (decoders reorder or drop what follows), whether or not leading pictures precede them.
TEST_F(Cuts, SmartOpenGopH264) {
    const std::string src = id(sources().openGopH264);
    for (auto [a, b] : std::vector<std::pair<int, int>>{{140, 195}, {10, 130}, {60, 111}}) {
        SCOPED_TRACE(fmt::format("frames {}..{}", a, b));
        const std::string output = out.file("open.mp4");
        auto job = exportNow({{"clips", {clipOf(src, a * frameDur, b * frameDur)}},
                              {"mode", "smart"},
                              {"join", true},
                              {"output", output}});
        ASSERT_EQ(job["state"], "done") << job.dump();
        const auto read = readOutput(output);
        EXPECT_EQ(read.frames, range(a, b));
        expectSound(read, false, 0);
        fs::remove(output);
    }
}

// A lossless clip from such a recovery point has the right frames, but what follows it names
// references from before the cut: the check says so before export, naming the clip. Joined
// after another clip, with no IDR to reset the picture order, its frames would mix with that
// clip's: both routes refuse.
TEST_F(Cuts, LosslessFromAnOpenGopRecoveryPoint) {
    const std::string open = id(sources().openGopH264), closed = id(sources().h264);
    const json firstGop = clipOf(open, 10 * frameDur, 40 * frameDur), later = clipOf(open, 60 * frameDur, 90 * frameDur);
    struct Case {
        const char* name;
        json clips;
        const char* mode;
        bool join;
        std::vector<std::string> noticed;  // the clips' numbers the notices name
        std::string refused;               // the clip's number the refusal names
    };
    const std::vector<Case> cases = {
        {"after a recovery point", {later}, "copy", true, {"clip 1 "}, ""},
        {"inside the first GOP (an IDR)", {firstGop}, "copy", true, {}, ""},
        {"joined: first clip", {later, firstGop}, "copy", true, {"clip 1 "}, ""},
        {"joined: a later clip", {firstGop, later}, "copy", true, {}, "clip 2 "},
        {"separate files", {firstGop, later}, "copy", false, {"clip 2 "}, ""},
        {"closed GOP", {clipOf(closed, 60 * frameDur, 90 * frameDur)}, "copy", true, {}, ""},
        {"smart re-encodes what it must", {firstGop, later}, "smart", true, {}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        json body = {{"clips", c.clips}, {"mode", c.mode}, {"join", c.join}, {"output", out.file("open-check.mp4")}};
        auto r = app->post("/api/export/check", body.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        auto j = json::parse(r.body, nullptr, false);
        auto clipNamed = [](const std::string& text) {
            auto at = text.find("clip ");
            return at == std::string::npos ? text : text.substr(at, text.find(' ', at + 5) + 1 - at);
        };
        std::vector<std::string> noticed;
        for (auto& w : j.value("warnings", json::array()))
            if (w.get<std::string>().find("open GOP") != std::string::npos) noticed.push_back(clipNamed(w));
        EXPECT_EQ(noticed, c.noticed) << r.body;
        if (c.refused.empty()) {
            EXPECT_TRUE(j.value("ok", false)) << r.body;
            continue;
        }
        ASSERT_EQ(j.value("problems", json::array()).size(), 1u) << r.body;
        const std::string problem = j["problems"][0];
        EXPECT_EQ(clipNamed(problem), c.refused);
        EXPECT_NE(problem.find("open GOP"), std::string::npos) << problem;
        auto started = app->post("/api/export", body.dump());
        EXPECT_EQ(started.status, 400) << started.body;
        EXPECT_EQ(json::parse(started.body, nullptr, false).value("error", ""), problem);
    }
}

}  // namespace

namespace {

// Language, title and default flag of every kept track and the source's own tags survive; the
// subtitle track is cut with the clips (a cue running across a cut is shortened) and converted
// where the container needs it.
TEST_F(Cuts, SmartKeepsTagsAndSubtitles) {
    const std::string src = id(sources().tagged);
    for (std::string ext : {"mkv", "mp4"}) {
        SCOPED_TRACE(ext);
        const std::string output = out.file("tagged." + ext);
        auto job = exportNow({{"clips", {clipOf(src, 10 * frameDur, 90 * frameDur), clipOf(src, 50 * frameDur, 75 * frameDur)}},
                              {"mode", "smart"},
                              {"allAudio", true},
                              {"join", true},
                              {"output", output}});
        ASSERT_EQ(job["state"], "done") << job.dump();
        auto got = run("ffprobe", {"-v", "error", "-show_entries",
                                   "stream=codec_type,codec_name:stream_tags=language,title:stream_disposition=default:"
                                   "format_tags=title",
                                   "-of", "json", output});
        ASSERT_TRUE(got);
        auto j = json::parse(*got);
        EXPECT_EQ(j["format"]["tags"].value("title", ""), "Harbour walk");
        std::vector<std::string> streams;
        for (auto& st : j["streams"]) {
            if (st["codec_type"] == "video" || st["codec_name"] == "bin_data") continue;  // MP4's chapter track
            auto tags = st.value("tags", json::object());
            std::string line = fmt::format("{} {} {}", st.value("codec_name", ""), tags.value("language", ""),
                                           st["disposition"].value("default", -1));
            if (ext == "mkv") line.append(" ").append(tags.value("title", ""));  // MP4 has no track titles
            streams.push_back(trim(line));
        }
        const std::vector<std::string> want =
            ext == "mkv" ? std::vector<std::string>{"aac eng 0 Commentary", "ac3 fra 1 Version française", "subrip deu 0"}
                         : std::vector<std::string>{"aac eng 0", "ac3 fra 1", "mov_text deu 1"};  // MP4 enables
                                                                                                 // a type's only track
        EXPECT_EQ(streams, want);
        auto srt = run("ffmpeg", {"-v", "error", "-i", output, "-map", "0:s:0", "-f", "srt", "-"});
        ASSERT_TRUE(srt);
        std::vector<std::string> cues;
        for (auto& c : parseSRT(*srt)) cues.push_back(fmt::format("{:.1f}-{:.1f} {}", c.Start, c.End, c.Text));
        // Clip 1 shows 0.4 s to 3.6 s, clip 2 2.0 s to 3.0 s from 3.2 s on.
        EXPECT_EQ(cues, (std::vector<std::string>{"0.0-0.5 Line 0", "0.7-1.5 Line 1", "1.7-2.5 Line 2", "2.7-3.2 Line 3",
                                                  "3.3-4.1 Line 2"}));
        EXPECT_EQ(counters(output).size(), 105u);
        fs::remove(output);
    }
}

}  // namespace
