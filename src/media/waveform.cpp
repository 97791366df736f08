#include "media/waveform.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "http/json_reply.hpp"
#include "jobs/jobs.hpp"
#include "media/handlers.hpp"
#include "media/held_source.hpp"
#include "media/lanes.hpp"
#include "media/store.hpp"
#include "platform/platform.hpp"
#include "util/strings.hpp"

void PeakMeter::add(int16_t v) { span(&v, 1); }

void PeakMeter::span(const int16_t* v, size_t n) {
    while (n > 0) {
        size_t k = static_cast<size_t>(std::min<long long>(static_cast<long long>(n), next_ - samples_));
        // Plain loops over whole runs of a window, which the compiler turns into vector code.
        int lo = inWindow_ ? lo_ : v[0], hi = inWindow_ ? hi_ : v[0];
        for (size_t i = 0; i < k; i++) {
            lo = std::min<int>(lo, v[i]);
            hi = std::max<int>(hi, v[i]);
        }
        lo_ = lo;
        hi_ = hi;
        inWindow_ += static_cast<int>(k);
        samples_ += static_cast<long long>(k);
        v += k;
        n -= k;
        if (samples_ == next_) {
            out_ += static_cast<char>(static_cast<int8_t>(std::lround(lo_ * 127.0 / 32768.0)));
            out_ += static_cast<char>(static_cast<int8_t>(std::lround(hi_ * 127.0 / 32768.0)));
            inWindow_ = 0;
            next_ = boundary(static_cast<long long>(out_.size() / 2) + 1);
        }
    }
}

void PeakMeter::feed(std::string_view b) {
    size_t i = 0;
    if (halfByte_ && !b.empty()) {
        const auto v = static_cast<int16_t>(low_ | (static_cast<unsigned char>(b[0]) << 8));
        add(v);
        if (alsoSamples) alsoSamples(&v, 1);
        halfByte_ = false;
        i = 1;
    }
    int16_t samples[4096];
    while (i + 1 < b.size()) {
        size_t n = std::min((b.size() - i) / 2, std::size(samples));
        // Little-endian bytes into host samples; on the usual hosts this is a plain copy.
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(samples, b.data() + i, n * 2);
        } else {
            for (size_t k = 0; k < n; k++)
                samples[k] = static_cast<int16_t>(static_cast<unsigned char>(b[i + 2 * k]) |
                                                  (static_cast<unsigned char>(b[i + 2 * k + 1]) << 8));
        }
        span(samples, n);
        if (alsoSamples) alsoSamples(samples, n);
        i += n * 2;
    }
    if (i < b.size()) {
        halfByte_ = true;
        low_ = static_cast<unsigned char>(b[i]);
    }
}

std::string PeakMeter::finish() {
    std::string out = out_;
    if (inWindow_ > 0) {
        out += static_cast<char>(static_cast<int8_t>(std::lround(lo_ * 127.0 / 32768.0)));
        out += static_cast<char>(static_cast<int8_t>(std::lround(hi_ * 127.0 / 32768.0)));
    }
    return out;
}

std::string waveformPath(const MediaStore& store, const Media& m, int audio) {
    return store.cachePath(m, "waveforms", fmt::format("-a{}.peaks", audio));
}

int peakSampleRate(const Stream& audio) {
    return audio.SampleRate >= kPeaksPerSecond && audio.SampleRate <= kPeakMaxSampleRate ? audio.SampleRate
                                                                                         : kPeakMaxSampleRate;
}

std::vector<std::string> waveformArgs(const Media& m, const Stream& audio, int rate) {
    // Timestamps start at the source's start, so a stream that begins later is padded to its
    // place (and gaps inside are filled) instead of sliding to 0. Where ffmpeg would move the
    // times to the audio's own start they are kept, and the padding runs from the file's start.
    const bool kept = m.timesMayJump() && audio.SampleRate > 0;
    std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel", "error"};
    if (kept) a.push_back("-copyts");
    const long long firstPts = kept ? std::llround(m.StartTime * audio.SampleRate) : 0;
    a.insert(a.end(), {"-i", m.Path, "-map", "0:" + std::to_string(audio.Index), "-vn", "-sn", "-dn",
            "-af", fmt::format("aresample=async=1:first_pts={}", firstPts), "-ac", "1", "-ar", std::to_string(rate),
            // A pipe is flushed after every packet (2 KiB of samples) unless told otherwise:
            // full buffers cut the reads, and the time spent on them, sixteenfold.
            "-flush_packets", "0", "-f", "s16le", "-"});
    return a;
}

Status runWaveformJob(MediaStore& store, const Media& m, int audio, const std::string& path, const Context& ctx,
                      JobCtl& ctl) {
    auto held = holdSource(m);  // before a slot is taken: a FIFO in its place fails here
    if (!held) return fail(held.error());
    if (!acquireLaneSlot(store, ctx, ctl)) return fail(ctx.err());
    Semaphore::Slot slot(store.laneSem);
    ctl.step("Reading the sound");
    const Stream& s = m.Audio.at(audio);
    const int rate = peakSampleRate(s);
    PeakMeter meter(rate);
    const double total = std::max(m.Duration, 0.001) * rate;
    auto st = streamFFmpeg(ctx, *store.tools, waveformArgs(held->view, s, rate), [&](std::string_view b) {
        meter.feed(b);
        ctl.progress("", meter.samples() / total);
    });
    if (!st) return st;
    return platform::writeFileAtomic(path, meter.finish());
}

void handleWaveform(const std::shared_ptr<MediaStore>& sp, JobManager& jobs, http::ResponseWriter& w,
                    http::Request& r) {
    MediaStore& store = *sp;
    auto m = store.get(r.queryValue("id"));
    if (!m) return writeError(w, 404, "unknown source");
    long long audio = 0;
    if (r.hasQuery("stream") && !parseInt64(r.queryValue("stream"), audio)) audio = -1;
    if (m->Audio.empty()) return writeError(w, 404, "this source has no sound");
    if (audio < 0 || audio >= static_cast<long long>(m->Audio.size()))
        return writeError(w, 404, "no such audio stream");
    std::string path = waveformPath(store, *m, static_cast<int>(audio));

    // Twice at most: a job may finish between the first look and the start of a new one.
    for (int look = 0; look < 2; look++) {
        if (cacheFileExists(path)) {
            auto peaks = readCacheFile(path);
            if (!peaks) return writeError(w, 500, "could not read the stored waveform");
            auto& h = w.header();
            h.erase("Content-Type");
            h.emplace("Content-Type", "application/octet-stream");
            h.emplace("X-Peaks-Per-Second", std::to_string(kPeaksPerSecond));
            h.emplace("Cache-Control", "no-cache");
            w.write(*peaks);
            return;
        }
        if (joinOrStartLane(store, jobs, w, *m, kWaveformKind, "Waveform of " + m->Name,
                            [&] { return cacheFileExists(path); },
                            [sp, m, audio, path](const Context& ctx, JobCtl& ctl) {
                                return runWaveformJob(*sp, *m, static_cast<int>(audio), path, ctx, ctl);
                            }))
            return;
    }
}
