#include "export/rotate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/strings.hpp"

namespace {

bool mp4Family(const std::string& ext) {
    const std::string e = toLower(ext);
    return e == ".mp4" || e == ".mov" || e == ".m4v";
}

}  // namespace

int shownRotation(const clipJob& clip) {
    // The probe's rotation counts counter-clockwise, as the display matrix does.
    const int own = clip.m->Video ? clip.m->Video->Rotation : 0;
    return ((360 - own % 360) + clip.rotate) % 360;
}

int unappliedTurn(const Media& m) {
    if (!m.Video || !m.Video->RotationTag) return 0;
    return (360 - m.Video->Rotation % 360) % 360;
}

std::vector<std::string> rotationTagArgs(const clipJob& clip, const std::string& ext) {
    // A ROTATE tag is written again too: copied into MP4 or MOV it would be lost.
    if ((clip.rotate == 0 && !unappliedTurn(*clip.m)) || !clip.m->Video) return {};
    const int shown = shownRotation(clip);
    // ffmpeg turns a "rotate" value into the display matrix, counter-clockwise; 0 writes none.
    if (mp4Family(ext)) return {"-metadata:s:v:0", fmt::format("rotate={}", (360 - shown) % 360)};
    // Matroska has no display matrix here: players that honour a turn read the ROTATE tag,
    // clockwise. Upper case keeps ffmpeg from taking it for the matrix, which Matroska drops.
    if (toLower(ext) == ".mkv") return {"-metadata:s:v:0", fmt::format("ROTATE={}", shown)};
    return {};
}

int ffmpegMajorVersion(std::string_view line) {
    constexpr std::string_view head = "ffmpeg version ";
    if (!line.starts_with(head)) return 0;
    line.remove_prefix(head.size());
    if (line.starts_with("N-")) return 1000;
    if (line.starts_with("n")) line.remove_prefix(1);  // release tags of git builds: "n6.1"
    int major = 0;
    size_t i = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && major < 1000; i++) major = major * 10 + (line[i] - '0');
    return i == 0 ? 0 : major;
}

RotationArgs rotationArgs(const clipJob& clip, const std::string& ext, int major) {
    RotationArgs r;
    auto tag = rotationTagArgs(clip, ext);
    if (tag.empty() || !mp4Family(ext) || major < 6) {
        r.output = std::move(tag);
        return r;
    }
    // -display_rotation counts counter-clockwise, as the display matrix does.
    r.input = {"-display_rotation:v:0", std::to_string((360 - shownRotation(clip)) % 360)};
    return r;
}

void addRotationArgs(std::vector<std::string>& args, const clipJob& clip, const std::string& ext, int major) {
    auto r = rotationArgs(clip, ext, major);
    auto firstInput = std::find(args.begin(), args.end(), "-i");
    args.insert(firstInput, r.input.begin(), r.input.end());
    args.insert(args.end(), r.output.begin(), r.output.end());
}

std::string rotateFilter(int degrees) {
    switch ((degrees % 360 + 360) % 360) {
        case 90: return "transpose=clock";
        case 180: return "hflip,vflip";
        case 270: return "transpose=cclock";
        default: return "";
    }
}

bool keepsRotation(const std::string& ext) { return mp4Family(ext) || toLower(ext) == ".mkv"; }

Status checkRotations(const std::vector<clipJob>& clips, bool join, bool copied, const std::string& ext,
                      std::vector<std::string>& warnings) {
    if (!copied) return ok();
    const bool turned = std::any_of(clips.begin(), clips.end(), [](const clipJob& c) { return c.rotate != 0; });
    for (size_t i = 1; i < clips.size() && turned && join; i++) {
        if (shownRotation(clips[i]) != shownRotation(clips[0]))
            return failf("clip {} is turned unlike clip 1, but a joined copy shows every clip one way; turn them alike, "
                         "or choose Re-encode",
                         i + 1);
    }
    if (turned && !keepsRotation(ext))
        warnings.push_back(fmt::format("a {} file records no turn of a copied picture; the clips are saved unturned",
                                       toLower(ext)));
    return ok();
}
