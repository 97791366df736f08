// The ffmpeg toolchain: child processes tied to contexts, progress parsing, error tails,
// tool discovery and encoder detection. Fake tools are small shell scripts.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ffmpeg/command.hpp"
#include "ffmpeg/tail_buffer.hpp"
#include "ffmpeg/tools.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"
#include "support/trimora_process.hpp"
#include "util/quote.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeScript;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a test cannot distort the
// result.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Alive and not a zombie waiting for a reaper that may never come in a container.
bool processAlive(int pid) {
    // The stat file holds one line such as "42 (sleep) S 1 ...", where the state letter follows
    // the command name. A pid that is gone has no such file, so the read below fails and the
    // process counts as dead.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(f, all)) return false;
    // The command name may itself contain spaces and closing brackets, so the last bracket is the
    // one that ends it. In "42 (a) b) S 1" a search from the front would stop inside the name.
    auto close = all.rfind(')');
    // The state letter sits two bytes after the bracket, past one space. The size check keeps a
    // cut-off line from being indexed beyond its end; such a line counts as not alive.
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z' && all[close + 2] != 'X';
}

// Polls every 10 ms until the file exists and has content, or returns false at the limit.
// Existence alone is not enough: a shell creates the target of "echo $! > pid" before it writes
// the number, so a reader could find an empty file and fail to parse it.
bool waitFile(const std::string& path, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (fs::exists(path) && fs::file_size(path) > 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Sets the path directly and so skips findTools: no version check has run and no detection has
// happened on the returned object. Tests that need encoders or filters must call detectEncoders
// themselves.
std::unique_ptr<Tools> toolsWithFFmpeg(const std::string& path) {
    auto t = std::make_unique<Tools>();
    t->FFmpeg = path;
    return t;
}

}  // namespace

// ---- tailBuffer and lastLines --------------------------------------------------------------

TEST(TailBuffer, KeepsOnlyTheLastMaxBytes) {
    struct Case {
        size_t max;
        std::vector<std::string> writes;
        std::string want;
    };
    // The fourth row crosses the limit in the middle of a write and again afterwards: with 4
    // bytes, "ab" gives "ab", then "cdefgh" leaves "efgh", then "i" pushes out the "e" and leaves
    // "fghi". The third row is a single write larger than the whole buffer.
    const std::vector<Case> cases = {
        {8, {"abc", "def"}, "abcdef"},
        {8, {"abcdef", "ghij"}, "cdefghij"},
        {4, {"0123456789"}, "6789"},
        {4, {"ab", "cdefgh", "i"}, "fghi"},
        {4, {}, ""},
    };
    for (auto& c : cases) {
        tailBuffer b(c.max);
        // write reports the full length of its input even when part of it is dropped, for example
        // 10 for the ten digits written to the 4-byte buffer. A caller must not take the result as
        // the number of bytes kept.
        for (auto& w : c.writes) EXPECT_EQ(b.write(w), w.size());
        EXPECT_EQ(b.string(), c.want);
    }
}

TEST(TailBuffer, LastLines) {
    struct Case {
        std::string text;
        size_t n;
        std::string want;
    };
    // The text is treated as pieces between line feeds. "\n\n\nx" has the pieces "", "", "" and
    // "x", so its last two joined again are "\nx". Asking for more pieces than there are gives
    // back the whole text.
    const std::vector<Case> cases = {
        {"a\nb\nc", 2, "b\nc"},
        {"a\nb\nc", 3, "a\nb\nc"},
        {"a\nb\nc", 12, "a\nb\nc"},
        {"a\nb\n", 1, ""},  // a final line feed leaves an empty last piece
        {"single", 1, "single"},
        {"", 12, ""},
        {"\n\n\nx", 2, "\nx"},
    };
    // The quoted form makes line feeds visible in a failure message, where the raw text would
    // break over several lines.
    for (auto& c : cases) EXPECT_EQ(lastLines(c.text, c.n), c.want) << goQuote(c.text);
}

// ---- progress parsing -----------------------------------------------------------------------

TEST(Progress, BlocksReportLatestSpeedAndTime) {
    struct Report {
        std::string speed;
        double time;
    };
    ProgressParser p;
    std::vector<Report> got;
    // One parser is fed all five blocks, so each block starts with the values the one before left
    // behind. Lines without an equals sign and keys such as "frame" must pass without effect or
    // report.
    const std::vector<std::string> lines = {
        "frame=1",        "no equals sign here",  "progress=continue",  // before anything is known
        "out_time_us=1500000", "speed=   1.5x",  "progress=continue",
        "out_time_us=-20", "speed=N/A",            "progress=continue",  // both keep the old values
        "out_time_us=abc", "speed=2x\r",           "progress=continue",
        "out_time_us=3000000\r", "progress=end",
    };
    // feed returns true on the line that closes a block, whether "progress=continue" or
    // "progress=end". Speed and time are read at that moment, before a later line can change them.
    for (auto& l : lines)
        if (p.feed(l)) got.push_back({p.speed(), p.outTime()});
    // Times are microseconds turned into seconds: 1500000 gives 1.5. The negative time, "N/A" and
    // "abc" leave the old values in place, and a trailing carriage return is dropped, so "2x\r"
    // reads as "2x". The last block names no speed and still reports "2x".
    const std::vector<Report> want = {{"", 0}, {"1.5x", 1.5}, {"1.5x", 1.5}, {"2x", 1.5}, {"2x", 3.0}};
    // A hard stop, because the loop below indexes got by the positions of want.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].speed, want[i].speed) << i;
        EXPECT_DOUBLE_EQ(got[i].time, want[i].time) << i;
    }
}

// ---- listings and capabilities --------------------------------------------------------------

static const char* kEncoderListing = R"(Encoders:
 V..... = Video
 A..... = Audio
 S..... = Subtitle
 .F.... = Frame-level multithreading
 ------
 V....D a64multi             Multicolor charset for Commodore 64 (codec a64_multi)
 V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (codec h264)
 V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)
 V..... h264_qsv             H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (Intel Quick Sync Video acceleration) (codec h264)
 V....D libvpx-vp9           libvpx VP9 (codec vp9)
 S..... ass                  ASS (Advanced SubStation Alpha) subtitle (codec ass)
 A..... aac                  AAC (Advanced Audio Coding)
 A....D flac                 FLAC (Free Lossless Audio Codec)
 V.... short5               a flag column of five bytes does not count
 VX....D toolong             nor one of seven
)";

static const char* kFilterListing = R"(Filters:
  T.. = Timeline support
  A = Audio input/output
  | = Source or sink filter
 ... abench            A->A       Benchmark part of a filtergraph.
 ..C amix              N->A       Audio mixing.
 ... anullsrc          |->A       Null audio source, return empty audio frames.
 ..C scale             V->V       Scale the input video size and/or convert the image format.
 ... subtitles         V->V       Render text subtitles onto input video using the libass library.
 ... buffersink        V->|       Buffer video frames, and make them available to the end of the filter graph.
)";

TEST(Capabilities, ListingParsing) {
    // Names are taken from rows with a six-byte flag column for video or audio. "a64multi" shows
    // that the result is not limited to codecs the program offers; that selection happens later,
    // in codecList.
    auto enc = parseEncoderList(kEncoderListing);
    for (auto* n : {"a64multi", "libx264", "h264_nvenc", "h264_qsv", "libvpx-vp9", "aac", "flac"})
        EXPECT_TRUE(enc.count(n)) << n;
    // "ass" has a well-formed row but is a subtitle encoder. "Video" stands in the legend, whose
    // rows also start with a six-byte flag column and so look much like real entries.
    for (auto* n : {"ass", "short5", "toolong", "Video"}) EXPECT_FALSE(enc.count(n)) << n;

    auto filters = parseFilterList(kFilterListing);
    // Compares the whole set, so anything picked up from the legend would fail here: "T.. =
    // Timeline support" also begins with three flag bytes. The sample includes sources and sinks,
    // whose arrows have a bar on one side, as in "|->A" and "V->|".
    EXPECT_EQ(filters, (std::set<std::string>{"abench", "amix", "anullsrc", "scale", "subtitles", "buffersink"}));

    // A pared-down build without "noise": known absent, while an unread list assumes it there.
    Tools t;
    EXPECT_TRUE(t.hasBitstreamFilter("noise"));
    // The list is one name per line under a heading. The sample mixes in a carriage return and an
    // empty line; the lookup of "h264_mp4toannexb" below succeeds only if the carriage return was
    // removed.
    t.setBitstreamFilters(parseBitstreamFilterList("Bitstream filters:\naac_adtstoasc\nh264_mp4toannexb\r\nnull\n\n"));
    EXPECT_TRUE(t.hasBitstreamFilter("h264_mp4toannexb"));
    EXPECT_TRUE(t.hasBitstreamFilter("null"));
    EXPECT_FALSE(t.hasBitstreamFilter("noise"));
    EXPECT_FALSE(t.hasBitstreamFilter("Bitstream"));
}

TEST(Capabilities, HwPixFmt) {
    // The format belongs to the encoder family, not the codec: both qsv names need nv12, while the
    // nvenc and amf names take yuv420p. The hardware trials pass this format to ffmpeg, so a wrong
    // value would make a working encoder look unusable.
    EXPECT_EQ(hwPixFmt("h264_qsv"), "nv12");
    EXPECT_EQ(hwPixFmt("av1_qsv"), "nv12");
    EXPECT_EQ(hwPixFmt("h264_nvenc"), "yuv420p");
    EXPECT_EQ(hwPixFmt("hevc_amf"), "yuv420p");
}

TEST(Capabilities, QueriesBeforeAndAfterDetection) {
    Tools t;
    // Before detection, encoders and filters count as absent. This is the opposite of
    // hasBitstreamFilter, which answers true until its list has been set.
    EXPECT_FALSE(t.encodersReady());
    EXPECT_FALSE(t.hasEncoder("libx264"));
    EXPECT_FALSE(t.hasFilter("subtitles"));
    EXPECT_TRUE(t.codecList().empty());

    // Names outside the table never reach the list, which keeps the table's order.
    t.setDetected({"flac", "whatever_enc", "libx265", "libx264", "aac"}, {"subtitles"});
    EXPECT_TRUE(t.encodersReady());
    std::vector<std::string> names;
    for (auto& c : t.codecList()) names.push_back(c.Name);
    // Five names go in and four come out: "whatever_enc" is dropped, and "flac", although given
    // first, moves to the end, where the table has it.
    EXPECT_EQ(names, (std::vector<std::string>{"libx264", "libx265", "aac", "flac"}));
    EXPECT_TRUE(t.hasFilter("subtitles"));
}

// A fake ffmpeg: listings from files, trials succeed only for h264_qsv with nv12; every
// run's arguments are logged, one line each.
static std::string fakeDetectFFmpeg(const TempDir& d, bool encodersFail) {
    // The listings are kept in files and printed with cat, so their text needs no escaping inside
    // the shell script.
    testing_support::writeFile(d.file("encoders.txt"), kEncoderListing);
    testing_support::writeFile(d.file("filters.txt"), kFilterListing);
    // "$*" joins the arguments with single spaces, which gives the exact lines the tests search
    // for. The log line is written before the case, so runs that end in an error are logged too.
    // The first matching pattern wins, so the catch-all has to stay last.
    std::string script = "#!/bin/sh\necho \"$*\" >> " + d.file("calls.log") + "\ncase \"$*\" in\n";
    script += encodersFail ? "  *-encoders*) echo broken >&2; exit 1;;\n" : "  *-encoders*) cat " + d.file("encoders.txt") + ";;\n";
    script += "  *-filters*) cat " + d.file("filters.txt") + ";;\n";
    script += "  *-version*) echo 'ffmpeg version fake';;\n";
    script += "  *-bsfs*) printf 'Bitstream filters:\\nnoise\\nsetts\\n';;\n";
    // The pattern requires the pixel format directly before the codec. A trial of h264_qsv with
    // yuv420p, or with the options in another order, would fall through to "no such device" and
    // the encoder would be missing from the list.
    script += "  *'-pix_fmt nv12 -c:v h264_qsv'*) exit 0;;\n";
    script += "  *) echo 'no such device' >&2; exit 1;;\nesac\n";
    writeScript(d.file("ffmpeg"), script);
    return d.file("ffmpeg");
}

// Detection with the fake ffmpeg, on a machine with or without a GPU device: the codec list.
static std::vector<std::string> detectedWithFake(const TempDir& d, bool hardware) {
    auto tp = toolsWithFFmpeg(fakeDetectFFmpeg(d, false));
    // Replaces the check for a GPU device, so the result is the same on a machine with one and on
    // a machine without. It has to be set before detectEncoders, which consults it.
    tp->HardwareMayExist = [hardware] { return hardware; };
    tp->detectEncoders();
    EXPECT_TRUE(tp->encodersReady());
    EXPECT_TRUE(tp->hasFilter("subtitles"));
    std::vector<std::string> names;
    for (auto& c : tp->codecList()) names.push_back(c.Name);
    return names;
}

TEST(DetectConcurrency, TrialsHardwareOnly) {
    TempDir d;
    // h264_nvenc is listed but its trial fails; h264_qsv's trial (nv12) succeeds.
    EXPECT_EQ(detectedWithFake(d, true), (std::vector<std::string>{"libx264", "h264_qsv", "libvpx-vp9", "aac", "flac"}));

    // Each element is the full argument list of one run, so has() compares whole commands and not
    // fragments.
    auto calls = split(readFile(d.file("calls.log")), "\n");
    auto has = [&](const std::string& line) { return std::find(calls.begin(), calls.end(), line) != calls.end(); };
    // This fixes the whole trial command: five black frames encoded and discarded by the null
    // output. h264_nvenc appears here although it is absent from the detected list, which shows
    // that it was dropped because its trial failed and not because it was never tried.
    EXPECT_TRUE(has("-hide_banner -loglevel error -nostdin -f lavfi -i color=c=black:s=640x360:r=25 -frames:v 5 "
                    "-pix_fmt yuv420p -c:v h264_nvenc -f null -"));
    // Software encoders and unlisted hardware encoders are never tried.
    for (auto& c : calls) {
        EXPECT_EQ(c.find("libx264"), std::string::npos) << c;
        EXPECT_EQ(c.find("hevc_nvenc"), std::string::npos) << c;
    }
}

// Without a GPU device no trial can succeed: the listed hardware encoders are left out
// without one ffmpeg run each.
TEST(DetectConcurrency, NoHardwareNoTrials) {
    TempDir d;
    EXPECT_EQ(detectedWithFake(d, false), (std::vector<std::string>{"libx264", "libvpx-vp9", "aac", "flac"}));
    // The trials are the runs that read from a lavfi source, so a log without that word contains
    // no trial. The listing runs are still there.
    for (auto& c : split(readFile(d.file("calls.log")), "\n")) EXPECT_EQ(c.find("lavfi"), std::string::npos) << c;
}

TEST(DetectConcurrency, FailedListingStillEndsReady) {
    TempDir d;
    auto tp = toolsWithFFmpeg(fakeDetectFFmpeg(d, true));
    Tools& t = *tp;
    t.detectEncoders();
    // Ready means that detection has finished, not that it found anything. With no encoder listing
    // the codec list is empty, but the filters come from a run of their own and are still known.
    EXPECT_TRUE(t.encodersReady());
    EXPECT_TRUE(t.codecList().empty());
    EXPECT_TRUE(t.hasFilter("subtitles"));
}

// The listings are remembered for this build of ffmpeg; the hardware trials are not (drivers
// change without ffmpeg changing), and another build is listed again.
TEST(DetectConcurrency, ListingsAreRememberedPerBuild) {
    TempDir d;
    // The cache folder does not exist yet; saving the first result has to create it.
    const std::string cache = d.file("cache/tools.json");
    std::string ffmpeg = fakeDetectFFmpeg(d, false);
    // Each call empties the log and uses a new Tools object, so listings that appear without a
    // listing run can't have been left over in the object. The lambda reads ffmpeg by reference
    // and so follows changes to the file at that path.
    auto detect = [&] {
        testing_support::writeFile(d.file("calls.log"), "");
        auto tp = toolsWithFFmpeg(ffmpeg);
        tp->HardwareMayExist = [] { return true; };
        tp->detectEncoders(Context::background(), cache);
        std::vector<std::string> names;
        for (auto& c : tp->codecList()) names.push_back(c.Name);
        EXPECT_TRUE(tp->hasFilter("subtitles"));
        EXPECT_TRUE(tp->hasBitstreamFilter("setts"));
        EXPECT_FALSE(tp->hasBitstreamFilter("h264_mp4toannexb")) << "the listed set, not the unknown one";
        return names;
    };
    // Counts whole lines, so trials and version checks are not included. A full detection makes
    // three listing runs: encoders, filters and bitstream filters.
    auto listingRuns = [&] {
        size_t n = 0;
        for (auto& c : split(readFile(d.file("calls.log")), "\n"))
            if (c == "-hide_banner -encoders" || c == "-hide_banner -filters" || c == "-hide_banner -bsfs") n++;
        return n;
    };
    const std::vector<std::string> want{"libx264", "h264_qsv", "libvpx-vp9", "aac", "flac"};

    EXPECT_EQ(detect(), want);
    EXPECT_EQ(listingRuns(), 3u);
    EXPECT_EQ(detect(), want);
    EXPECT_EQ(listingRuns(), 0u) << "listed again although this build was remembered";
    EXPECT_NE(readFile(d.file("calls.log")).find("h264_qsv"), std::string::npos) << "the trials still run";

    // The version check shares the entry and keeps the listings.
    EXPECT_FALSE(findTools(ffmpeg, "ffprobe", ToolCheck{.cacheFile = cache})->FFmpeg.empty());
    // If the version check had overwritten the entry instead of adding to it, the listings would
    // be gone and the count below would be 3 again.
    EXPECT_EQ(detect(), want);
    EXPECT_EQ(listingRuns(), 0u);

    // Another build (another size) is listed again.
    testing_support::writeFile(ffmpeg, readFile(ffmpeg) + "# rebuilt\n");
    EXPECT_EQ(detect(), want);
    EXPECT_EQ(listingRuns(), 3u);

    // A listing that fails is not remembered: the next start asks again.
    TempDir broken;
    // The broken tool has its own folder and log but uses the same cache file as before. Its log
    // is not emptied between the two runs, so both attempts can be counted together at the end.
    ffmpeg = fakeDetectFFmpeg(broken, true);
    auto tp = toolsWithFFmpeg(ffmpeg);
    tp->detectEncoders(Context::background(), cache);
    tp = toolsWithFFmpeg(ffmpeg);
    tp->detectEncoders(Context::background(), cache);
    size_t asked = 0;
    for (auto& c : split(readFile(broken.file("calls.log")), "\n")) asked += c == "-hide_banner -encoders";
    EXPECT_EQ(asked, 2u);
}

TEST(DetectConcurrency, RealFFmpeg) {
    // Uses the ffmpeg found through PATH, which has to be a build with libx264, aac and the
    // subtitles filter. Hardware trials depend on the machine, so nothing is expected of them
    // except that they fit into the time limit.
    auto tp = toolsWithFFmpeg("ffmpeg");
    Tools& t = *tp;
    auto start = Clock::now();
    t.detectEncoders();
    EXPECT_LT(secondsSince(start), 20);
    EXPECT_TRUE(t.hasEncoder("libx264"));
    EXPECT_TRUE(t.hasEncoder("aac"));
    EXPECT_TRUE(t.hasFilter("subtitles"));
}

// ---- tool discovery -----------------------------------------------------------------------

TEST(Discovery, FindToolBesideTheProgramFirst) {
    TempDir d;
    // Creates the folders on the way, puts an executable script at the path and returns the full
    // path.
    auto mk = [&](const std::string& rel) {
        fs::create_directories(fs::path(d.file(rel)).parent_path());
        writeScript(d.file(rel), "#!/bin/sh\n");
        return d.file(rel);
    };
    std::string exe = mk("app/trimora");
    mk("app/ffmpeg/ffmpeg");       // "app/ffmpeg" is a folder, so it is skipped
    mk("app/ffmpeg/bin/ffprobe");  // only in ffmpeg/bin
    mk("onpath/ffmpeg");
    mk("onpath/ffprobe");
    mk("onpath/extra");
    fs::create_directories(d.file("elsewhere"));
    fs::create_symlink(exe, d.file("elsewhere/trimora-link"));

    const char* oldPath = std::getenv("PATH");
    // The value is copied before setenv is called, because the pointer from getenv may no longer
    // be valid once the variable changes.
    std::string saved = oldPath ? oldPath : "";
    // PATH is reduced to the one test folder, so an ffmpeg installed on the machine cannot be
    // found by accident.
    setenv("PATH", d.file("onpath").c_str(), 1);

    EXPECT_EQ(findToolFrom("ffmpeg", exe), d.file("app/ffmpeg/ffmpeg"));
    EXPECT_EQ(findToolFrom("ffprobe", exe), d.file("app/ffmpeg/bin/ffprobe"));
    // A link to the program is resolved: its own folder counts, not the link's.
    EXPECT_EQ(findToolFrom("ffprobe", d.file("elsewhere/trimora-link")), d.file("app/ffmpeg/bin/ffprobe"));
    // "extra" is in none of the folders near the program, so the search goes on to PATH.
    EXPECT_EQ(findToolFrom("extra", exe), d.file("onpath/extra"));
    // Without a program path there is no folder to look beside, and PATH alone decides: the copy
    // in app is not considered. A tool found nowhere gives an empty string, as the next check
    // shows.
    EXPECT_EQ(findToolFrom("ffmpeg", std::nullopt), d.file("onpath/ffmpeg"));
    EXPECT_EQ(findToolFrom("missing", exe), "");

    mk("app/bin/ffprobe");  // "bin" comes before "ffmpeg/bin"
    EXPECT_EQ(findToolFrom("ffprobe", exe), d.file("app/bin/ffprobe"));
    mk("app/ffprobe");  // and the program's own folder before both
    EXPECT_EQ(findToolFrom("ffprobe", exe), d.file("app/ffprobe"));

    // The environment belongs to the whole process, and other tests start "ffmpeg", "cat" and
    // "head" by name. The checks above are EXPECT and not ASSERT, so a failed one does not leave
    // the test before PATH is put back.
    setenv("PATH", saved.c_str(), 1);
}

TEST(Discovery, FindToolsChecksThatFFmpegRuns) {
    TempDir d;
    // The version is the first line of output without the blanks around it. The second line must
    // not become part of it.
    writeScript(d.file("good"), "#!/bin/sh\nprintf '  ffmpeg version 9.9-fake Copyright  \\nbuilt with cc\\n'\n");
    writeScript(d.file("failing"), "#!/bin/sh\nexit 1\n");
    testing_support::writeFile(d.file("not-executable"), "plain text");
    fs::create_directories(d.file("a-folder"));

    auto t = findTools(d.file("good"), "some/ffprobe");
    EXPECT_EQ(t->FFmpeg, d.file("good"));
    EXPECT_EQ(t->version(), "ffmpeg version 9.9-fake Copyright");
    EXPECT_EQ(t->FFprobe, "some/ffprobe") << "a given path is used as it is";
    EXPECT_TRUE(t->ok());

    // Four ways for a given path to be unusable: it exits with an error, may not be executed, is a
    // folder, or does not exist. All end the same way, with an empty FFmpeg path and ok() false,
    // even though a path for ffprobe was given.
    for (auto* bad : {"failing", "not-executable", "a-folder", "does-not-exist"}) {
        auto b = findTools(d.file(bad), "ffprobe");
        EXPECT_EQ(b->FFmpeg, "") << bad;
        EXPECT_FALSE(b->ok()) << bad;
    }
}

// ---- command --------------------------------------------------------------------------------

TEST(CommandConcurrency, CollectsOutputAndExitStatus) {
    TempDir d;
    writeScript(d.file("t"), "#!/bin/sh\necho out-$1\necho err-line >&2\nexit $2\n");
    auto ok = command(Context::background(), d.file("t"), {"a", "0"}).output();
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, "out-a\n");

    // output() turns a non-zero exit into an error whose message is the trimmed error output; what
    // the child wrote to standard output is not part of that message.
    auto failed = command(Context::background(), d.file("t"), {"b", "4"}).output();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "err-line");

    // run() reports the same kind of exit as a success with code 4, so its caller has to look at
    // exitCode. The error text is handed over untrimmed, with its line feed.
    auto r = command(Context::background(), d.file("t"), {"c", "4"}).run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 4);
    EXPECT_EQ(r->out, "out-c\n");
    EXPECT_EQ(r->errTail, "err-line\n");

    // With nothing on standard error the message falls back to the exit status, so a failure never
    // has an empty text here.
    writeScript(d.file("silent"), "#!/bin/sh\nexit 3\n");
    auto silent = command(Context::background(), d.file("silent"), {}).output();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "exit status 3");

    auto missing = command(Context::background(), d.file("nope"), {}).output();
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("no such file"), std::string::npos) << missing.error().message();
}

TEST(CommandConcurrency, ArgumentsAreNeverInterpretedByAShell) {
    TempDir d;
    // Each argument is printed in its own brackets, which shows where one ends and the next
    // begins. The blank in "a b" must not split it, and the empty last argument must arrive as
    // "[]" instead of vanishing.
    writeScript(d.file("args"), "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    auto out = command(Context::background(), d.file("args"), {"a b", "$(touch x)", ";", "'q'", ""}).output();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "[a b][$(touch x)][;]['q'][]");
}

// A child reads a held file through its child path: the file that was checked, even when a
// FIFO (which would block it for good) has taken its name since.
TEST(Command, AHeldFileIsReadEvenWhenItsPathWasSwapped) {
    TempDir d;
    const std::string path = d.file("clip.mp4");
    testing_support::writeFile(path, "the checked bytes");
    // The file is opened before the swap, so held refers to the opened file and no longer depends
    // on the name. It must stay in scope until the child has finished reading.
    auto held = platform::openRegularFile(path);
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
    // rename replaces the existing name in one step, so path now leads to the FIFO and the text
    // file can no longer be reached by its name.
    std::filesystem::rename(d.file("fifo"), path);
    // Opening a FIFO for reading waits for a writer, and here none ever comes. The limit turns
    // such a hang into a failed check.
    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(20));
    auto out = command(ctx, "cat", {(*held)->childPath()}).output();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "the checked bytes");
    EXPECT_FALSE(platform::openRegularFile(path)) << "the FIFO itself is refused";
}

TEST(CommandConcurrency, StdinIsTheNullDevice) {
    // cat copies its input until the end. On the null device that comes at once; a child that
    // inherited the terminal of the test run could wait here forever.
    auto out = command(Context::background(), "/bin/sh", {"-c", "cat; echo end"}).output();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "end\n");
}

TEST(CommandConcurrency, ContextEndKillsTheWholeGroup) {
    TempDir d;
    // The grandchild would outlive a kill of the child alone.
    writeScript(d.file("tree"), "#!/bin/sh\nsleep 300 &\necho $! > " + d.file("pid") + "\nwait\n");
    for (bool timeout : {false, true}) {
        fs::remove(d.file("pid"));
        auto parent = Context::withCancel(Context::background());
        auto ctx = timeout ? Context::withTimeout(parent, 400ms) : parent;
        // The moment from which the kill is timed. For a timeout it is known in advance, 400 ms
        // from now; for a cancellation the other thread overwrites it just before cancelling,
        // hence the atomic.
        std::atomic<Clock::time_point> ended{Clock::now() + 400ms};
        std::thread canceller;
        if (!timeout)
            canceller = std::thread([&] {
                // Cancelling before the pid file is filled could kill the shell before it has
                // started the grandchild, and there would be nothing to check.
                waitFile(d.file("pid"), 5s);
                ended = Clock::now();
                parent.cancel();
            });
        auto out = command(ctx, d.file("tree"), {}).output();
        // Must come before the assertions: ASSERT leaves the function at once, and destroying a
        // thread that has not been joined ends the whole test program.
        if (canceller.joinable()) canceller.join();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), timeout ? ErrorKind::Deadline : ErrorKind::Canceled);
        // The bound lies below the wait delay of about three seconds that the next test measures.
        // A kill that reached the shell alone would leave the grandchild holding the output pipe,
        // and the call would run into that delay.
        EXPECT_LT(secondsSince(ended.load()), 2.0) << "the kill must not wait for the wait delay";
        ASSERT_TRUE(waitFile(d.file("pid"), 1s));
        int grandchild = std::stoi(readFile(d.file("pid")));
        // A killed process disappears a little later than the signal is sent, so this allows up to
        // 100 steps of 10 ms, one second in all.
        for (int i = 0; i < 100 && processAlive(grandchild); i++) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(processAlive(grandchild)) << "grandchild " << grandchild << " survived";
        // In the timeout round nothing has cancelled the parent yet.
        parent.cancel();
    }
}

TEST(CommandConcurrency, StreamsHeldOpenAfterExitAreClosedAfterTheWaitDelay) {
    TempDir d;
    // The child exits at once, but a background process keeps standard output open.
    writeScript(d.file("leaky"), "#!/bin/sh\necho hello\nsleep 30 &\necho $! > " + d.file("pid") + "\nexit 0\n");
    auto start = Clock::now();
    auto out = command(Context::background(), d.file("leaky"), {}).output();
    double took = secondsSince(start);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "hello\n");
    // output() waits for the end of the stream, which the background sleep holds open. The lower
    // bound shows that it did wait, with some slack below three seconds; the upper one shows that
    // it did not wait for the 30 seconds of the sleep.
    EXPECT_GE(took, 2.8);
    EXPECT_LT(took, 6);
    // The leftover process is ended too, not merely cut off from its pipe.
    int leftover = std::stoi(readFile(d.file("pid")));
    for (int i = 0; i < 100 && processAlive(leftover); i++) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(processAlive(leftover));
}

TEST(CommandConcurrency, AnEndedContextStartsNothing) {
    auto ctx = Context::withCancel(Context::background());
    ctx.cancel();
    TempDir d;
    auto cmd = command(ctx, "/bin/sh", {"-c", "touch " + d.file("ran")});
    auto s = cmd.start();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().canceled());
    // Gives a shell that was started in spite of the error time to create the file, so that the
    // check below would notice it.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(d.file("ran")));
}

TEST(CommandConcurrency, DestroyingARunningCommandKillsIt) {
    int pid = 0;
    {
        auto cmd = command(Context::background(), "/bin/sleep", {"300"});
        ASSERT_TRUE(cmd.start());
        // Copied out, because the command object is gone when the pid is checked after the block.
        pid = cmd.pid();
        EXPECT_TRUE(processAlive(pid));
    }
    // Checked without polling: the child must already be dead when the destructor returns.
    EXPECT_FALSE(processAlive(pid));
}

// ---- runFFmpeg ---------------------------------------------------------------------------

TEST(RunFFmpegConcurrency, ReportsEveryProgressBlock) {
    TempDir d;
    writeScript(d.file("ff"),
                "#!/bin/sh\n"
                "printf 'frame=1\\nout_time_us=500000\\nspeed=N/A\\nprogress=continue\\n'\n"
                "printf 'out_time_us=1000000\\nspeed=   3.5x\\nprogress=continue\\n'\n"
                "printf 'out_time_us=-7\\nspeed=N/A\\nprogress=continue\\n'\n"
                "printf 'out_time_us=2500000\\r\\nspeed=4x\\r\\nprogress=end'\n");  // last line unterminated
    std::vector<std::pair<std::string, double>> got;
    auto st = toolsWithFFmpeg(d.file("ff"))->runFFmpeg(Context::background(), {}, [&](const std::string& s, double t) {
        got.emplace_back(s, t);
    });
    ASSERT_TRUE(st) << st.error().message();
    // The first block has a time but no usable speed, so the speed is still empty. The third keeps
    // 3.5x and 1.0 past its bad values. The fourth arrives although its last line has no line
    // feed, so the remainder at the end of the stream is parsed as well.
    std::vector<std::pair<std::string, double>> want = {{"", 0.5}, {"3.5x", 1.0}, {"3.5x", 1.0}, {"4x", 2.5}};
    EXPECT_EQ(got, want);
}

// "head" ends the endless "yes" after 4194304 bytes, and the second part adds 200000 characters
// without a single line feed. The time limit makes a blocked child show up as an error instead of
// a hang.
TEST(RunFFmpegConcurrency, WithoutProgressFunctionOutputIsStillDrained) {
    // 4 MiB of progress text (and an over-long line) would block a child whose pipe nobody reads.
    auto st = toolsWithFFmpeg("/bin/sh")->runFFmpeg(
        Context::withTimeout(Context::background(), 20s),
        {"-c", "yes 'out_time_us=1' | head -c 4194304; head -c 200000 /dev/zero | tr '\\0' x"});
    EXPECT_TRUE(st) << st.error().message();
}

TEST(RunFFmpegConcurrency, FailureMessages) {
    TempDir d;
    struct Case {
        std::string name;
        std::string script;
        std::string want;  // exact message, or "" when checked below
    };
    // The rows cover where a message can come from: the error output with the blanks at its ends
    // removed, the exit status when there is none, and the signal when the child did not exit by
    // itself.
    const std::vector<Case> cases = {
        {"one-line", "echo 'Invalid data found when processing input' >&2; exit 1",
         "Invalid data found when processing input"},
        {"trimmed", "printf '\\n\\n  first\\nsecond  \\n\\n' >&2; exit 1", "first\nsecond"},
        {"silent", "exit 5", "exit status 5"},
        {"killed", "kill -9 $$", "signal: killed"},
        {"huge", "seq 1 20000 >&2; exit 1", ""},
    };
    for (auto& c : cases) {
        writeScript(d.file(c.name), "#!/bin/sh\n" + c.script + "\n");
        auto st = toolsWithFFmpeg(d.file(c.name))->runFFmpeg(Context::background(), {});
        ASSERT_FALSE(st) << c.name;
        if (!c.want.empty()) {
            EXPECT_EQ(st.error().message(), c.want) << c.name;
            continue;
        }
        // 108,894 bytes of error output: only the end is kept, as 12 lines.
        auto lines = split(st.error().message(), "\n");
        ASSERT_EQ(lines.size(), 12u);
        // Twelve lines ending at 20000 start at 19989. The output ends with a line feed, which has
        // to go before the lines are counted: otherwise an empty piece would take the last place
        // and the list would start at 19990.
        EXPECT_EQ(lines.front(), "19989");
        EXPECT_EQ(lines.back(), "20000");
    }

    auto missing = toolsWithFFmpeg(d.file("no-such-ffmpeg"))->runFFmpeg(Context::background(), {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(startsWith(missing.error().message(), "could not start ffmpeg: ")) << missing.error().message();
    // The message gains a prefix for the reader, while the underlying start error stays reachable
    // as the cause.
    ASSERT_NE(missing.error().cause(), nullptr);
}

TEST(RunFFmpegConcurrency, CancellationWinsOverTheExitStatus) {
    TempDir d;
    // Reports progress, then fails loudly on the kill's heels if it could.
    writeScript(d.file("ff"), "#!/bin/sh\ntrap 'echo dying >&2; exit 1' TERM\n"
                              "printf 'out_time_us=1\\nprogress=continue\\n'\nsleep 300 & wait\n");
    auto ctx = Context::withCancel(Context::background());
    auto start = Clock::now();
    // The callback cancels the very context that runFFmpeg is using, so a cancel from inside the
    // callback must work without blocking. Whatever the child prints or returns on its way out,
    // the result has to be the cancellation.
    auto st = toolsWithFFmpeg(d.file("ff"))->runFFmpeg(ctx, {}, [&](const std::string&, double) { ctx.cancel(); });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().canceled()) << st.error().message();
    EXPECT_LT(secondsSince(start), 2.5);

    // A time limit is a context too.
    auto limited = Context::withTimeout(Context::background(), 300ms);
    auto st2 = toolsWithFFmpeg(d.file("ff"))->runFFmpeg(limited, {});
    ASSERT_FALSE(st2);
    EXPECT_TRUE(st2.error().deadline()) << st2.error().message();
}

TEST(RunFFmpegConcurrency, RealEncodeReportsProgress) {
    TempDir d;
    auto args = ffmpegBaseArgs();
    for (auto* a : {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=2", "-c:v", "libx264", "-preset", "ultrafast"})
        args.push_back(a);
    args.push_back(d.file("out.mp4"));
    // The start value of -1 lies far outside the range checked below, so a callback that never ran
    // could not pass for a finished encode.
    double last = -1;
    int calls = 0;
    auto st = toolsWithFFmpeg("ffmpeg")->runFFmpeg(Context::background(), args, [&](const std::string&, double t) {
        calls++;
        last = t;
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_GE(calls, 1);
    // The source lasts two seconds (d=2), so the final block reports about 2.0. The tolerance
    // covers the few frames of 0.04 seconds by which the last time may differ.
    EXPECT_NEAR(last, 2.0, 0.1);
    EXPECT_TRUE(fs::exists(d.file("out.mp4")));

    auto bad = toolsWithFFmpeg("ffmpeg")->runFFmpeg(Context::background(),
                                                   {"-hide_banner", "-loglevel", "error", "-i", d.file("none.mp4"),
                                                    d.file("x.mp4")});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("No such file or directory"), std::string::npos) << bad.error().message();
}

TEST(CommandConcurrency, WaitingWithoutReadingNeverHangs) {
    // 1 MiB of output nobody reads: the child must not stay blocked on a full pipe.
    auto cmd = command(Context::background(), "/bin/sh", {"-c", "head -c 1048576 /dev/zero; sleep 0.1"});
    ASSERT_TRUE(cmd.start());
    auto start = Clock::now();
    // Nothing calls readStdout here. A Linux pipe holds 64 KiB by default, far less than the
    // output, so wait() has to deal with the pipe itself. The test asks for a result in time and
    // leaves the exit code open.
    auto code = cmd.wait();
    ASSERT_TRUE(code);
    EXPECT_LT(secondsSince(start), 2.5);
}

// The kernel's own record of each child: a background one is lowered before it runs (so the
// threads it starts inherit it), any other keeps our priority.
TEST(CommandConcurrency, BackgroundChildrenRunBelowOurPriority) {
    // getpriority can return -1 as a valid priority, so an error can be told apart only by errno,
    // which therefore has to be cleared first.
    errno = 0;
    const int ours = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    for (bool low : {false, true}) {
        auto cmd = command(Context::background(), "/bin/sleep", {"300"});
        // Has to be set before start(), since the priority is applied before the child runs its
        // program.
        cmd.lowPriority = low;
        ASSERT_TRUE(cmd.start());
        EXPECT_EQ(testing_support::processNice(cmd.pid()), low ? testing_support::expectedBackgroundNice() : ours)
            << "lowPriority " << low;
    }  // each killed with its command
}

TEST(CommandConcurrency, ChildrenGetOnlyTheStandardStreams) {
    int null = ::open("/dev/null", O_RDONLY);
    // F_DUPFD picks the lowest free descriptor from 200 upwards, a number that stands out in the
    // child's listing.
    int leaked = ::fcntl(null, F_DUPFD, 200);  // deliberately without close-on-exec
    ::close(null);
    ASSERT_GE(leaked, 200);
    auto out = command(Context::background(), "/bin/sh", {"-c", "ls /proc/self/fd"}).output();
    ::close(leaked);
    ASSERT_TRUE(out) << out.error().message();
    // 0, 1, 2 and the descriptor ls opens to read the folder.
    EXPECT_LE(split(trim(*out), "\n").size(), 4u) << *out;
    // The line feeds on both sides make this match a whole line, so 200 is not found inside a
    // longer number such as 1200. The listing is sorted and starts with 0, so a leaked descriptor
    // would always have a line before it.
    EXPECT_EQ(out->find(fmt::format("\n{}\n", leaked)), std::string::npos) << *out;
}

// The check is remembered by path, size and modification time; a changed tool is checked
// again; a check that runs out of time keeps the tool and is finished in the background.
TEST(Discovery, ToolCheckIsRememberedAndNeverLosesASlowTool) {
    TempDir d;
    ToolCheck check{.cacheFile = d.file("cache/tools.json"), .limit = std::chrono::seconds(10)};
    // Rewrites the same path with another version and, if given, a delay. Each run adds a line to
    // the runs file before the delay, so a check that is cut off by its limit is usually counted
    // too.
    auto tool = [&](const std::string& version, const std::string& delay = "") {
        writeScript(d.file("ffmpeg"), "#!/bin/sh\necho run >> '" + d.file("runs") + "'\n" + delay +
                                          "printf 'ffmpeg version " + version + "\\n'\n");
    };
    // The file ends with a line feed, so split yields one empty piece at the end: two runs give
    // "run\nrun\n", which is three pieces, minus one.
    auto runs = [&] { return split(testing_support::readFile(d.file("runs")), "\n").size() - 1; };

    tool("1.0");
    EXPECT_EQ(findTools(d.file("ffmpeg"), "ffprobe", check)->version(), "ffmpeg version 1.0");
    EXPECT_EQ(findTools(d.file("ffmpeg"), "ffprobe", check)->version(), "ffmpeg version 1.0");
    EXPECT_EQ(runs(), 1u) << "the second start ran the check again";

    tool("2.0-longer");  // another size (and time): checked again
    EXPECT_EQ(findTools(d.file("ffmpeg"), "ffprobe", check)->version(), "ffmpeg version 2.0-longer");
    EXPECT_EQ(runs(), 2u);

    tool("3.0-slow", "sleep 2\n");
    // The tool needs two seconds and gets 100 ms. Running out of time differs from failing: the
    // path is kept and ok() holds, but the version stays empty and is marked as pending.
    auto slow = findTools(d.file("ffmpeg"), "ffprobe", ToolCheck{.cacheFile = check.cacheFile, .limit = 100ms});
    EXPECT_EQ(slow->FFmpeg, d.file("ffmpeg")) << "a slow tool looked missing";
    EXPECT_TRUE(slow->ok());
    EXPECT_TRUE(slow->versionPending());
    EXPECT_EQ(slow->version(), "");
    {
        // The retry fills in the same object that slow points to. It must be joined before the
        // version is read below, or the check could look too early.
        auto retry = startVersionRetry(slow, Context::background(), ToolCheck{.cacheFile = check.cacheFile, .limit = 100ms});
        retry.join();  // its limits grow until the check fits
    }
    EXPECT_EQ(slow->version(), "ffmpeg version 3.0-slow");
    EXPECT_FALSE(slow->versionPending());
    // How many attempts the retry needed depends on timing, so the count is taken afresh here
    // instead of being compared with a fixed number.
    size_t before = runs();
    EXPECT_EQ(findTools(d.file("ffmpeg"), "ffprobe", check)->version(), "ffmpeg version 3.0-slow");
    EXPECT_EQ(runs(), before) << "the background result was not remembered";
}

namespace {
// Linux lists one entry per thread of the process in this folder, so the count includes threads
// started by libraries.
size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) n++;
    return n;
}
}  // namespace

// Fifty children at once cost no thread each: one watcher reaps them and reads their pipes;
// and output far beyond what the watcher reads ahead still arrives whole.
TEST(CommandConcurrency, ManyChildrenShareOneWatcher) {
    TempDir d;
    writeScript(d.file("t"), "#!/bin/sh\necho err-$1 >&2\nwhile [ ! -e '" + d.file("go") + "' ]; do sleep 0.01; done\n"
                             "echo out-$1\n");
    (void)command(Context::background(), "true", {}).output();  // the watcher exists from here on
    // Counted after a first command has run, so the watcher thread is already part of the base
    // value.
    size_t before = threadCount();

    std::vector<Command> cmds;
    std::vector<std::shared_ptr<std::string>> errs;
    for (int i = 0; i < 50; i++) {
        cmds.push_back(command(Context::background(), d.file("t"), {std::to_string(i)}));
        // The text is held by a shared pointer because cmds may move its elements when it grows.
        // The sink keeps its own reference, so it never points into a moved command.
        auto err = std::make_shared<std::string>();
        errs.push_back(err);
        cmds.back().stderrSink = [err](std::string_view s) { err->append(s); };
        ASSERT_TRUE(cmds.back().start());
    }
    // All fifty children are still alive at this point, held back by the missing "go" file. One
    // extra thread is tolerated; one per child would give fifty.
    EXPECT_LE(threadCount(), before + 1) << "threads grew with the number of children";
    testing_support::writeFile(d.file("go"), "");  // the children wait for it while the threads are counted
    for (int i = 0; i < 50; i++) {
        std::string out;
        char buf[256];
        for (;;) {
            auto n = cmds[i].readStdout(buf, sizeof buf);
            ASSERT_TRUE(n);
            // A read of zero bytes marks the end of the output, not a pause; a child that is
            // merely slow makes the call wait.
            if (*n == 0) break;
            out.append(buf, *n);
        }
        // The error text is compared after wait(), when the child has ended, because the sink
        // fills it independently of the reads above.
        auto code = cmds[i].wait();
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);
        EXPECT_EQ(out, "out-" + std::to_string(i) + "\n");
        EXPECT_EQ(*errs[i], "err-" + std::to_string(i) + "\n");
    }

    // Twenty million bytes are far more than a pipe holds, so the child has to be read and resumed
    // many times. The exact size shows that nothing is lost or cut off on the way.
    auto big = command(Context::background(), "head", {"-c", "20000000", "/dev/zero"}).output();
    ASSERT_TRUE(big) << big.error().message();
    EXPECT_EQ(big->size(), 20000000u);
}
