#include "support/exact_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ffmpeg/command.hpp"
#include "platform/platform.hpp"
#include "support/frame_marks.hpp"
#include "util/strings.hpp"

namespace testing_support {
namespace {

constexpr double beepRate = 48000;
constexpr double beepLength = 0.06;  // the corpus' beeps

// Standard output, and in `err` all of standard error (a frame log is longer than a tail).
Result<std::string> toolOutput(const std::string& tool, const std::vector<std::string>& args, std::string* err = nullptr) {
    auto c = command(Context::background(), tool, args);
    auto log = std::make_shared<std::pair<std::mutex, std::string>>();
    c.stderrSink = [log](std::string_view s) {
        std::lock_guard lk(log->first);
        log->second.append(s);
    };
    if (auto st = c.start(); !st) return fail(st.error());
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = c.readStdout(buf, sizeof buf);
        if (!n || *n == 0) break;
        out.append(buf, *n);
    }
    auto code = c.wait();
    std::lock_guard lk(log->first);
    if (err) *err = log->second;
    if (!code) return fail(code.error());
    if (*code != 0) return failf("{} ended with {}: {}", tool, exitText(*code), log->second.substr(0, 2000));
    return out;
}

double numberAfter(const std::string& line, const std::string& key) {
    auto at = line.find(key);
    if (at == std::string::npos) return NAN;
    double v = 0;
    std::string rest = line.substr(at + key.size());
    auto end = rest.find_first_of(" \t");
    return parseDouble(trim(rest.substr(0, end)), v) ? v : NAN;
}

// ffprobe's JSON gives numbers as text, and leaves out what it does not know.
double probeNumber(const nlohmann::json& obj, const char* key, double otherwise) {
    double v = 0;
    if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return otherwise;
    return parseDouble(obj[key].get<std::string>(), v) ? v : otherwise;
}

// What a read learns from the container alone, in one ffprobe run.
struct ContainerFacts {
    double start = 0;     // the container's start: times are read with -copyts and measured from it
    int videoIndex = -1;  // of the first video and audio streams (what "0:v:0" and "0:a:0" pick)
    int audioIndex = -1;
    std::string audioCodec;
    double sampleRate = 48000;
};

// Asks for more than the marks need (tags, packet durations): the checks of tracks and packet
// times read the same JSON instead of starting another ffprobe.
ContainerFacts readContainer(MarkedMedia& m, MarkedRaw* raw) {
    ContainerFacts c;
    auto out = toolOutput("ffprobe", {"-v", "error", "-show_entries",
                                      "format=start_time,duration:format_tags=title:"
                                      "stream=index,codec_type,codec_name,sample_rate,start_time:"
                                      "stream_tags=language,title,handler_name:stream_disposition=default:"
                                      "packet=stream_index,pts_time,duration_time,flags",
                                      "-of", "json", m.path});
    if (!out) {
        m.errors.push_back("probe failed: " + out.error().message());
        return c;
    }
    if (raw) raw->probe = *out;
    auto j = nlohmann::json::parse(*out, nullptr, false);
    if (!j.is_object()) {
        m.errors.push_back("probe gave no JSON");
        return c;
    }
    auto format = j.value("format", nlohmann::json::object());
    c.start = probeNumber(format, "start_time", 0);
    m.duration = probeNumber(format, "duration", 0);
    for (auto& st : j.value("streams", nlohmann::json::array())) {
        const std::string type = st.value("codec_type", "");
        if (type == "video" && c.videoIndex < 0) c.videoIndex = st.value("index", -1);
        if (type == "audio" && c.audioIndex < 0) {
            c.audioIndex = st.value("index", -1);
            c.audioCodec = st.value("codec_name", "");
            c.sampleRate = probeNumber(st, "sample_rate", 48000);
        }
    }
    for (auto& p : j.value("packets", nlohmann::json::array())) {
        if (p.value("stream_index", -2) != c.videoIndex || p.value("flags", "").find('K') != 0) continue;
        const double t = probeNumber(p, "pts_time", NAN);
        if (!std::isnan(t)) m.keyframes.push_back(std::max(0.0, t - c.start));
    }
    std::sort(m.keyframes.begin(), m.keyframes.end());
    return c;
}

// A temporary file for the decoded sound, removed with this.
struct ScratchFile {
    std::string path;
    ScratchFile() {
        static std::atomic<unsigned> serial{0};
        path = (std::filesystem::temp_directory_path() /
                fmt::format("trimora-marks-{}-{}.pcm", ::getpid(), serial.fetch_add(1)))
                   .string();
    }
    ~ScratchFile() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

// Beeps are 60 ms a second: one starts after a fifth of a second of quiet, and the file's
// start counts as quiet (a source's first beep sounds at 0). A beep an output cut through
// is found here too; the comparison knows it by the source sounding just before it.
void findBeeps(MarkedMedia& m, const std::vector<int16_t>& s) {
    size_t quiet = s.size();
    for (size_t i = 0; i < s.size(); i++) {
        if (std::abs(s[i]) > 5000) {
            if (quiet >= beepRate * 0.2) m.beeps.push_back(static_cast<double>(i) / beepRate);
            quiet = 0;
        } else {
            quiet++;
        }
    }
}

// Seconds per coded frame of an audio codec at `rate`.
double audioFrameOf(const std::string& codec, double rate) {
    double samples = codec == "opus" ? 960 : codec == "ac3" || codec == "eac3" ? 1536 : codec == "mp3" ? 1152 : 1024;
    return samples / (codec == "opus" ? 48000 : rate);
}

std::vector<int16_t> readSamples(const std::string& pcmPath) {
    std::ifstream f(pcmPath, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// The first audio stream of the input as ffmpeg's stream list names it, from the log up to the
// first output's list: its codec and sample rate; nullopt when there is none.
std::optional<std::pair<std::string, double>> firstAudioListed(const std::vector<std::string>& lines) {
    for (auto& line : lines) {
        if (line.find("Output #") != std::string::npos) break;
        const auto at = line.find(": Audio: ");
        if (line.find("Stream #0:") == std::string::npos || at == std::string::npos) continue;
        const std::string rest = line.substr(at + 9);
        const std::string codec = rest.substr(0, rest.find_first_of(" ,"));
        const auto hz = rest.find(" Hz");
        double rate = 0;
        if (hz == std::string::npos) return std::nullopt;
        const auto from = rest.find_last_of(' ', hz - 1);
        if (!parseDouble(rest.substr(from + 1, hz - from - 1), rate)) return std::nullopt;
        return std::pair{codec, rate};
    }
    return std::nullopt;
}

// One decode of the marks: `timing` goes before "-i", `firstPts` places the first sample of the
// sound (nullopt: the pictures alone). The frames, their times less `start`, and the decoders'
// complaints go into `m`; the log's lines and the sound are returned, or nullopt when the run failed.
struct ShownRun {
    std::vector<std::string> log;
    std::vector<int16_t> sound;
    bool ok = false;
};

ShownRun decodeShown(MarkedMedia& m, const std::vector<std::string>& timing, double start,
                     std::optional<long long> firstPts) {
    ScratchFile pcmFile;
    std::vector<std::string> args = {"-hide_banner", "-nostats", "-loglevel", "level+info", "-threads", "1",
                                     "-filter_threads", "1"};
    args.insert(args.end(), timing.begin(), timing.end());
    args.insert(args.end(), {"-i", m.path, "-map", "0:v:0", "-vf", frameMarkReader() + ",showinfo", "-fps_mode",
                             "passthrough", "-f", "rawvideo", "-"});
    if (firstPts)
        // Silence from the file's start fills what precedes the first packet, so a sample's place is its time.
        args.insert(args.end(), {"-map", "0:a:0", "-af", fmt::format("aresample=async=1:first_pts={}", *firstPts),
                                 "-ac", "1", "-ar", "48000", "-f", "s16le", "-y", pcmFile.path});
    std::string err;
    auto out = toolOutput("ffmpeg", args, &err);
    ShownRun r;
    r.log = split(err, "\n");
    std::vector<double> times;
    for (auto& line : r.log) {
        if (line.find("[error]") != std::string::npos || line.find("[fatal]") != std::string::npos)
            m.errors.push_back(trim(line));
        if (line.find("Parsed_showinfo") != std::string::npos && line.find(" n:") != std::string::npos) {
            double t = numberAfter(line, "pts_time:");
            if (!std::isnan(t)) times.push_back(t - start);
        }
    }
    if (!out) {
        m.errors.push_back("decode failed: " + out.error().message());
        return r;
    }
    size_t count = out->size() / 16;
    if (count != times.size()) m.errors.push_back(fmt::format("{} frames but {} times", count, times.size()));
    for (size_t i = 0; i < count && i < times.size(); i++)
        m.frames.push_back({times[i], frameMarkValue(reinterpret_cast<const unsigned char*>(out->data() + i * 16))});
    if (firstPts) r.sound = readSamples(pcmFile.path);
    r.ok = true;
    return r;
}

// Every frame's drawn number and time, and the first audio track as 48 kHz mono samples, from one
// decode. One thread each: the pictures are small and the process starts cost more than the decoding.
void readPicturesAndSound(MarkedMedia& m, const ContainerFacts& c, MarkedRaw* raw) {
    std::optional<long long> firstPts;
    if (c.audioIndex >= 0) {
        m.audio = true;
        m.audioFrame = audioFrameOf(c.audioCodec, c.sampleRate);
        firstPts = std::llround(c.start * c.sampleRate);
    }
    auto run = decodeShown(m, {"-copyts"}, c.start, firstPts);
    if (!run.ok || !m.audio) return;
    findBeeps(m, run.sound);
    if (raw) raw->sound = std::move(run.sound);
}

// The same read in one ffmpeg run, without ffprobe: -start_at_zero measures the times from the
// file's start as subtracting the probed start did, and first_pts=0 places the sound from there.
// Without an audio stream the mapping fails at once and the pictures are read alone.
void readShown(MarkedMedia& m, bool sound) {
    if (sound) {
        MarkedMedia tried = m;
        auto run = decodeShown(tried, {"-copyts", "-start_at_zero"}, 0, 0);
        const bool noAudio = !run.ok && std::any_of(run.log.begin(), run.log.end(), [](const std::string& l) {
            return l.find("Stream map '0:a:0' matches no streams") != std::string::npos;
        });
        if (!noAudio) {
            m = std::move(tried);
            if (auto a = firstAudioListed(run.log)) {
                m.audio = true;
                m.audioFrame = audioFrameOf(a->first, a->second);
            } else {
                m.errors.push_back("an audio stream was decoded but not listed");
            }
            if (run.ok) findBeeps(m, run.sound);
            return;
        }
    }
    decodeShown(m, {"-copyts", "-start_at_zero"}, 0, std::nullopt);
}

// The frame shown at time t of `m` (the last starting at or before it), or nullptr.
const MarkedFrame* shownAt(const MarkedMedia& m, double t) {
    auto it = std::upper_bound(m.frames.begin(), m.frames.end(), t,
                               [](double x, const MarkedFrame& f) { return x < f.t; });
    return it == m.frames.begin() ? nullptr : &*std::prev(it);
}

}  // namespace

double MarkedMedia::timeOf(int n) const {
    for (auto& f : frames)
        if (f.n == n) return f.t;
    return -1;
}

MarkedMedia readShownMarks(const std::string& path, bool sound) {
    MarkedMedia m;
    m.path = path;
    readShown(m, sound);
    return m;
}

MarkedMedia readMarked(const std::string& path, MarkedRaw* raw) {
    MarkedMedia m;
    m.path = path;
    const ContainerFacts c = readContainer(m, raw);
    readPicturesAndSound(m, c, raw);
    return m;
}

namespace {

// Bump when a read would give another result for the same file: cached reads of older readers
// are then ignored.
constexpr int markReaderVersion = 2;

nlohmann::json markedJson(const MarkedMedia& m) {
    nlohmann::json frames = nlohmann::json::array();
    for (auto& f : m.frames) frames.push_back({f.t, f.n});
    return {{"frames", frames}, {"keyframes", m.keyframes}, {"beeps", m.beeps},     {"audio", m.audio},
            {"audioFrame", m.audioFrame}, {"duration", m.duration}, {"errors", m.errors}};
}

std::optional<MarkedMedia> markedFromJson(const std::string& path, const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    try {
        MarkedMedia m;
        m.path = path;
        for (auto& f : j.at("frames")) m.frames.push_back({f.at(0).get<double>(), f.at(1).get<int>()});
        m.keyframes = j.at("keyframes").get<std::vector<double>>();
        m.beeps = j.at("beeps").get<std::vector<double>>();
        m.audio = j.at("audio").get<bool>();
        m.audioFrame = j.at("audioFrame").get<double>();
        m.duration = j.at("duration").get<double>();
        m.errors = j.at("errors").get<std::vector<std::string>>();
        return m;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Where the read of a source is kept for every test process: beside it, named by the file's
// path, size and change time (a remade source is read afresh) and by the reader's version.
std::optional<std::string> markCachePath(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const std::string key = fmt::format("{}\n{}\n{}\n{}", fs::absolute(path).string(), size,
                                        mtime.time_since_epoch().count(), markReaderVersion);
    const auto digest = platform::sha1(key);
    const fs::path p(path);
    return (p.parent_path() / fmt::format(".marks-{}-{}.json", p.stem().string(),
                                          hexEncode(reinterpret_cast<const unsigned char*>(digest.data()), 8)))
        .string();
}

}  // namespace

MarkedMedia readMarkedSource(const std::string& path) {
    const auto cache = markCachePath(path);
    if (cache) {
        std::ifstream f(*cache, std::ios::binary);
        if (f) {
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (auto m = markedFromJson(path, text)) return *m;
        }
    }
    MarkedMedia m = readMarked(path);
    if (cache) {
        // Written whole under a name of this process, then renamed: a reader never sees half a
        // file, and processes that read the source at the same time both leave the same result.
        const std::string part = fmt::format("{}.{}-{}.tmp", *cache, ::getpid(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
        {
            std::ofstream f(part, std::ios::binary | std::ios::trunc);
            f << markedJson(m).dump();
        }
        std::error_code ec;
        std::filesystem::rename(part, *cache, ec);
        if (ec) std::filesystem::remove(part, ec);
    }
    return m;
}

const MarkedMedia& markedSource(const std::string& path) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<MarkedMedia>> cache;
    std::lock_guard lk(mu);
    auto& slot = cache[path];
    if (!slot) slot = std::make_unique<MarkedMedia>(readMarkedSource(path));
    return *slot;
}

std::vector<int> expectedFrames(const CheckedClip& c, CutMode mode) {
    double from = c.in;
    if (mode == CutMode::Lossless) {
        auto it = std::lower_bound(c.src->keyframes.begin(), c.src->keyframes.end(), c.in + 0.001);
        if (it != c.src->keyframes.begin()) from = *std::prev(it);
    }
    const double to = c.end >= 0 ? c.end : c.out;
    std::vector<int> n;
    for (auto& f : c.src->frames)
        if (f.t >= from - 0.0005 && f.t < to - 0.0005) n.push_back(f.n);
    return n;
}

std::string framesText(const std::vector<int>& n) {
    std::vector<std::string> runs;
    for (size_t i = 0; i < n.size();) {
        size_t j = i;
        while (j + 1 < n.size() && n[j + 1] == n[j] + 1) j++;
        runs.push_back(j == i ? std::to_string(n[i]) : fmt::format("{}-{}", n[i], n[j]));
        i = j + 1;
    }
    return runs.empty() ? "none" : join(runs, ", ");
}

std::vector<std::string> checkOutput(const MarkedMedia& o, const std::vector<CheckedClip>& clips, CutMode mode,
                                     bool audio) {
    std::vector<std::string> bad;
    for (auto& e : o.errors)
        if (std::find(bad.begin(), bad.end(), "decode: " + e) == bad.end() && bad.size() < 8) bad.push_back("decode: " + e);
    if (o.frames.empty()) {
        bad.push_back("no video frames");
        return bad;
    }
    for (size_t i = 1; i < o.frames.size(); i++)
        if (!(o.frames[i].t > o.frames[i - 1].t)) {
            bad.push_back(fmt::format("time of frame {} ({:.4f}) does not rise", i, o.frames[i].t));
            break;
        }

    std::vector<int> got;
    for (auto& f : o.frames) got.push_back(f.n);
    // Which clip each output frame belongs to, for the audio check.
    std::vector<const MarkedMedia*> srcOf;

    if (mode != CutMode::Gif) {
        std::vector<int> want;
        for (auto& c : clips) {
            auto w = expectedFrames(c, mode);
            want.insert(want.end(), w.begin(), w.end());
            srcOf.insert(srcOf.end(), w.size(), c.src);
        }
        if (got != want) {
            bad.push_back(fmt::format("frames: want {} ({}), got {} ({})", framesText(want), want.size(), framesText(got),
                                      got.size()));
            return bad;
        }
        // Each frame lasts as long as in its source (a forced rate would change that).
        for (size_t i = 0; i + 1 < o.frames.size(); i++) {
            if (srcOf[i] != srcOf[i + 1] || got[i + 1] != got[i] + 1) continue;
            double want = srcOf[i]->timeOf(got[i + 1]) - srcOf[i]->timeOf(got[i]);
            double have = o.frames[i + 1].t - o.frames[i].t;
            if (std::fabs(want - have) > 0.0025) {
                bad.push_back(fmt::format("frame {} lasts {:.4f} s, {:.4f} s in the source", got[i], have, want));
                break;
            }
        }
    } else {
        // A GIF has its own rate: each frame shows the source frame of its time.
        const CheckedClip& c = clips.front();
        auto want = expectedFrames(c, CutMode::Exact);
        if (want.empty()) return bad;
        const double t0 = c.src->timeOf(want.front());
        for (size_t i = 0; i < o.frames.size(); i++) {
            const MarkedFrame* s = shownAt(*c.src, t0 + o.frames[i].t - o.frames[0].t + 0.001);
            if (!s || std::abs(s->n - got[i]) > 1) {
                bad.push_back(fmt::format("gif frame {} at {:.3f} s shows {}, the source shows {} then", i, o.frames[i].t,
                                          got[i], s ? s->n : -1));
                break;
            }
        }
        // Its frames are ticks of its own rate: the first may show the source frame after In.
        if (got.front() < want.front() || got.front() > want.front() + 1) bad.push_back(fmt::format("gif starts at {}, not {}", got.front(), want.front()));
        double span = c.src->timeOf(want.back()) - t0, shown = o.frames.back().t - o.frames.front().t;
        double step = o.frames.size() > 1 ? (shown / static_cast<double>(o.frames.size() - 1)) : 0;
        if (std::fabs(span - shown) > step + 0.05)
            bad.push_back(fmt::format("gif shows {:.3f} s, the clip is {:.3f} s", shown, span));
        return bad;
    }

    if (!audio) return bad;
    if (!o.audio) {
        // Fine only where the clips lie past the source's audio.
        bool heard = std::any_of(clips.begin(), clips.end(), [](const CheckedClip& c) {
            return std::any_of(c.src->beeps.begin(), c.src->beeps.end(),
                               [&](double b) { return b >= c.in && b < c.out; });
        });
        if (heard) bad.push_back("no audio track");
        return bad;
    }
    const double tol = std::max(o.audioFrame, clips.front().src->audioFrame) + 0.004;
    // Every beep of the output lies where its picture says, and every beep of the clips is there.
    const double lastT = o.frames.back().t + 0.02;
    std::vector<double> seams;  // where each clip starts in the output
    std::vector<size_t> seamFrames;  // the output frame each starts with
    for (size_t at = 0; auto& c : clips) {
        if (at < o.frames.size()) {
            seams.push_back(at == 0 ? 0.0 : o.frames[at].t);
            seamFrames.push_back(at);
        }
        at += expectedFrames(c, mode).size();
    }
    // How far a beep lies from the nearest beep of `s`, read as sounding `after` seconds into frame n.
    auto offBy = [](const MarkedMedia& s, int n, double after) {
        double srcT = s.timeOf(n) + after, nearest = 1e9;
        for (double sb : s.beeps) nearest = std::fabs(sb - srcT) < std::fabs(nearest) ? sb - srcT : nearest;
        return nearest;
    };
    for (double b : o.beeps) {
        if (b > lastT) {
            bad.push_back(fmt::format("a beep at {:.3f} s, after the last frame ({:.3f} s)", b, o.frames.back().t));
            continue;
        }
        const MarkedFrame* f = shownAt(o, b);
        if (!f) f = &o.frames.front();
        size_t at = static_cast<size_t>(f - o.frames.data());
        const MarkedMedia& s = *srcOf[at];
        const double srcT = s.timeOf(f->n) + (b - f->t);
        const double nearest = offBy(s, f->n, b - f->t);
        // The tail of a beep the cut went through: it has no onset to compare.
        const bool atSeam = std::any_of(seams.begin(), seams.end(), [&](double t) { return std::fabs(b - t) < tol + 0.01; });
        const bool cutThrough = atSeam && std::any_of(s.beeps.begin(), s.beeps.end(), [&](double sb) {
            return sb < srcT - tol && srcT < sb + beepLength;
        });
        // Just before a seam, a beep may be the next clip's: its audio may start up to a frame
        // ahead of its picture, and the decode closes the gap before it (aresample's soft
        // compensation below 0.1 s), moving it earlier still.
        bool nextClips = false;
        for (size_t k = 1; k < seams.size() && !nextClips; k++) {
            if (b >= seams[k] || seams[k] - b > tol + 0.01) continue;
            const size_t first = seamFrames[k];
            nextClips = std::fabs(offBy(*srcOf[first], o.frames[first].n, b - seams[k])) <= tol;
        }
        if (std::fabs(nearest) > tol && !cutThrough && !nextClips)
            bad.push_back(fmt::format("beep at {:.3f} s (frame {}) is {:+.0f} ms from its place in the source", b, f->n,
                                      -nearest * 1000));
    }
    size_t at = 0;
    for (auto& c : clips) {
        auto w = expectedFrames(c, mode);
        if (w.empty()) continue;
        const double first = c.src->timeOf(w.front()), last = c.src->timeOf(w.back());
        const double outFirst = o.frames[at].t;
        for (double sb : c.src->beeps) {
            if (sb < first + 0.03 || sb > last - 0.1) continue;
            double expect = outFirst + (sb - first);
            bool found = std::any_of(o.beeps.begin(), o.beeps.end(), [&](double b) { return std::fabs(b - expect) <= tol + 0.01; });
            if (!found) bad.push_back(fmt::format("the beep of source time {:.3f} s is missing (at {:.3f} s)", sb, expect));
        }
        at += w.size();
    }
    return bad;
}

}  // namespace testing_support
