#include "export/runner.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>

#include <fmt/format.h>

#include "export/captions.hpp"
#include "export/chapters.hpp"
#include "export/disk_space.hpp"
#include "export/gif.hpp"
#include "export/lossless.hpp"
#include "export/lossless_end.hpp"
#include "export/loudness.hpp"
#include "export/mp4_edit.hpp"
#include "export/mp4_join_edit.hpp"
#include "export/names.hpp"
#include "export/output_check.hpp"
#include "export/passes.hpp"
#include "export/reencode.hpp"
#include "export/rotate.hpp"
#include "export/smart.hpp"
#include "export/smart_read.hpp"
#include "export/split.hpp"
#include "export/smart_subtitles.hpp"
#include "export/staging.hpp"
#include "export/track_select.hpp"
#include "export/track_tags.hpp"
#include "fs/paths.hpp"
#include "media/held_source.hpp"
#include "platform/platform.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

Error clipErr(const Error& err, size_t index, size_t count) {
    if (count == 1 || err.contextEnded()) return err;
    return wrap(fmt::format("clip {}", index + 1), err);
}

namespace {

// ffmpeg children a plan of passes may run at once: three re-encoded edges beside one copy.
constexpr size_t kPassChildren = 4;

// Removes a folder with all its contents when the run ends, however it ends.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() { removeAllQuietly(path); }
};

class Run {
public:
    Run(const Context& ctx, ExportEnv& env, const ExportRequest& req, std::vector<clipJob>& clips,
        const std::vector<std::string>& outputs)
        : ctx(ctx), env(env), req(req), clips(clips), outputs(outputs) {}

    Status run();

private:
    Status losslessJoin();
    Status losslessEach();
    Status gif();
    Status encodeJoined();
    Status encodeEach();
    Status smart();
    // Gives the clips of each source with a subtitle track to burn in that track's cues.
    Status embeddedCaptions();
    // Each output audio track's level filters for the clips of one output, measured first when
    // loudness is asked; empty when the level stays as it is.
    Result<std::vector<std::string>> levels(const std::vector<clipJob>& group, const std::string& ext);
    // The arguments that re-encode a copy's audio at those levels (its picture stays copied).
    std::vector<std::string> copiedLevelArgs(const clipJob& clip, const std::string& ext,
                                             const std::vector<std::string>& levels) const;
    // Adds the clips' chapters to a joined output's command line when it should carry them;
    // `dir` holds the metadata file (a fresh temporary folder when empty).
    Status withChapters(std::vector<std::string>& args, const std::string& ext, std::string dir,
                        const std::vector<double>& lengths, RemoveOnExit& made);

    // Runs one ffmpeg pass writing `final` under its partial name, then moves it into place.
    // `asked` is the output's length as the clips ask for it (0: not checked); `finish`, when
    // given, works on the written file before it is checked and takes its final name.
    Status outputPass(std::vector<std::string> args, const std::string& final, double weight, double asked,
                      const std::function<Status(const std::string&)>& finish = {});
    ProgressFn reporter(double weight) {
        return [this, weight](const std::string& speed, double t) {
            env.report.progress(speed, (done + std::min(t, weight)) / total);
        };
    }
    // Where a lossless clip's copy stops; nothing (cut at Out as before) when that cannot be read.
    Result<std::optional<CopyStop>> stopOf(const clipJob& c, bool canHide = false) {
        auto stop = readLosslessStop(ctx, env.tools, c, req, keyframesOf(c), canHide);
        if (ctx.done()) return fail(ctx.err());
        if (!stop) return std::optional<CopyStop>{};
        return stop;
    }
    const std::vector<double>& keyframesOf(const clipJob& c) {
        static const std::vector<double> none;
        auto it = keyframes.find(c.m->ID);
        return it == keyframes.end() || !it->second ? none : *it->second;
    }

    const Context& ctx;
    ExportEnv& env;
    const ExportRequest& req;
    std::vector<clipJob>& clips;
    const std::vector<std::string>& outputs;
    double total = 0, done = 0;
    std::map<std::string, KeyframeTimes> keyframes;  // by source id; null where the scan failed
};

Status Run::outputPass(std::vector<std::string> args, const std::string& final, double weight, double asked,
                       const std::function<Status(const std::string&)>& finish) {
    auto staged = StagedOutput::create(final);
    if (!staged) return fail(staged.error());
    const std::string part = staged->path();
    args.push_back(part);
    if (auto st = env.tools.runFFmpeg(ctx, args, reporter(weight)); !st) {
        // The staged file goes with the failure; the user knows the output by its final name only.
        const std::string& text = st.error().message();
        if (text.find(part) == std::string::npos) return st;
        return fail(Error::withCause(join(split(text, part), final), st.error()));
    }
    if (finish)
        if (auto st = finish(part); !st) return st;
    const std::string e = toLower(pathExt(final));
    if ((e == ".mp4" || e == ".m4v") && wantsChapters(req, e, clips.size()))
        if (auto st = dropChapterTrack(part); !st) return st;
    done += weight;
    // Nothing keeps a wrong result under the output's name: the staged file goes with the error.
    if (auto st = checkOutputLength(ctx, env.tools, part, asked); !st) return st;
    return staged->commit();
}

Status Run::withChapters(std::vector<std::string>& args, const std::string& ext, std::string dir,
                         const std::vector<double>& lengths, RemoveOnExit& made) {
    if (!wantsChapters(req, ext, clips.size())) return ok();
    if (dir.empty()) {
        auto d = makeTempDir(env.tempDir, "trimora-chapters-");
        if (!d) return fail(d.error());
        dir = made.path = *d;
    }
    return addChapters(args, dir, clipChapters(clips, lengths));
}

Status Run::run() {
    const size_t n = clips.size();
    total = std::accumulate(clips.begin(), clips.end(), 0.0, [](double s, const clipJob& c) { return s + c.dur(); });
    const bool losslessJoinCase = req.Mode == ExportMode::Copy && req.Join && n >= 2;
    // Each makes two passes over every frame: cuts then join, pieces then remux, palette then GIF.
    if (losslessJoinCase || req.Mode == ExportMode::Smart || req.Mode == ExportMode::Gif) total *= 2;

    if (req.Mode == ExportMode::Copy || req.Mode == ExportMode::Smart) {
        env.report.step("Reading keyframes");
        for (auto& c : clips) {
            if (keyframes.contains(c.m->ID)) continue;
            // Sound alone is cut where the clip says, not at the picture's keyframes.
            if (!c.m->Video) {
                keyframes[c.m->ID] = nullptr;
                continue;
            }
            auto kf = env.keyframes(ctx, *c.m);
            if (ctx.done()) return fail(ctx.err());
            if (!kf) {
                logLine("keyframe scan failed for {}, cutting without it: {}", goQuote(c.m->Name), kf.error().message());
                keyframes[c.m->ID] = nullptr;
            } else {
                keyframes[c.m->ID] = *kf;
            }
        }
    }

    if (auto st = embeddedCaptions(); !st) return fail(wrap("could not read the subtitle track to burn in", st.error()));
    RemoveOnExit captionsDir;
    if (auto st = writeClipCaptionsIn(clips, env.tempDir, captionsDir.path); !st)
        return fail(wrap("could not prepare the captions", st.error()));

    if (losslessJoinCase) return losslessJoin();
    if (req.Mode == ExportMode::Copy) return losslessEach();
    if (req.Mode == ExportMode::Gif) return gif();
    if (req.Mode == ExportMode::Smart) return smart();
    return req.Join ? encodeJoined() : encodeEach();
}

Status Run::embeddedCaptions() {
    std::map<std::string, std::vector<Cue>> read;
    for (auto& c : clips) {
        auto pick = req.CaptionTracks.find(c.m->ID);
        if (pick == req.CaptionTracks.end()) continue;
        if (!read.contains(c.m->ID)) {
            env.report.step("Reading subtitles");
            auto cues = clipCues(ctx, env.tools, *c.m, pick->second, 0, c.m->Duration, 0);
            if (!cues) return fail(cues.error());
            read[c.m->ID] = std::move(*cues);
        }
        c.cues = read[c.m->ID];
    }
    return ok();
}

Result<std::vector<std::string>> Run::levels(const std::vector<clipJob>& group, const std::string& ext) {
    if (!levelsAudio(req)) return std::vector<std::string>{};
    std::vector<KeptTracks> kept;
    size_t tracks = 0;
    for (auto& c : group) {
        kept.push_back(keptTracks(req, *c.m, ext));
        tracks = std::max(tracks, kept.back().audio.size());
    }
    std::vector<std::string> out;
    for (size_t t = 0; t < tracks; t++) {
        std::vector<int> audio;
        for (auto& k : kept) audio.push_back(t < k.audio.size() ? k.audio[t].Index : -1);
        if (req.Loudness.on) env.report.step(tracks > 1 ? fmt::format("Measuring loudness (track {})", t + 1) : "Measuring loudness");
        LoudnessMeasure m;
        auto f = levelFilter(ctx, env.tools, req, group, audio, &m);
        if (!f) return fail(f.error());
        if (req.Loudness.on) {
            const std::string text = fmt::format("Audio{} measured: {}", tracks > 1 ? fmt::format(" track {}", t + 1) : "",
                                                 loudnessText(m));
            env.report.step(text);
            env.report.addLoudness({0, static_cast<int>(t) + 1, m.integrated, m.truePeak, m.range});
            logLine("{}", text);
        }
        out.push_back(*f);
    }
    return out;
}

std::vector<std::string> Run::copiedLevelArgs(const clipJob& clip, const std::string& ext,
                                              const std::vector<std::string>& levels) const {
    std::vector<std::string> a;
    if (levels.empty()) return a;
    const auto audio = keptTracks(req, *clip.m, ext).audio;
    for (size_t t = 0; t < audio.size() && t < levels.size(); t++) {
        auto more = levelledAudioArgs(env.tools, t, audio[t], levels[t], req.ABitrate > 0 ? req.ABitrate : 192);
        a.insert(a.end(), more.begin(), more.end());
    }
    return a;
}

// The two bitstream filters that drop an open GOP's leading pictures from a copy (a pared-down
// ffmpeg may lack them).
bool dropsLeading(const Tools& tools) {
    return tools.hasBitstreamFilter("noise") && tools.hasBitstreamFilter("setts");
}

Status Run::losslessJoin() {
    const std::string& output = outputs.at(0);
    const std::string ext = pathExt(output);
    auto dir = makeTempDir(pathText(fsPath(output).parent_path()), ".trimora-tmp-");
    if (!dir) return fail(wrap("could not create a temporary folder next to the output", dir.error()));
    RemoveOnExit tmp{*dir};

    const size_t n = clips.size();
    // MP4 and MOV pieces keep the frames past Out their last B-frames need; the joined file's
    // edit list hides them, one entry per piece, and the audio is joined piece after shown piece.
    const bool hide = editListOutput(ext);
    std::string list, videoList;
    std::vector<double> lengths;  // of the pieces as shown, which start at a keyframe
    std::vector<JoinEdit> edits;
    bool hidden = false, placed = true;
    double at = 0;
    auto level = levels(clips, ext);
    if (!level) return fail(wrap("could not measure the audio's loudness", level.error()));
    for (size_t j = 0; j < n; j++) {
        env.report.step(fmt::format("Cutting clip {} of {}", j + 1, n));
        const std::string segName = fmt::format("seg_{:04d}{}", j + 1, ext);
        auto stop = stopOf(clips[j], hide);
        if (!stop) return fail(wrap(fmt::format("clip {}", j + 1), stop.error()));
        auto args = copyClipArgs(clips[j], req, keyframesOf(clips[j]), *stop, dropsLeading(env.tools));
        auto more = copyOutputArgs(ext, false);
        args.insert(args.end(), more.begin(), more.end());
        auto audio = copiedLevelArgs(clips[j], ext, *level);
        args.insert(args.end(), audio.begin(), audio.end());
        args.push_back(pathText(fsPath(*dir) / fsPath(segName)));
        if (auto st = env.tools.runFFmpeg(ctx, args, reporter(clips[j].dur())); !st)
            return fail(wrap(fmt::format("clip {}", j + 1), st.error()));
        done += clips[j].dur();
        std::optional<double> length, span;
        if (*stop) {
            const CopyStop& s = **stop;
            length = s.visible ? *s.visible : s.end - copyCutPoint(clips[j], keyframesOf(clips[j]));
            span = s.visible ? s.through : *length;
            hidden = hidden || s.visible.has_value();
            edits.push_back({at, *length});
            at += *span;
        } else {
            placed = false;
        }
        list += concatListEntry(segName, length);
        videoList += concatListEntry(segName, span);
        if (wantsChapters(req, ext, n))
            lengths.push_back(length ? *length : mediaDuration(ctx, env.tools, args.back(), clips[j].dur()));
    }
    // A piece whose end is unknown cannot be placed: its frames past Out stay hidden only where
    // every piece's are known.
    if (hidden && !placed) return failf("could not read where each clip ends, so the join cannot hide the frames past Out");

    auto writeList = [&](const std::string& name, const std::string& text) -> Result<std::string> {
        const std::string path = pathText(fsPath(*dir) / name);
        if (auto st = platform::writeTextFile(path, text); !st) return fail(st.error());
        return path;
    };
    auto listPath = writeList("list.txt", list);
    if (!listPath) return fail(listPath.error());
    std::vector<std::string> args;
    std::function<Status(const std::string&)> finish;
    if (hidden) {
        auto videoPath = writeList("video.txt", videoList);
        if (!videoPath) return fail(videoPath.error());
        args = hiddenConcatArgs(*videoPath, *listPath);
        finish = [edits](const std::string& path) { return setJoinEdits(path, edits); };
    } else {
        args = concatArgs(*listPath, ext);
    }

    env.report.step("Joining clips");
    // The segments' tags are the first clip's; MP4 segments keep no track names of an MKV source.
    auto names = keptTracksTagArgs(*clips[0].m, keptTracks(req, *clips[0].m, ext), false, ext);
    args.insert(args.end(), names.begin(), names.end());
    addRotationArgs(args, clips[0], ext, ffmpegMajorVersion(env.tools.version()));
    if (auto st = withChapters(args, ext, *dir, lengths, tmp); !st) return fail(wrap("could not add chapters", st.error()));
    if (auto st = outputPass(args, output, total / 2, total / 2, finish); !st) return st;
    env.report.addOutput(output);
    return ok();
}

Status Run::losslessEach() {
    const size_t n = clips.size();
    meetAtKeyframes(clips, [this](const clipJob& c) { return copyCutPoint(c, keyframesOf(c)); });
    for (size_t j = 0; j < n; j++) {
        env.report.step(stepName("Saving", static_cast<int>(j + 1), static_cast<int>(n)));
        const std::string ext = pathExt(outputs.at(j));
        auto stop = stopOf(clips[j], editListOutput(ext));
        if (!stop) return fail(clipErr(stop.error(), j, n));
        auto args = copyClipArgs(clips[j], req, keyframesOf(clips[j]), *stop, dropsLeading(env.tools));
        auto more = copyOutputArgs(ext, true);
        args.insert(args.end(), more.begin(), more.end());
        const KeptTracks kept = keptTracks(req, *clips[j].m, ext);
        auto subs = keptSubtitleArgs(kept, ext);
        args.insert(args.end(), subs.begin(), subs.end());
        auto names = keptTracksTagArgs(*clips[j].m, kept, !subs.empty(), ext);
        args.insert(args.end(), names.begin(), names.end());
        addRotationArgs(args, clips[j], ext, ffmpegMajorVersion(env.tools.version()));
        auto level = levels({clips[j]}, ext);
        if (!level) return fail(clipErr(wrap("could not measure the audio's loudness", level.error()), j, n));
        auto audio = copiedLevelArgs(clips[j], ext, *level);
        args.insert(args.end(), audio.begin(), audio.end());
        std::function<Status(const std::string&)> finish;
        if (*stop && (*stop)->visible) {
            args.insert(args.end(), {"-use_editlist", "1"});
            finish = [visible = *(*stop)->visible](const std::string& path) { return trimVideoEdit(path, visible); };
        }
        if (auto st = outputPass(args, outputs.at(j), clips[j].dur(), clips[j].dur(), finish); !st)
            return fail(clipErr(st.error(), j, n));
        env.report.addOutput(outputs[j]);
    }
    return ok();
}

Status Run::gif() {
    auto dir = makeTempDir(env.tempDir, "trimora-gif-");
    if (!dir) return fail(dir.error());
    RemoveOnExit tmp{*dir};
    const std::string palette = pathText(fsPath(*dir) / "palette.png");

    std::vector<std::vector<clipJob>> groups;
    if (req.Join) groups.push_back(clips);
    else
        for (auto& c : clips) groups.push_back({c});
    const size_t G = groups.size();
    for (size_t g = 0; g < G; g++) {
        const std::string suffix = G > 1 ? fmt::format(" (clip {} of {})", g + 1, G) : "";
        auto passes = gifArgs(groups[g], req, palette);
        if (!passes) return fail(passes.error());

        double weight = 0;
        for (auto& c : groups[g]) weight += c.dur();
        env.report.step("Building the color palette" + suffix);
        passes->palette.push_back(palette);
        if (auto st = env.tools.runFFmpeg(ctx, passes->palette, reporter(weight)); !st)
            return fail(clipErr(st.error(), g, G));
        done += weight;

        env.report.step("Encoding GIF" + suffix);
        if (auto st = outputPass(passes->gif, outputs.at(g), weight, weight); !st) return fail(clipErr(st.error(), g, G));
        env.report.addOutput(outputs[g]);
    }
    return ok();
}

Status Run::encodeJoined() {
    const std::string& output = outputs.at(0);
    auto level = levels(clips, pathExt(output));
    if (!level) return fail(wrap("could not measure the audio's loudness", level.error()));
    env.report.step("Encoding");
    auto args = encodeArgs(clips, req, pathExt(output), *level);
    if (!args) return fail(args.error());
    RemoveOnExit meta;
    if (auto st = withChapters(*args, pathExt(output), "", {}, meta); !st)
        return fail(wrap("could not add chapters", st.error()));
    if (auto st = outputPass(*args, output, total, total); !st) return st;
    env.report.addOutput(output);
    return ok();
}

Status Run::encodeEach() {
    const size_t n = clips.size();
    for (size_t j = 0; j < n; j++) {
        auto level = levels({clips[j]}, pathExt(outputs.at(j)));
        if (!level) return fail(clipErr(wrap("could not measure the audio's loudness", level.error()), j, n));
        env.report.step(stepName("Encoding", static_cast<int>(j + 1), static_cast<int>(n)));
        auto args = encodeArgs({clips[j]}, req, pathExt(outputs.at(j)), *level);
        if (!args) return fail(args.error());
        if (auto st = outputPass(*args, outputs[j], clips[j].dur(), clips[j].dur()); !st) return fail(clipErr(st.error(), j, n));
        env.report.addOutput(outputs[j]);
    }
    return ok();
}

Status Run::smart() {
    const size_t n = clips.size();
    const size_t groups = req.Join ? 1 : n;
    for (size_t g = 0; g < groups; g++) {
        const std::string& output = outputs.at(g);
        const std::string ext = pathExt(output);
        std::vector<clipJob> group = req.Join ? clips : std::vector<clipJob>{clips[g]};
        auto groupFail = [&](const Error& e) { return fail(req.Join ? e : clipErr(e, g, n)); };
        std::vector<const std::vector<double>*> kf;
        for (auto& c : group) kf.push_back(&keyframesOf(c));
        auto dir = makeTempDir(pathText(fsPath(output).parent_path()), ".trimora-tmp-");
        if (!dir) return fail(wrap("could not create a temporary folder next to the output", dir.error()));
        RemoveOnExit tmp{*dir};
        auto level = levels(group, ext);
        if (!level) return fail(wrap("could not measure the audio's loudness", level.error()));
        const size_t clipBase = req.Join ? 0 : g;
        auto reads = readSmartSources(ctx, env.tools, req, group, kf, ext, clipBase, n);
        if (!reads) return groupFail(reads.error());
        auto plan = planSmartOutput(req, group, *reads, ext, *dir, clipBase, n);
        if (!plan) return groupFail(plan.error());
        if (auto st = runPasses(ctx, env.tools, plan->pieces, kPassChildren, {env.report, done, total}); !st)
            return groupFail(st.error());
        for (auto& p : plan->pieces) done += p.weight;
        if (auto st = writePlannedFiles(plan->files); !st) return groupFail(st.error());

        env.report.step(plan->outputStep);
        auto args = std::move(plan->output);
        auto audio = copiedLevelArgs(group.front(), ext, *level);
        args.insert(args.end(), audio.begin(), audio.end());
        if (req.Join)
            if (auto st = withChapters(args, ext, tmp.path, plan->lengths, tmp); !st)
                return fail(wrap("could not add chapters", st.error()));
        double asked = 0;
        for (auto& c : group) asked += c.dur();
        if (auto st = outputPass(std::move(args), output, plan->outputWeight, asked); !st) return groupFail(st.error());
        env.report.addOutput(output);
    }
    return ok();
}

}  // namespace
Status runExport(const Context& ctx, ExportEnv& env, const ExportRequest& req, std::vector<clipJob>& clips,
                 const std::vector<std::string>& outputs) {
    return Run(ctx, env, req, clips, outputs).run();
}

Status runExport(const Context& ctx, JobCtl& ctl, MediaStore& store, const ExportRequest& req,
                 std::vector<clipJob>& clips, const std::vector<std::string>& outputs) {
    // Every ffmpeg of the export reads the sources that were checked, held open for the whole
    // job: a FIFO or another file put at a source's path meanwhile is never what it reads.
    std::map<std::string, HeldSource> held;
    std::map<std::string, std::shared_ptr<const Media>> original;
    for (auto& c : clips) {
        const std::string id = c.m->ID;
        if (!original.contains(id)) {
            original[id] = c.m;
            auto h = holdSource(*c.m);
            // A missing file is ffmpeg's to report, in its words, as for any unreadable input.
            if (!h && !h.error().notFound()) return fail(h.error());
            if (h) held.emplace(id, std::move(*h));
        }
        if (auto it = held.find(id); it != held.end()) c.m = std::shared_ptr<const Media>(c.m, &it->second.view);
    }
    // The keyframe index is the store's, kept by the source's own path: a scan it starts may
    // outlive this job and its held files.
    ExportEnv env{*store.tools,
                  [&store, &original](const Context& c, const Media& m) { return store.keyframes(c, *original.at(m.ID)); },
                  ctl, platform::tempDir()};
    auto st = runExport(ctx, env, req, clips, outputs);
    for (auto& c : clips) c.m = original.at(c.m->ID);  // the views die with `held`
    if (!st && !outputs.empty() && !st.error().canceled()) {
        const std::string folder = pathText(fsPath(outputs[0]).parent_path());
        if (auto plain = plainWriteProblem(st.error().message(), folder)) {
            logLine("export write failed: {}", st.error().message());
            return fail(Error(*plain));
        }
    }
    return st;
}
