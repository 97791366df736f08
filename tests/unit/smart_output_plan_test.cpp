// The passes a smart export plans from what it read of its sources, on made-up reads: no
// ffmpeg, no files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "export/smart.hpp"
#include "support/clips.hpp"
#include "util/strings.hpp"

namespace {

// An AAC frame holds 1024 samples, about 21.3 ms at 48 kHz.
constexpr double aacFrame = 1024.0 / 48000;

// The id names the file and is also the key under which a test stores the source's video info in
// SmartReads::infos. Stream numbers are fixed: the subtitle track is 2 even when there is no
// audio.
std::shared_ptr<const Media> smartSource(const std::string& id, bool audio, bool subtitles = false) {
    auto m = std::make_shared<Media>();
    m->ID = id;
    m->Path = "/v/" + id + ".mp4";
    m->Name = id + ".mp4";
    m->Duration = 20;
    // Adds the stream to the full list and returns a copy, so that the same description can also
    // be set as the Video or Audio entry.
    auto add = [&](int index, const char* type, const char* codec) {
        Stream s;
        s.Index = index;
        s.Type = type;
        s.Codec = codec;
        m->Streams.push_back(s);
        return s;
    };
    m->Video = add(0, "video", "h264");
    if (audio) m->Audio.push_back(add(1, "audio", "aac"));
    if (subtitles) add(2, "subtitle", "subrip");
    return m;
}

// Packets follow each other without gaps from `from` on; the last one starts before `to` but may
// run past it.
std::vector<SmartPacket> audioPackets(double from, double to) {
    std::vector<SmartPacket> v;
    for (double t = from; t < to; t += aacFrame) v.push_back({t, t, aacFrame, true});
    return v;
}

// Both make a piece whose length is end - start, which is where the expected weights come from:
// 1.2 to 2 weighs 0.8. Besides the kind, only the 0.08 of a copy sets them apart.
SmartPiece encodePiece(double start, double end) { return {PieceKind::Encode, start, end, start, end - start, 0, 0}; }
SmartPiece copyPiece(double start, double end) { return {PieceKind::Copy, start, end, start, end - start, 0.08, 0}; }

// Expects at least one piece, in time order, since the clip's range is taken from the first and
// the last. Both are read before the vector is moved away.
ClipPlan clipPlanOf(std::vector<SmartPiece> pieces) {
    ClipPlan p;
    p.first = pieces.front().start;
    p.end = pieces.back().end;
    p.pieces = std::move(pieces);
    return p;
}

// Describes a source that smart cut accepts. Refusals starts from it and changes one property, so
// the refusal can come from nothing else.
SmartVideoInfo h264Info() {
    SmartVideoInfo i;
    i.codec = "h264";
    i.profile = "High";
    i.level = 40;
    i.pixFmt = "yuv420p";
    return i;
}

struct PlannedPiece {
    std::string output;  // file name in the work folder
    // For a video piece its length in seconds. Audio pieces weigh 0, so they add nothing to the
    // progress.
    double weight;
    // The label is filled only in a join; separate outputs leave it empty.
    std::string step, label;
};

struct SmartPlanCase {
    const char* name;
    std::vector<bool> audio;                 // per clip: its source has an audio track
    std::vector<std::vector<SmartPiece>> pieces;  // per clip
    bool join;
    // The number of clips before this output and the total over all outputs. Base 1 and count 3
    // give "Cutting clip 2 of 3"; a count of 1 gives plain "Cutting".
    size_t clipBase, clipCount;
    bool subtitles;
    std::vector<PlannedPiece> want;
    // In the order the plan lists them: subtitles, the video list, then the audio lists.
    std::vector<std::string> files;
    std::string outputStep;
    // Seconds per clip, the sum of its video pieces: 0.5 + 2 = 2.5 for the second clip of the
    // join.
    std::vector<double> lengths;
};

const std::string workDir = "/w/.trimora-tmp-x";

// For a path without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text is
// returned.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(SmartOutputPlan, PassesListsAndJoin) {
    // Video pieces are numbered through the whole output, while audio names carry the clip and
    // then the track: a0002-1 is track 1 of clip 2. A clip's audio pass comes after its video
    // pieces.
    const std::vector<SmartPlanCase> cases = {
        {"one clip: two edges around a copy, no audio",
         {false},
         {{encodePiece(1.2, 2), copyPiece(2, 4), encodePiece(4, 4.6)}},
         false, 0, 1, false,
         {{"v0001.mp4", 0.8, "Cutting", ""}, {"v0002.mp4", 2, "Cutting", ""}, {"v0003.mp4", 0.6, "Cutting", ""}},
         {"video.txt"}, "Saving", {3.4}},
        {"a join of two sources with audio: each clip's pieces under its number",
         {true, true},
         {{copyPiece(0, 2)}, {encodePiece(5.5, 6), copyPiece(6, 8)}},
         true, 0, 2, false,
         {{"v0001.mp4", 2, "Cutting clip 1 of 2", "clip 1"},
          {"a0001-1.nut", 0, "Cutting clip 1 of 2", "clip 1"},
          {"v0002.mp4", 0.5, "Cutting clip 2 of 2", "clip 2"},
          {"v0003.mp4", 2, "Cutting clip 2 of 2", "clip 2"},
          {"a0002-1.nut", 0, "Cutting clip 2 of 2", "clip 2"}},
         {"video.txt", "audio1.txt"}, "Joining clips", {2, 2.5}},
        {"a join where one source has no audio: no audio track at all",
         {true, false},
         {{copyPiece(0, 2)}, {copyPiece(3, 4)}},
         true, 0, 2, false,
         {{"v0001.mp4", 2, "Cutting clip 1 of 2", "clip 1"}, {"v0002.mp4", 1, "Cutting clip 2 of 2", "clip 2"}},
         {"video.txt"}, "Joining clips", {2, 1}},
        {"the second of three separate outputs, with a subtitle track",
         {true},
         {{encodePiece(3.1, 4), copyPiece(4, 6)}},
         false, 1, 3, true,
         {{"v0001.mp4", 0.9, "Cutting clip 2 of 3", ""},
          {"v0002.mp4", 2, "Cutting clip 2 of 3", ""},
          {"a0001-1.nut", 0, "Cutting clip 2 of 3", ""}},
         {"subtitles1.srt", "video.txt", "audio1.txt"}, "Saving", {2.9}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportRequest req;
        req.Mode = ExportMode::Smart;
        req.Join = c.join;
        std::vector<clipJob> clips;
        SmartReads reads;
        for (size_t i = 0; i < c.pieces.size(); i++) {
            auto m = smartSource(fmt::format("s{}", i), c.audio[i], c.subtitles);
            reads.infos[m->ID] = h264Info();
            const ClipPlan plan = clipPlanOf(c.pieces[i]);
            // In and Out are taken from the plan, so the clip and its pieces cover the same range.
            clips.push_back(testing_support::clip(m, plan.first, plan.end));
            reads.plans.push_back(plan);
            // Added for a clip without audio too, because the entries of reads.audio are matched
            // to the clips by position.
            reads.audio.emplace_back();
            // Only tracks every clip has are read.
            if (std::all_of(c.audio.begin(), c.audio.end(), [](bool a) { return a; }))
                reads.audio.back().push_back(audioPackets(plan.first - 0.1, plan.end + 0.1));
        }
        if (c.subtitles) reads.subtitles.push_back({{Cue{0.5, 1.5, "hello"}}, 2});

        auto plan = planSmartOutput(req, clips, reads, ".mkv", workDir, c.clipBase, c.clipCount);
        ASSERT_TRUE(plan) << plan.error().message();
        ASSERT_EQ(plan->pieces.size(), c.want.size());
        // Builds the expected video.txt in the format of ffmpeg's concat lists. The names are
        // relative to the work folder.
        std::string videoList;
        for (size_t k = 0; k < c.want.size(); k++) {
            const Pass& p = plan->pieces[k];
            const PlannedPiece& w = c.want[k];
            // ffmpeg takes the output file last, so the final argument tells where the pass
            // writes.
            EXPECT_EQ(p.args.back(), workDir + "/" + w.output) << k;
            EXPECT_NEAR(p.weight, w.weight, 1e-9) << k;
            EXPECT_EQ(p.group, 0) << k;
            EXPECT_EQ(p.step, w.step) << k;
            EXPECT_EQ(p.label, w.label) << k;
            // The weight of a video piece doubles as its duration here: 0.8 becomes "duration
            // 0.800000". Audio pieces are left out because they have a list of their own.
            if (w.output.starts_with("v")) videoList += fmt::format("file '{}'\nduration {:.6f}\n", w.output, w.weight);
        }
        std::vector<std::string> files;
        for (auto& f : plan->files) {
            EXPECT_TRUE(f.path.starts_with(workDir + "/")) << f.path;
            files.push_back(baseName(f.path));
            // The join reads every list and subtitle file the plan writes.
            EXPECT_NE(std::find(plan->output.begin(), plan->output.end(), f.path), plan->output.end()) << f.path;
        }
        EXPECT_EQ(files, c.files);
        // The video list joins the video pieces in the order they were planned, each with its length.
        auto video = std::find_if(plan->files.begin(), plan->files.end(), [](auto& f) { return f.path.ends_with("/video.txt"); });
        ASSERT_NE(video, plan->files.end());
        EXPECT_EQ(video->text, videoList);
        EXPECT_EQ(plan->outputStep, c.outputStep);
        double total = 0;
        for (double l : c.lengths) total += l;
        // The final pass weighs as much as the whole output is long, 2 + 2.5 = 4.5 for the join,
        // in the same unit as the pieces.
        EXPECT_NEAR(plan->outputWeight, total, 1e-9);
        ASSERT_EQ(plan->lengths.size(), c.lengths.size());
        for (size_t i = 0; i < c.lengths.size(); i++) EXPECT_NEAR(plan->lengths[i], c.lengths[i], 1e-9);
        // Each file in the plan supplies one track, so there has to be one -map per file. A clip
        // without audio in a join therefore leaves just the video map.
        EXPECT_EQ(std::count(plan->output.begin(), plan->output.end(), "-map"), static_cast<long>(files.size()))
            << "the video list, each audio list and each subtitle file";
    }
}

TEST(SmartOutputPlan, Refusals) {
    struct Refusal {
        const char* name;
        std::string codec, fieldOrder;
        // False leaves reads.infos without an entry for the source. That has to end in an error,
        // although the clip has a plan.
        bool read;
        std::string error;
    };
    // "tt" is ffprobe's field order for interlaced video with the top field first; the empty
    // string in the other rows leaves the field order unset.
    const std::vector<Refusal> cases = {
        {"VP9 cannot be re-encoded to match", "vp9", "", true, "smart cut cannot re-encode vp9 video; choose Re-encode"},
        {"interlaced video", "h264", "tt", true, "smart cut does not handle interlaced video; choose Re-encode"},
        {"a source that was not read", "h264", "", false, "smart cut: the sources were not read"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = smartSource("s0", false);
        SmartReads reads;
        reads.plans.push_back(clipPlanOf({copyPiece(0, 2)}));
        reads.audio.emplace_back();
        SmartVideoInfo info = h264Info();
        info.codec = c.codec;
        info.fieldOrder = c.fieldOrder;
        if (c.read) reads.infos[m->ID] = info;
        ExportRequest req;
        req.Mode = ExportMode::Smart;
        auto plan = planSmartOutput(req, {testing_support::clip(m, 0, 2)}, reads, ".mp4", workDir, 0, 1);
        ASSERT_FALSE(plan);
        // The whole message is compared, since it names the codec and tells the user which mode to
        // choose instead.
        EXPECT_EQ(plan.error().message(), c.error);
    }
}

}  // namespace
