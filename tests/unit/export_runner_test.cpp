// The export runner with a recording reporter: real ffmpeg for the happy paths, a fake ffmpeg
// script (which logs its arguments and fails or hangs on request) for the failure paths.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "export/names.hpp"
#include "export/runner.hpp"
#include "media/probe.hpp"
#include "support/fixtures.hpp"
#include "support/trimora_process.hpp"
#include "util/strings.hpp"
#include "support/clips.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

using testing_support::clip;

namespace {

// One callback of the export, flattened to a common shape. For "progress" the text is the speed
// and fraction is the position of the bar; the other kinds, which also include "loudness", leave
// fraction at 0.
struct Event {
    std::string kind;  // "step", "progress", "output"
    std::string text;
    double fraction = 0;
};

// Keeps callbacks of all kinds in one list, so a test can check how they follow each other, for
// example which progress came before which step. The cancel tests run the export on another
// thread, so the list is touched only while mu is held.
class Recorder : public JobCtl {
public:
    void step(std::string t) override { add({"step", std::move(t)}); }
    void progress(std::string speed, double f) override { add({"progress", std::move(speed), f}); }
    void addOutput(std::string p) override { add({"output", std::move(p)}); }
    void addLoudness(MeasuredLoudness m) override {
        add({"loudness", fmt::format("track {}: {:.1f} LUFS", m.track, m.integrated)});
    }

    // Returns a copy made under the lock, so callers can loop over it without holding mu. Each
    // call takes a new snapshot: two calls during a running export can give different lists.
    std::vector<Event> events() const {
        std::lock_guard l(mu);
        return ev;
    }
    std::vector<std::string> of(const std::string& kind) const {
        std::vector<std::string> out;
        for (auto& e : events())
            if (e.kind == kind) out.push_back(e.text);
        return out;
    }
    // The last progress fraction reported before the step `text` (0 when none).
    double progressBefore(const std::string& text) const {
        double last = 0;
        for (auto& e : events()) {
            if (e.kind == "step" && e.text == text) return last;
            if (e.kind == "progress") last = e.fraction;
        }
        // The step never came. The answer -1 cannot be confused with 0, which means the step came
        // before any progress was reported.
        return -1;
    }
    bool sawStep(const std::string& text) const {
        auto s = of("step");
        return std::find(s.begin(), s.end(), text) != s.end();
    }

private:
    void add(Event e) {
        std::lock_guard l(mu);
        ev.push_back(std::move(e));
    }
    // Mutable, so that the const readers can lock it too.
    mutable std::mutex mu;
    std::vector<Event> ev;
};

// Gives bare names, hidden ones included, so a leftover ".trimora-tmp-" folder shows up in the
// checks. Sorting is needed because directory_iterator promises no order, and the tests compare
// with fixed lists.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs exports in three separate folders: what a run leaves in `out` and `tmp` can be compared
// with an exact list, because the fake tools and their logs live in `logs`.
class ExportRunner : public ::testing::Test {
protected:
    Tools tools;
    TempDir out;  // where outputs go
    TempDir tmp;  // the "system temporary folder" of the run
    TempDir logs;
    Recorder rec;
    // Counts keyframe look-ups, whether they succeed or fail, since the lambda in env() raises it
    // before it looks at failKeyframes.
    int lookups = 0;
    bool failKeyframes = false;

    // Bare names, found through PATH: the real tools unless a test calls fakeFFmpeg(). The tests
    // that use the fake call it before env(), so that the environment is built with the fake's
    // paths.
    void SetUp() override {
        tools.FFmpeg = "ffmpeg";
        tools.FFprobe = "ffprobe";
    }

    // The look-up captures `this` and reports go to `rec`, so the returned environment must not
    // outlive the fixture.
    ExportEnv env() {
        KeyframeLookup kf = [this](const Context& ctx, const Media& m) -> Result<KeyframeTimes> {
            lookups++;
            if (failKeyframes) return failf("ffprobe exploded");
            // A source without video gives an empty list, not a null pointer and not an error.
            if (!m.Video) return std::make_shared<const std::vector<double>>();
            // The fixtures have a keyframe on every whole second.
            (void)ctx;
            // The duration is cut to whole seconds and its end is left out: the 10 s of a fake
            // source give 0, 1, ... 9. A clip that starts at 1.4 therefore has its nearest earlier
            // keyframe at 1.
            std::vector<double> t;
            for (int i = 0; i < static_cast<int>(m.Duration); i++) t.push_back(i);
            return std::make_shared<const std::vector<double>>(t);
        };
        return ExportEnv{tools, kf, rec, tmp.path()};
    }

    // Reads a file with the real ffprobe, through a Tools of its own, so it works the same after
    // fakeFFmpeg() has replaced the fixture's tools. A failure is recorded without ending the test
    // and gives null, so check the result before using it.
    std::shared_ptr<const Media> probe(const std::string& path) {
        Tools probeTools;
        probeTools.FFprobe = "ffprobe";
        auto m = Probe(probeTools, Context::background(), path);
        EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
        return m ? std::make_shared<const Media>(*m) : nullptr;
    }

    // A stand-in ffmpeg: logs its arguments, reports progress up to `outTimeUs`, writes "new"
    // to its output; fails when the output contains "FAIL" and hangs when it contains "HANG".
    void fakeFFmpeg(long long outTimeUs = 500000) {
        // The loop leaves the last argument, the output path, in `out`, and the patterns are
        // matched against that whole path, folders included. The hanging branch uses exec, so the
        // pid it wrote stays that of the sleeping process. `final` is the place the file will be
        // moved to: for out/.trimora-tmp-X/keep.trimora-part.mkv it is out/keep.mkv. If a file is
        // already there, its content at that moment is copied to "seen". The mode of the private
        // folder goes to "mode".
        std::string script = "#!/bin/sh\n"
                             "for a in \"$@\"; do out=\"$a\"; done\n"
                             "printf '%s\\n' \"$@\" -- >> '" + logs.file("args.log") + "'\n"
                             "case \"$out\" in *NAMED*) echo \"$out: Permission denied\" >&2; exit 1;; esac\n"
                             "case \"$out\" in *FAIL*) echo 'boom: invalid data' >&2; echo 'second line' >&2; exit 1;; esac\n"
                             "case \"$out\" in *HANG*) echo $$ > '" + logs.file("pid") + "'; exec sleep 60;; esac\n"
                             "stat -c %a \"$(dirname \"$out\")\" > '" + logs.file("mode") + "'\n"
                             "final=\"$(dirname \"$(dirname \"$out\")\")/$(basename \"$out\" | sed 's/\\.trimora-part//')\"\n"
                             "[ -f \"$final\" ] && cp \"$final\" '" + logs.path() + "/seen'\n"
                             "printf 'out_time_us=100000\\nspeed=N/A\\nprogress=continue\\n'\n"
                             "printf 'out_time_us=" + std::to_string(outTimeUs) + "\\nspeed=2x\\nprogress=end\\n'\n"
                             "printf new > \"$out\"\n";
        testing_support::writeScript(logs.file("ffmpeg"), script);
        tools.FFmpeg = logs.file("ffmpeg");
        // The fake's outputs are no media: the length read back after each pass is made long enough.
        testing_support::writeScript(logs.file("ffprobe"), "#!/bin/sh\ncase \"$*\" in *format=duration*) echo 3600; exit 0;; esac\n"
                                                           "exec ffprobe \"$@\"\n");
        // The fake answers only the question for the duration, with 3600 s. Others go on to the
        // ffprobe on PATH, which is not this script, as `logs` is not on PATH.
        tools.FFprobe = logs.file("ffprobe");
    }
    // Argument lists the fake ffmpeg was called with, in order.
    std::vector<std::vector<std::string>> calls() {
        // The log has one argument per line and a "--" after each call. Each "--" opens a new
        // list, so two calls give two full lists and an empty third, which is dropped at the end.
        // Empty arguments are skipped and do not appear in the result.
        std::vector<std::vector<std::string>> all(1);
        for (auto& l : split(testing_support::readFile(logs.file("args.log")), "\n")) {
            if (l == "--") all.emplace_back();
            else if (!l.empty()) all.back().push_back(l);
        }
        all.pop_back();
        return all;
    }

    // A source record without a real file, for the fake ffmpeg.
    std::shared_ptr<const Media> fakeSource(const std::string& name, double duration = 10) {
        // The ID comes from the path, so two names make two sources. No audio stream is added, so
        // a command built from this record maps the video alone.
        auto m = std::make_shared<Media>();
        m->ID = mediaID("/v/" + name);
        m->Name = name;
        m->Path = "/v/" + name;
        m->Duration = duration;
        Stream v;
        v.Type = "video";
        v.DisplayWidth = 320;
        v.DisplayHeight = 240;
        v.SquarePixels = true;
        v.FrameRate = "25";
        m->Video = v;
        return m;
    }
};

// Three touching one-second cuts of one source are copied to segments and then joined, with the
// real ffmpeg.
TEST_F(ExportRunner, LosslessJoinOfThreeClips) {
    auto& fx = testing_support::fixtures();
    auto src = probe(fx.basic);
    std::vector<clipJob> clips = {clip(src, 0, 1), clip(src, 1, 2), clip(src, 2, 3)};
    ExportRequest req;
    req.Mode = ExportMode::Copy;
    req.Join = true;
    auto e = env();
    const std::string output = out.file("joined.mp4");
    auto st = runExport(Context::background(), e, req, clips, {output});
    ASSERT_TRUE(st.has_value()) << st.error().message();

    EXPECT_EQ(rec.of("step"), (std::vector<std::string>{"Reading keyframes", "Cutting clip 1 of 3", "Cutting clip 2 of 3",
                                                        "Cutting clip 3 of 3", "Joining clips"}));
    EXPECT_EQ(lookups, 1);  // one source, one look-up
    // Each cut is one sixth of the bar, the join the second half.
    double p1 = rec.progressBefore("Cutting clip 2 of 3"), p3 = rec.progressBefore("Joining clips");
    // The lower bounds are loose because the last report of a real ffmpeg may stop short of the
    // clip's end. The upper bounds are the exact shares, 1/6 after one cut and 3/6 after three,
    // with a little room for rounding.
    EXPECT_GT(p1, 0.12);
    EXPECT_LE(p1, 1.0 / 6 + 1e-9);
    EXPECT_GT(p3, 0.45);
    EXPECT_LE(p3, 0.5 + 1e-9);
    double last = 0;
    for (auto& ev : rec.events())
        if (ev.kind == "progress") {
            // The bar may stand still but not go back, also where one pass ends and the next
            // begins.
            EXPECT_GE(ev.fraction, last - 1e-9);
            last = ev.fraction;
        }
    EXPECT_GT(last, 0.95);
    EXPECT_LE(last, 1.0 + 1e-9);

    EXPECT_EQ(rec.of("output"), std::vector<std::string>{output});
    EXPECT_EQ(listDir(out.path()), std::vector<std::string>{"joined.mp4"});  // no segments, no folder
    auto m = probe(output);
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->Duration, 3.0, 0.1);
    EXPECT_TRUE(listDir(tmp.path()).empty());
}

// With a single clip there is nothing to join, so the request runs as one "Saving" pass without a
// segment, although Join is set.
TEST_F(ExportRunner, OneClipJoinSavesDirectly) {
    fakeFFmpeg();
    auto src = fakeSource("a.mp4");
    std::vector<clipJob> clips = {clip(src, 1.4, 3)};
    ExportRequest req;
    req.Mode = ExportMode::Copy;
    req.Join = true;
    auto e = env();
    ASSERT_TRUE(runExport(Context::background(), e, req, clips, {out.file("one.mp4")}).has_value());
    EXPECT_EQ(rec.of("step"), (std::vector<std::string>{"Reading keyframes", "Saving"}));
    auto c = calls();
    ASSERT_EQ(c.size(), 1u);
    // Written inside a private folder of its own in the output folder, then moved into place.
    std::filesystem::path written = c[0].back();
    // The private folder's name is known only by its prefix, so the path is taken off before the
    // exact comparison and checked on its own below.
    c[0].pop_back();
    // The clip runs from 1.4 to 3 and the last keyframe before it is at 1. The seek goes half a
    // millisecond ahead of that keyframe, to 0.9995, and the length grows to match: 3 - 0.9995 =
    // 2.0005.
    EXPECT_EQ(join(c[0], " "),
              "-hide_banner -nostdin -y -loglevel error -progress pipe:1 -nostats -ss 0.999500 -t 2.000500 -i /v/a.mp4 "
              "-map 0:0 -c copy -avoid_negative_ts make_zero -map_metadata 0 -map_chapters -1 -copypriorss 0 "
              "-bsf:v noise=drop='lt(pts,startpts)',setts=pts=PTS:dts='if(eq(N,0),min(PTS,max(DTS,NEXT_DTS-DURATION)),DTS)' "
              "-movflags +faststart -avoid_negative_ts auto");
    EXPECT_EQ(written.filename(), "one.trimora-part.mp4");
    EXPECT_TRUE(written.parent_path().filename().string().starts_with(".trimora-tmp-")) << written;
    EXPECT_EQ(written.parent_path().parent_path(), std::filesystem::path(out.path()));
    // The fake read the mode while the folder still existed: only the owner may enter it.
    EXPECT_EQ(testing_support::readFile(logs.file("mode")), "700\n");
    // The private folder is gone once the file has been moved out of it.
    EXPECT_EQ(listDir(out.path()), std::vector<std::string>{"one.mp4"});
}

// A failed keyframe look-up does not fail the export: it is logged, and the clips of that source
// are cut without keyframe times.
TEST_F(ExportRunner, KeyframeScanFailureCutsAtTheExactStart) {
    fakeFFmpeg();
    failKeyframes = true;
    auto a = fakeSource("a.mp4"), b = fakeSource("b.mp4");
    std::vector<clipJob> clips = {clip(a, 1.4, 3), clip(b, 2, 4), clip(a, 5, 6)};
    ExportRequest req;
    req.Mode = ExportMode::Copy;
    auto e = env();
    testing::internal::CaptureStderr();
    auto st = runExport(Context::background(), e, req, clips, numberedOutputs(out.file("x.mkv"), 3));
    // The capture is ended before the first ASSERT, which could otherwise leave the test with
    // stderr still redirected.
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // Three clips but two sources: the failed look-up for a.mp4 is not tried again for the third
    // clip.
    EXPECT_EQ(lookups, 2);
    EXPECT_NE(log.find("keyframe scan failed for \"a.mp4\", cutting without it: ffprobe exploded"), std::string::npos) << log;
    EXPECT_NE(log.find("keyframe scan failed for \"b.mp4\", cutting without it: ffprobe exploded"), std::string::npos) << log;
    auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    // Without keyframes the seek is the clip's own start and the length is 3 - 1.4 = 1.6. With
    // them, the same clip in OneClipJoinSavesDirectly starts at 0.9995.
    EXPECT_NE(join(c[0], " ").find("-ss 1.400000 -t 1.600000 -i /v/a.mp4"), std::string::npos);
    EXPECT_EQ(std::find(c[0].begin(), c[0].end(), "-copypriorss"), c[0].end());
    EXPECT_EQ(rec.of("step"), (std::vector<std::string>{"Reading keyframes", "Saving clip 1 of 3", "Saving clip 2 of 3",
                                                        "Saving clip 3 of 3"}));
    EXPECT_EQ(rec.of("output"), numberedOutputs(out.file("x.mkv"), 3));
}

TEST_F(ExportRunner, ProgressNeverPassesThePassShare) {
    fakeFFmpeg(99000000);  // ffmpeg claims 99 s for 1 s and 3 s clips
    auto a = fakeSource("a.mp4");
    std::vector<clipJob> clips = {clip(a, 0, 1), clip(a, 2, 5)};
    ExportRequest req;
    req.Mode = ExportMode::Encode;
    req.VCodec = "libx264";
    req.NoAudio = true;
    auto e = env();
    ASSERT_TRUE(runExport(Context::background(), e, req, clips, numberedOutputs(out.file("e.mp4"), 2)).has_value());
    // The clips last 1 s and 3 s, so the first pass owns 1/4 of the bar. The claimed 99 s count
    // only up to that share.
    EXPECT_DOUBLE_EQ(rec.progressBefore("Encoding clip 2 of 2"), 0.25);
    auto ev = rec.events();
    // The export may end with an "output" event, which has no fraction; then the event before it
    // holds the last progress.
    EXPECT_DOUBLE_EQ(ev.back().kind == "output" ? ev[ev.size() - 2].fraction : ev.back().fraction, 1.0);
    // A speed of "N/A" is never passed on as a value.
    for (auto& x : ev) {
        if (x.kind == "progress") {
            EXPECT_NE(x.text, "N/A");
        }
    }
}

TEST_F(ExportRunner, FailingSecondClipKeepsTheFirst) {
    fakeFFmpeg();
    auto a = fakeSource("a.mp4");
    ExportRequest req;
    req.Mode = ExportMode::Encode;
    req.VCodec = "libx264";
    req.NoAudio = true;
    std::vector<clipJob> clips = {clip(a, 0, 1), clip(a, 1, 2), clip(a, 2, 3)};
    // The names steer the fake: the second path contains "FAIL". The third would show up in the
    // folder if its pass ran.
    auto outputs = std::vector<std::string>{out.file("ok_1.mkv"), out.file("FAIL_2.mkv"), out.file("never_3.mkv")};
    auto e = env();
    auto st = runExport(Context::background(), e, req, clips, outputs);
    ASSERT_FALSE(st.has_value());
    // With several clips the error starts with the clip's number, counted from 1, followed by all
    // that ffmpeg wrote to stderr, without the final line break.
    EXPECT_EQ(st.error().message(), "clip 2: boom: invalid data\nsecond line");
    EXPECT_EQ(rec.of("output"), std::vector<std::string>{outputs[0]});
    // The finished first file stays, the failed clip leaves neither a partial file nor its private
    // folder, and the third clip was not written.
    EXPECT_EQ(listDir(out.path()), std::vector<std::string>{"ok_1.mkv"});

    // A single failing clip gives ffmpeg's text alone.
    std::vector<clipJob> one = {clip(a, 0, 1)};
    auto st1 = runExport(Context::background(), e, req, one, {out.file("FAIL.mkv")});
    ASSERT_FALSE(st1.has_value());
    EXPECT_EQ(st1.error().message(), "boom: invalid data\nsecond line");

    // ffmpeg names the file it writes, the partial one; the error names the output.
    auto st2 = runExport(Context::background(), e, req, one, {out.file("NAMED.mkv")});
    ASSERT_FALSE(st2.has_value());
    EXPECT_EQ(st2.error().message(), out.file("NAMED.mkv") + ": Permission denied");
}

TEST_F(ExportRunner, ExistingOutputIsReplacedOnlyAtTheEnd) {
    fakeFFmpeg();
    testing_support::writeFile(out.file("keep.mkv"), "old");
    auto a = fakeSource("a.mp4");
    ExportRequest req;
    req.Mode = ExportMode::Encode;
    req.VCodec = "libx264";
    req.Join = true;
    std::vector<clipJob> clips = {clip(a, 0, 1)};
    auto e = env();
    ASSERT_TRUE(runExport(Context::background(), e, req, clips, {out.file("keep.mkv")}).has_value());
    // "seen" is the copy the fake made of the final path during its run, so it shows what a reader
    // would have found there before the move.
    EXPECT_EQ(testing_support::readFile(logs.file("seen")), "old");  // untouched while ffmpeg ran
    EXPECT_EQ(testing_support::readFile(out.file("keep.mkv")), "new");
}

// The pid the hanging fake ffmpeg wrote (a whole line), once it has: 0 when the export ended
// first. Waits for the event, not for a clock: on a busy machine the earlier clips take long.
template <class Result>
int hangingPid(const std::string& file, const std::future<Result>& exportDone) {
    for (auto until = std::chrono::steady_clock::now() + testing_support::kPatience;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
        const std::string text = testing_support::readFile(file);
        // The line break proves that the whole number has been written. Without this check a read
        // in the middle of the write could turn 1234 into 12, and the test would then probe some
        // other process.
        if (text.ends_with('\n')) return std::stoi(trim(text));
        // A wait of zero only asks for the state. This works because the futures come from
        // std::launch::async; a deferred one would never report ready here.
        if (exportDone.wait_for(0s) == std::future_status::ready) return 0;
    }
    // Time ran out. The callers' check for a pid above 0 catches this and an export that ended
    // early alike.
    return 0;
}

TEST_F(ExportRunner, CancelDuringTheSecondOfThreeSeparateClips) {
    fakeFFmpeg();
    auto a = fakeSource("a.mp4");
    ExportRequest req;
    req.Mode = ExportMode::Copy;
    std::vector<clipJob> clips = {clip(a, 0, 1), clip(a, 1, 2), clip(a, 2, 3)};
    auto outputs = std::vector<std::string>{out.file("c_1.mp4"), out.file("HANG_2.mp4"), out.file("c_3.mp4")};
    auto ctx = Context::withCancel(Context::background());
    auto e = env();
    // The lambda refers to the locals by reference. The future is declared after them and its
    // destructor waits for the thread, so a failed ASSERT cannot leave the export running on dead
    // objects.
    auto fut = std::async(std::launch::async, [&] { return runExport(ctx, e, req, clips, outputs); });
    const int pid = hangingPid(logs.file("pid"), fut);
    ASSERT_GT(pid, 0) << "the hanging ffmpeg never started";
    auto t0 = std::chrono::steady_clock::now();
    ctx.cancel();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    // The fake sleeps for 60 s, so ending within 4 s shows that the export did not wait for the
    // child to finish by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    auto st = fut.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().canceled()) << st.error().message();
    EXPECT_EQ(rec.of("output"), std::vector<std::string>{outputs[0]});
    // Only the finished first clip is left: the hanging pass's private folder is removed and the
    // third clip was not written.
    EXPECT_EQ(listDir(out.path()), std::vector<std::string>{"c_1.mp4"});
    // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
    // has waited for still exists, so this also checks that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0);  // the hanging ffmpeg is gone
}

TEST_F(ExportRunner, CancelDuringALosslessJoinCutLeavesNothing) {
    fakeFFmpeg();
    auto a = fakeSource("a.mp4");
    ExportRequest req;
    req.Mode = ExportMode::Copy;
    req.Join = true;
    std::vector<clipJob> clips = {clip(a, 0, 1), clip(a, 1, 2)};
    auto ctx = Context::withCancel(Context::background());
    auto e = env();
    // The segment names carry the output's extension, so a "HANG" extension hangs the cuts.
    auto fut = std::async(std::launch::async, [&] { return runExport(ctx, e, req, clips, {out.file("j.HANG")}); });
    ASSERT_GT(hangingPid(logs.file("pid"), fut), 0) << "the hanging ffmpeg never started";
    ctx.cancel();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    auto st = fut.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().canceled());
    // The prefix is added without losing the canceled kind checked above. rfind with position 0
    // tests only the start of the text.
    EXPECT_EQ(st.error().message().rfind("clip 1: ", 0), 0u) << st.error().message();
    EXPECT_TRUE(listDir(out.path()).empty());
    EXPECT_TRUE(rec.of("output").empty());
}

TEST_F(ExportRunner, GifPaletteRunReportsProgress) {
    auto& fx = testing_support::fixtures();
    auto src = probe(fx.basic);
    std::vector<clipJob> clips = {clip(src, 0, 1), clip(src, 1.5, 2.5)};
    // The cue runs to 10 s, far past the end of this one-second clip. Only the second clip has
    // captions, so both kinds of GIF export are run.
    clips[1].cues = {{0, 10, "caption"}};
    ExportRequest req;
    req.Mode = ExportMode::Gif;
    req.Height = 60;
    req.FPS = "5";
    req.Dither = "none";
    auto e = env();
    auto outputs = numberedOutputs(out.file("anim.gif"), 2);
    auto st = runExport(Context::background(), e, req, clips, outputs);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(rec.of("step"), (std::vector<std::string>{"Building the color palette (clip 1 of 2)",
                                                        "Encoding GIF (clip 1 of 2)",
                                                        "Building the color palette (clip 2 of 2)",
                                                        "Encoding GIF (clip 2 of 2)"}));
    // Each clip weighs its length twice, once per pass: the first palette pass fills the
    // first quarter, and the bar never moves back.
    bool inPalette = false;
    int paletteReports = 0;
    double last = 0;
    for (auto& ev : rec.events()) {
        if (ev.kind == "step") {
            // The step text tells which pass the following reports belong to, as progress events
            // do not name their pass.
            inPalette = ev.text.starts_with("Building");
        } else if (ev.kind == "progress") {
            if (inPalette) paletteReports++;
            // Only the very first palette report is held to the first quarter: the second clip's
            // palette pass starts at the middle of the bar.
            if (inPalette && paletteReports == 1) {
                EXPECT_LE(ev.fraction, 0.25 + 1e-9);
            }
            EXPECT_GE(ev.fraction, last - 1e-9);
            last = ev.fraction;
        }
    }
    EXPECT_GE(paletteReports, 2) << "each palette pass reports at least its end";
    // The four passes have equal shares, so a value above 0.75 can only come from the last one.
    EXPECT_GT(last, 0.75);
    EXPECT_EQ(rec.of("output"), outputs);
    for (auto& o : outputs) {
        auto m = probe(o);
        ASSERT_TRUE(m && m->Video);
        EXPECT_EQ(m->Video->Height, 60);
        // The request gives only the height. The width follows from the 4:3 shape: 60 * 4 / 3 =
        // 80.
        EXPECT_EQ(m->Video->Width, 80);
    }
    EXPECT_TRUE(listDir(tmp.path()).empty());  // palette and caption folders are gone
}

// Each case makes one temporary folder impossible to create and checks that the error says which
// one it was.
TEST_F(ExportRunner, TemporaryFolderFailures) {
    fakeFFmpeg();
    auto a = fakeSource("a.mp4");
    struct Case {
        const char* name;
        std::string mode;
        bool join;
        bool cues;
        std::string output;
        std::string prefix;
    } cases[] = {
        {"captions folder", "encode", true, true, out.file("x.mp4"), "could not prepare the captions: mkdir "},
        {"gif folder", "gif", true, false, out.file("x.gif"), "mkdir "},
        {"lossless join folder", "copy", true, false, out.path() + "/gone/x.mp4",
         "could not create a temporary folder next to the output: mkdir " + out.path() + "/gone/.trimora-tmp-"},
    };
    for (auto& c : cases) {
        ExportRequest req;
        req.Mode = parseExportMode(c.mode);
        req.Join = c.join;
        req.VCodec = "libx264";
        req.FPS = "10";
        std::vector<clipJob> clips = {clip(a, 0, 1), clip(a, 1, 2)};
        if (c.cues) clips[0].cues = {{0, 1, "x"}};
        auto e = env();
        // The parent folder does not exist, so the caption and GIF folders cannot be made. The
        // lossless join puts its folder next to the output instead, so that case fails through the
        // "gone" folder in its output path.
        e.tempDir = tmp.path() + "/missing";
        auto st = runExport(Context::background(), e, req, clips, {c.output});
        ASSERT_FALSE(st.has_value()) << c.name;
        // Only the start is compared: the rest holds a varying folder name and the system's own
        // reason.
        EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << c.name << ": " << st.error().message();
    }
    EXPECT_TRUE(listDir(out.path()).empty());
}

}  // namespace
