/*
 * Produces a set of short test videos covering many codecs, containers and timing cases, and hands
 * them out by name. Each recipe is either a list of ffmpeg arguments or a function that derives
 * the file from other sources. On first use in a process all file names are worked out, then
 * missing files are built under a lock, plain recipes in parallel and derived ones afterwards,
 * since they read the plain ones. The names carry a digest of the recipe, so finished files are
 * reused by later runs and an edited recipe gets a new file.
 */
#include "support/corpus.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "ffmpeg/command.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"
#include "support/frame_marks.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace testing_support {
namespace {

using Args = std::vector<std::string>;

// Lets a recipe read from left to right as inputs, maps, then codecs. That order matters, because
// ffmpeg applies options to the next file named after them.
Args operator+(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Video of `seconds` at `rate` with every frame numbered; `tail` goes after the marks (a frame
// selection must come before them, so the numbers count the frames kept).
Args markedVideo(int w, int h, const std::string& rate, double seconds, const std::string& select = "") {
    // The rate stays text so that a fraction such as 24000/1001 reaches ffmpeg exactly. With "25"
    // and 6 seconds the source yields 150 frames.
    std::string chain = fmt::format("testsrc2=s={}x{}:r={}:d={}", w, h, rate, seconds);
    // The vfr recipe's expression keeps all 60 frames of the first 2 seconds and every third of
    // the next 60, so 80 frames are left and numbered without gaps.
    if (!select.empty()) chain += "," + select;
    return {"-f", "lavfi", "-i", chain + "," + frameMarkFilter(w)};
}

// The tone sounds only during the first 0.06 s of each second, and the rest is silence. The inner
// quotes keep the commas of the expression from being read as separators between filters.
Args beeps(double seconds, int freq = 1000) {
    return {"-f", "lavfi", "-i",
            fmt::format("aevalsrc='0.5*sin(2*PI*{}*t)*lt(mod(t,1),0.06)':s=48000:d={}", freq, seconds)};
}

// Equal largest and smallest keyframe distances, with scene cuts off, put a keyframe exactly every
// gop frames: 25 at 25 fps gives one at 0 s, 1 s, 2 s and so on. Three B-frames with a pyramid
// make the decoding order differ from the display order.
Args x264(int gop, const std::string& extra = "") {
    Args a = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", std::to_string(gop), "-keyint_min",
              std::to_string(gop), "-sc_threshold", "0", "-bf", "3", "-b-pyramid", "normal"};
    if (!extra.empty()) a = a + Args{"-x264-params", extra};
    return a;
}

// The keyframe spacing is fixed as in x264(), but passed through the encoder's own parameter
// string, where the gop fills both limits. The open flag decides whether frames before a keyframe
// may refer to the group ahead of it.
Args x265(int gop, bool open, bool tenBit) {
    return {"-c:v", "libx265", "-preset", "veryfast", "-pix_fmt", tenBit ? "yuv420p10le" : "yuv420p", "-x265-params",
            fmt::format("keyint={0}:min-keyint={0}:scenecut=0:bframes=3:b-pyramid=1:open-gop={1}:log-level=error", gop,
                        open ? 1 : 0)};
}

const Args aac = {"-c:a", "aac", "-b:a", "64k"};
// Expects the video as the first input and the beeps as the second, so it has to follow exactly
// those two in a recipe.
const Args bothMapped = {"-map", "0:v", "-map", "1:a"};

// When make is set the arguments are not run, and recipes of that kind leave them empty. The path
// in src is filled in by corpus(), not by the table.
struct CorpusRecipe {
    CorpusSource src;
    Args args;                                         // ffmpeg arguments without the output
    std::function<void(const std::string& out)> make;  // instead of ffmpeg (built from other sources)
};

// The zero byte after each argument keeps the boundaries in the digest, so "ab", "c" and "a", "bc"
// differ. Four bytes of the hash keep the file names short.
std::string recipeDigest(const Args& args, const std::string& extra) {
    std::string all = extra;
    for (auto& a : args) all += a + '\0';
    auto d = platform::sha1(all);
    return hexEncode(reinterpret_cast<const unsigned char*>(d.data()), 4);
}

// A tool that fails or runs past two minutes raises an exception carrying its arguments, so the
// broken recipe can be run by hand.
void runTool(const std::string& tool, const Args& args) {
    auto ctx = Context::withTimeout(Context::background(), std::chrono::minutes(2));
    auto out = command(ctx, tool, args).output();
    if (!out) throw std::runtime_error(tool + " failed: " + out.error().message() + "\nargs: " + join(args, " "));
}

// The last cue ends at 5 s, the length of the two sources that embed these subtitles.
const char* subtitleText =
    "1\n00:00:00,500 --> 00:00:01,500\nfirst line\n\n2\n00:00:02,000 --> 00:00:03,000\nsecond line\n\n"
    "3\n00:00:04,000 --> 00:00:05,000\nthird line\n";

std::vector<CorpusRecipe> corpusRecipes(const std::string& dir, const std::function<std::string(const std::string&)>& pathOf) {
    const std::string srt = dir + "/corpus-subs.srt";
    if (!fs::exists(srt)) {
        // The temporary stream is closed at the end of this statement, so the text is completely
        // written before the rename gives it its final name.
        std::ofstream(srt + ".tmp") << subtitleText;
        fs::rename(srt + ".tmp", srt);
    }
    const Args tags = {"-metadata", "title=Corpus clip", "-metadata", "comment=kept by every mode"};
    // The default flag is set on the first audio track and cleared on the second explicitly, so
    // the result does not depend on what the muxer would choose.
    const Args trackTags = {"-metadata:s:a:0", "language=eng", "-metadata:s:a:0", "title=Main",
                            "-metadata:s:a:1", "language=deu", "-metadata:s:a:1", "title=Commentary",
                            "-metadata:s:s:0", "language=fra", "-metadata:s:s:0", "title=Sous-titres",
                            "-disposition:a:0", "default", "-disposition:a:1", "0"};
    // ffmpeg writes and reads an MP4 track's name only as its handler name.
    const Args mp4TrackNames = {"-metadata:s:a:0", "handler_name=Main", "-metadata:s:a:1", "handler_name=Commentary",
                                "-metadata:s:s:0", "handler_name=Sous-titres"};
    // Derived recipes are built in the order of this list, so one that reads another derived file
    // has to stand after it. Their functions call pathOf only when they run, by which time every
    // path is known.
    return {
        {{"x264-closed", "", "mp4", 25, true, true, "H.264 B-pyramid, closed GOP 25"},
         markedVideo(320, 240, "25", 6) + beeps(6) + bothMapped + x264(25) + aac},
        {{"x264-long", "", "mp4", 100, true, true, "H.264 B-pyramid, closed GOP 100"},
         markedVideo(320, 240, "25", 8) + beeps(8) + bothMapped + x264(100) + aac},
        {{"x264-open", "", "mp4", 25, true, true, "H.264 open GOP (leading B-frames after each keyframe)", true},
         markedVideo(320, 240, "25", 6) + beeps(6) + bothMapped + x264(25, "open-gop=1") + aac},
        {{"x265-8", "", "mp4", 25, true, true, "HEVC 8 bit, closed GOP"},
         markedVideo(320, 240, "25", 5) + beeps(5) + bothMapped + x265(25, false, false) + aac + Args{"-tag:v", "hvc1"}},
        {{"x265-8-open", "", "mkv", 25, true, true, "HEVC 8 bit, open GOP"},
         markedVideo(320, 240, "25", 5) + beeps(5) + bothMapped + x265(25, true, false) + aac},
        {{"x265-10", "", "mkv", 25, true, true, "HEVC 10 bit, closed GOP, Opus"},
         markedVideo(320, 240, "25", 5) + beeps(5) + bothMapped + x265(25, false, true) + Args{"-c:a", "libopus"}},
        {{"x265-10-open", "", "mkv", 25, true, true, "HEVC 10 bit, open GOP, Opus"},
         markedVideo(320, 240, "25", 5) + beeps(5) + bothMapped + x265(25, true, true) + Args{"-c:a", "libopus"}},
        {{"mkv-ffmpeg", "", "mkv", 25, true, true, "H.264 in MKV written by ffmpeg"},
         markedVideo(320, 240, "25", 5) + beeps(5) + bothMapped + x264(25) + aac},
        {{"mkv-mkvmerge", "", "mkv", 25, true, true, "H.264 in MKV written by mkvmerge"},
         {},
         [pathOf](const std::string& out) { runTool("mkvmerge", {"-q", "-o", out, pathOf("x264-closed")}); }},
        {{"mov", "", "mov", 25, true, true, "H.264 in MOV"},
         markedVideo(320, 240, "25", 5) + beeps(5) + bothMapped + x264(25) + aac},
        {{"edit-list", "", "mp4", 25, true, true, "MP4 whose edit list starts mid-GOP (frame 13 first)"},
         {},
         [pathOf](const std::string& out) {
             // 0.52 s is 13 frames of 0.04 s. A stream copy can only begin at a keyframe, here
             // frame 0, so the packets before the cut stay in the file and the edit list hides
             // them.
             runFFmpegFixture({"-ss", "0.52", "-i", pathOf("x264-closed"), "-c", "copy", out});
         }},
        {{"ts-offset", "", "ts", 25, false, true, "MPEG-TS starting at 1.46 s"},
         markedVideo(320, 240, "25", 6) + beeps(6) + bothMapped + x264(25) + aac +
             Args{"-muxdelay", "0", "-muxpreload", "0", "-output_ts_offset", "1.46"}},
        {{"late-audio", "", "mp4", 25, true, true, "audio only from 1 s to 4 s of 6 s of video"},
         markedVideo(320, 240, "25", 6) + Args{"-itsoffset", "1"} + beeps(3) + bothMapped + x264(25) + aac},
        {{"vfr", "", "mp4", 15, true, true, "30 fps for 2 s, then 10 fps for 2 s"},
         markedVideo(320, 240, "30", 4, "select='lt(t,2)+not(mod(n,3))'") + beeps(4) + bothMapped + x264(15) + aac +
             Args{"-fps_mode", "vfr"}},
        {{"ntsc-23976", "", "mp4", 24, true, true, "23.976 fps"},
         markedVideo(320, 240, "24000/1001", 5) + beeps(5) + bothMapped + x264(24) + aac},
        {{"ntsc-2997", "", "mp4", 30, true, true, "29.97 fps"},
         markedVideo(320, 240, "30000/1001", 5) + beeps(5) + bothMapped + x264(30) + aac},
        {{"ntsc-5994", "", "mp4", 60, true, true, "59.94 fps"},
         markedVideo(320, 240, "60000/1001", 4) + beeps(4) + bothMapped + x264(60) + aac},
        {{"odd-size", "", "mp4", 25, true, true, "250x142 (no multiple of 16)"},
         markedVideo(250, 142, "25", 4) + beeps(4) + bothMapped + x264(25) + aac},
        {{"tracks-mkv", "", "mkv", 25, true, true, "two audio tracks and an SRT track, tagged"},
         markedVideo(320, 240, "25", 5) + beeps(5) + beeps(5, 2000) + Args{"-i", srt, "-map", "0:v", "-map", "1:a",
                                                                              "-map", "2:a", "-map", "3:s"} +
             x264(25) + Args{"-c:a:0", "aac", "-c:a:1", "ac3", "-c:s", "srt"} + tags + trackTags},
        {{"tracks-mp4", "", "mp4", 25, true, true, "two audio tracks and a mov_text track, tagged"},
         markedVideo(320, 240, "25", 5) + beeps(5) + beeps(5, 2000) + Args{"-i", srt, "-map", "0:v", "-map", "1:a",
                                                                              "-map", "2:a", "-map", "3:s"} +
             x264(25) + Args{"-c:a", "aac", "-c:s", "mov_text"} + tags + trackTags + mp4TrackNames},
        {{"truncated", "", "mkv", 25, true, true, "the first 60% of an MKV's bytes"},
         {},
         [pathOf](const std::string& out) {
             // The cut is made on a copy, so the complete source stays usable. It falls at a byte
             // count, not at a packet boundary: 1,000,001 bytes become 600,000.
             const std::string whole = pathOf("mkv-ffmpeg");
             auto size = fs::file_size(whole);
             fs::copy_file(whole, out, fs::copy_options::overwrite_existing);
             fs::resize_file(out, size * 6 / 10);
         }},
    };
}

}  // namespace

// The first caller does the work while other threads wait, and later calls return the same list,
// so references to its entries stay valid.
const std::vector<CorpusSource>& corpus() {
    static std::vector<CorpusSource> all;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string dir = fixtures().dir;
        std::map<std::string, std::string> paths;
        // Holds paths by reference and sees the names assigned further down. The recipes keep
        // copies of it, so they must not outlive this function; only their src parts are handed
        // on.
        auto pathOf = [&paths](const std::string& name) { return paths.at(name); };
        auto list = corpusRecipes(dir, pathOf);
        for (auto& r : list) {
            // Derived files are named after their recipe's text and their inputs' names.
            std::string extra = r.src.name + r.src.note;
            // Name and note are part of the digest, so changing just the note also leads to a new
            // file. For derived recipes this path is provisional and replaced below.
            r.src.path = dir + "/corpus-" + r.src.name + "-" + recipeDigest(r.args, extra) + "." + r.src.ext;
            paths[r.src.name] = r.src.path;
        }
        // A derived file changes with its input: its name carries the input's.
        for (auto& r : list)
            if (r.make) {
                std::string inputs;
                // Takes the paths of all other sources, not just those actually read, so a change
                // to any recipe renames every derived file. The map is sorted by name, which keeps
                // the digest the same from run to run.
                for (auto& [n, p] : paths)
                    if (n != r.src.name) inputs += p;
                r.src.path = dir + "/corpus-" + r.src.name + "-" + recipeDigest({inputs}, r.src.note) + "." + r.src.ext;
                paths[r.src.name] = r.src.path;
            }

        // Other test processes may use the same directory. Checking for a file and building it
        // both happen under this lock, so a process that waited finds the files finished.
        FixtureLock lock(".corpus.lock");
        auto build = [&](CorpusRecipe& r) {
            if (fs::exists(r.src.path)) return;
            // The real file name stays at the end because ffmpeg picks the container from the
            // extension. Building under another name and renaming means an interrupted run never
            // leaves a partial file that the check above would accept.
            const std::string part = dir + "/.tmp-" + std::to_string(getpid()) + "-" + fs::path(r.src.path).filename().string();
            if (r.make) r.make(part);
            else runFFmpegFixture(r.args + Args{part});
            fs::rename(part, r.src.path);
        };
        std::vector<std::future<void>> work;
        for (auto& r : list)
            if (!r.make) work.push_back(std::async(std::launch::async, [&] { build(r); }));
        // Waits for every plain source before a derived one reads it, and passes on the exception
        // of a failed build.
        for (auto& w : work) w.get();
        for (auto& r : list)
            if (r.make) build(r);
        // The list is filled only after all builds succeeded. An exception leaves the once flag
        // unset, so the next call starts again with an empty list.
        for (auto& r : list) all.push_back(r.src);
    });
    return all;
}

// Asking for one source builds the whole corpus if it is not there yet. An unknown name throws, so
// a misspelt one fails at once.
const CorpusSource& corpusSource(const std::string& name) {
    for (auto& s : corpus())
        if (s.name == name) return s;
    throw std::runtime_error("no corpus source " + name);
}

}  // namespace testing_support
