/*
 * Runs ffprobe on a file and turns its answer into a Media record. Probe makes the path absolute,
 * checks that it names a regular file, notes size and time from the open handle, runs ffprobe,
 * passes the output with those facts to mediaFromProbe, and last gives the finished record to
 * checkDataEnd. mediaFromProbe touches no file itself. Number texts are read leniently, with 0 for
 * unreadable ones, while a member of the wrong JSON type fails the whole probe; tags are the
 * exception and then count as absent.
 */
#include "media/probe.hpp"

#include <cmath>
#include <filesystem>

#include "ffmpeg/command.hpp"
#include "fs/paths.hpp"
#include "media/data_end.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/json_text.hpp"
#include "util/strings.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;

// The identifier depends on the path text alone: a file changed in place keeps it, and another
// spelling of the same path gives another one, so callers pass the absolute form.
std::string mediaID(std::string_view absPath) {
    std::string d = platform::sha1(absPath);
    return hexEncode(reinterpret_cast<const unsigned char*>(d.data()), 6);
}

double parseFloat(std::string_view s) {
    double v = 0;
    return parseDouble(s, v) ? v : 0;
}

double parseRatio(std::string_view s, char sep) {
    auto i = s.find(sep);
    if (i == std::string_view::npos) return parseFloat(s);
    double a = parseFloat(s.substr(0, i));
    double b = parseFloat(s.substr(i + 1));
    // ffprobe writes "0/0" for a rate it does not know; this gives 0 for it instead of NaN.
    return b == 0 ? 0 : a / b;
}

// Takes the nominal rate when it is plausible and within 10% of the average, or when there is no
// average. With r "60/1" and average "24/1" the gap is 36/60 = 0.6, so 24 wins; with r "90000/1"
// and average "0/0" both range tests fail and r is used after all. The chosen text goes along
// unchanged, so a fraction like 30000/1001 stays exact.
FrameRate pickFrameRate(const std::string& avgText, const std::string& rText) {
    double a = parseRatio(avgText, '/');
    double r = parseRatio(rText, '/');
    if (r >= 1 && r <= 240 && (a <= 0 || std::fabs(r - a) / r < 0.1)) return {r, rText};
    if (a >= 1 && a <= 240) return {a, avgText};
    if (r > 0) return {r, rText};
    return {30, "30"};
}

int streamRotation(const nlohmann::json& tags, const nlohmann::json& sideData) {
    double rot = 0;
    if (tags.is_object()) {
        auto it = tags.find("rotate");
        if (it != tags.end() && it->is_string()) rot = parseFloat(it->get_ref<const std::string&>());
    }
    if (sideData.is_array()) {
        for (auto& sd : sideData) {
            if (!sd.is_object()) continue;
            auto it = sd.find("rotation");
            if (it != sd.end() && it->is_number()) rot = it->get<double>();
        }
    }
    // In C++ the remainder keeps the sign of the dividend: -90 stays -90 here and becomes 270
    // below, while 450 becomes 90.
    long long r = roundHalfAway(rot) % 360;
    if (r < 0) r += 360;
    return static_cast<int>(r);
}

// The key is matched in capitals, apart from the lowercase "rotate" that streamRotation reads.
// Text that is not a number counts as no tag, while "0" gives 0.
std::optional<int> matroskaRotation(const nlohmann::json& tags) {
    if (!tags.is_object()) return std::nullopt;
    auto it = tags.find("ROTATE");
    double cw = 0;
    if (it == tags.end() || !it->is_string() || !parseDouble(it->get_ref<const std::string&>(), cw)) return std::nullopt;
    // Turns the direction round: 90 clockwise gives 270, -90 gives 450 % 360 = 90, and 0 gives 360
    // % 360 = 0, which is why the outer remainder is needed.
    long long r = (360 - roundHalfAway(cw) % 360) % 360;
    if (r < 0) r += 360;
    return static_cast<int>(r);
}

namespace {

// Reads a member when present; a member of the wrong type is a decoding error.
template <class T>
void member(const nlohmann::json& j, const char* key, T& out) {
    // A null counts as absent, and in both cases the caller's default stays. A wrong type throws
    // from get, so calls belong inside the try block of mediaFromProbe.
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    out = it->template get<T>();
}

// Unlike member, this never throws over a tag that is not a string: an odd tag is no reason to
// refuse the file.
std::string tag(const nlohmann::json& tags, const char* key) {
    if (!tags.is_object()) return "";
    auto it = tags.find(key);
    return it != tags.end() && it->is_string() ? it->get<std::string>() : "";
}

// Compares in lower case, so "SoundHandler" and "VideoHandler" both match. An empty name counts as
// generic too, which leaves the title empty.
bool genericHandlerName(const std::string& name) {
    const std::string n = toLower(name);
    return n.empty() || n.find("handler") != std::string::npos || n.starts_with("core media") ||
           n.find("media file produced") != std::string::npos;
}

Error unexpected(const std::string& why) { return Error("unexpected ffprobe output: " + why); }

}  // namespace

Result<Media> mediaFromProbe(std::string_view ffprobeJSON, const FileFacts& file) {
    auto parsed = parseJSONText(ffprobeJSON);
    if (!parsed) return fail(unexpected(parsed.error().message()));
    nlohmann::json& root = *parsed;
    if (!root.is_object()) return fail(unexpected("the answer is not a JSON object"));

    Media m;
    m.Path = file.path;
    m.ID = mediaID(file.path);
    m.Name = pathText(fsPath(file.path).filename());
    m.Size = file.size;
    m.ModTime = file.modTime;

    // The fallback length for containers whose format section gives no usable duration.
    double longestStream = 0;
    try {
        nlohmann::json format = nlohmann::json::object();
        member(root, "format", format);
        // ffprobe writes these numbers as JSON strings, so they are read as text first and parsed
        // afterwards.
        std::string duration, startTime, bitRate;
        member(format, "format_name", m.Format);
        member(format, "format_long_name", m.FormatLong);
        member(format, "duration", duration);
        member(format, "start_time", startTime);
        member(format, "bit_rate", bitRate);
        nlohmann::json formatTags;
        member(format, "tags", formatTags);
        // The format's timecode comes first; a stream's is taken below only while this is empty,
        // so the first stream that has one wins.
        m.Timecode = tag(formatTags, "timecode");
        m.Duration = parseFloat(duration);
        m.StartTime = parseFloat(startTime);
        m.BitRate = static_cast<long long>(parseFloat(bitRate));

        nlohmann::json streams = nlohmann::json::array();
        member(root, "streams", streams);
        if (!streams.is_array()) return fail(unexpected("\"streams\" is not a list"));
        for (auto& js : streams) {
            if (!js.is_object()) return fail(unexpected("a stream is not an object"));
            Stream s;
            std::string streamDuration, sampleRate, sar, avg, rate;
            nlohmann::json tags, disposition, sideData;
            member(js, "index", s.Index);
            member(js, "codec_type", s.Type);
            member(js, "codec_name", s.Codec);
            member(js, "profile", s.Profile);
            member(js, "duration", streamDuration);
            member(js, "tags", tags);
            member(js, "disposition", disposition);
            member(js, "side_data_list", sideData);
            s.Language = tag(tags, "language");
            // MOV keeps it on a timecode track or the video stream, MXF and MKV in the format tags.
            if (m.Timecode.empty()) m.Timecode = tag(tags, "timecode");
            s.Title = tag(tags, "title");
            // ffmpeg keeps an MP4/MOV track's name only as its handler name; the muxers' own
            // labels ("SoundHandler", "Core Media Audio") name no track.
            if (s.Title.empty()) {
                std::string handler = tag(tags, "handler_name");
                if (!genericHandlerName(handler)) s.Title = handler;
            }
            if (disposition.is_object()) {
                auto d = disposition.find("default");
                s.Default = d != disposition.end() && d->is_number() && d->get<double>() != 0;
            }
            longestStream = std::max(longestStream, parseFloat(streamDuration));

            if (s.Type == "audio") {
                member(js, "sample_rate", sampleRate);
                member(js, "channels", s.Channels);
                member(js, "channel_layout", s.ChannelLayout);
                s.SampleRate = static_cast<int>(parseFloat(sampleRate));
                m.Audio.push_back(s);
            } else if (s.Type == "video") {
                member(js, "width", s.Width);
                member(js, "height", s.Height);
                member(js, "pix_fmt", s.PixFmt);
                std::string fieldOrder;
                member(js, "field_order", fieldOrder);
                // These four values are the interlaced orders; "progressive", "unknown" and a
                // missing field leave the flag false.
                s.Interlaced = fieldOrder == "tt" || fieldOrder == "bb" || fieldOrder == "tb" || fieldOrder == "bt";
                member(js, "sample_aspect_ratio", sar);
                member(js, "avg_frame_rate", avg);
                member(js, "r_frame_rate", rate);
                FrameRate fr = pickFrameRate(avg, rate);
                s.FPS = fr.fps;
                s.FrameRate = fr.text;
                s.Rotation = streamRotation(tags, sideData);
                // The Matroska tag is consulted only when the ordinary rotation is 0, so a turn
                // that decoders already apply is not counted twice.
                if (s.Rotation == 0)
                    if (auto tagged = matroskaRotation(tags); tagged && *tagged != 0) {
                        s.Rotation = *tagged;
                        s.RotationTag = true;
                    }
                double ratio = parseRatio(sar, ':');
                // An unknown shape such as "0:1" gives ratio 0 and is treated as square, which
                // keeps the width from collapsing to 0.
                s.SquarePixels = ratio <= 0 || std::fabs(ratio - 1) < 0.001;
                // Only the width is stretched: 720x576 with "16:15" displays as 768x576.
                double w = s.SquarePixels ? s.Width : s.Width * ratio;
                double h = s.Height;
                // A quarter turn swaps the sides, so that 768x576 becomes 576x768. With
                // RotationTag the size stays as decoded.
                if (s.Rotation % 180 != 0 && !s.RotationTag) std::swap(w, h);
                s.DisplayWidth = static_cast<int>(roundHalfAway(w));
                s.DisplayHeight = static_cast<int>(roundHalfAway(h));

                bool attached = false;
                if (disposition.is_object()) {
                    auto it = disposition.find("attached_pic");
                    attached = it != disposition.end() && it->is_number() && it->get<double>() != 0;
                }
                // The first real video stream becomes the main one; cover art is passed over but
                // still listed in Streams. The copy must come after the fields above are filled
                // and before s is moved from.
                if (!m.Video && !attached && s.Width > 0) m.Video = s;
            }
            m.Streams.push_back(std::move(s));
        }
    } catch (const nlohmann::json::exception& e) {
        return fail(unexpected(e.what()));
    }

    // Must follow the loop, which finds longestStream, and precede the check that refuses a source
    // without a length.
    if (m.Duration <= 0) m.Duration = longestStream;
    if (!m.Video && m.Audio.empty()) return failf("{} has no video or audio streams", m.Name);
    if (m.Duration <= 0) return failf("could not determine the duration of {}", m.Name);
    return m;
}

Result<Media> Probe(const Tools& tools, const Context& ctx, const std::string& path) {
    auto abs = absolutePath(path);
    if (!abs) return fail(abs.error());
    fs::path p = fsPath(*abs);
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) {
        // A missing file can show up as a status without an error or as one of these two codes,
        // and both get the same plain text. Other errors, such as denied access, keep the system's
        // message.
        if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return failf("file not found: {}", *abs);
        return fail(Error(*abs + ": " + ec.message()));
    }
    if (fs::is_directory(st)) return failf("{} is a folder", *abs);
    // Opened without blocking: ffprobe is never started on a FIFO or device.
    auto file = platform::openRegularFile(*abs);
    if (!file) return fail(file.error());

    FileFacts facts;
    facts.path = *abs;
    facts.size = (*file)->size();
    facts.modTime = (*file)->modified();

    auto r = command(ctx, tools.FFprobe, {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", *abs})
                 .run();
    if (!r) return fail(r.error());
    // ffprobe ran but refused the file; the message shows the bare file name instead of the full
    // path.
    if (r->exitCode != 0) {
        return failf("ffprobe could not read {} - is it a video file?", pathText(p.filename()));
    }
    auto m = mediaFromProbe(r->out, facts);
    // Comes last because it needs the complete record. Until here DeclaredDuration is 0 and
    // Warning is empty, as mediaFromProbe sets neither.
    if (m) checkDataEnd(tools, ctx, *m);
    return m;
}
