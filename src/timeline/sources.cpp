/*
 * Turns probed media and clips kept in seconds into a timeline of whole source frames.
 * timelineFromClips first finds the media of every clip, since a source without video borrows the
 * highest video rate among them, and only then converts the clips. A missing source or a clip
 * under one frame fails the whole cut.
 */
#include "timeline/sources.hpp"

#include <algorithm>
#include <map>

#include "timeline/rational.hpp"
#include "timeline/timecode.hpp"

Rational mediaRate(const Media& m) {
    if (!m.Video) return {};
    // A fraction outside 1 to 240 is not taken as a frame rate; the decimal FPS decides then.
    if (auto r = parseRate(m.Video->FrameRate); r && r->value() >= 1 && r->value() <= 240) return *r;
    return rateFromDouble(m.Video->FPS);
}

TimelineSource timelineSource(const Media& m, Rational fallbackRate) {
    TimelineSource s;
    s.path = m.Path;
    s.name = m.Name;
    s.hasVideo = m.Video.has_value();
    s.rate = s.hasVideo ? mediaRate(m) : fallbackRate;
    if (!s.rate.valid()) s.rate = fallbackRate;
    if (m.Video) {
        s.width = m.Video->Width;
        s.height = m.Video->Height;
    }
    s.audioTracks = static_cast<int>(m.Audio.size());
    if (!m.Audio.empty()) {
        s.audioChannels = m.Audio.front().Channels;
        s.sampleRate = m.Audio.front().SampleRate;
    }
    // The rate must be settled before this point, as the length and the start timecode are both
    // counted in it.
    s.frames = frameAt(m.Duration, s.rate);
    StartTimecode tc = startTimecode(m.Timecode, s.rate);
    s.startFrame = tc.frames;
    s.dropFrame = tc.dropFrame;
    return s;
}

SourceFacts sourceFacts(const Media& m) {
    TimelineSource s = timelineSource(m, {25, 1});
    return SourceFacts{m.Path, s.rate, s.startFrame};
}

Result<Timeline> timelineFromClips(const std::vector<ExportClip>& clips, const MediaFinder& find, std::string name) {
    if (clips.empty()) return failf("there are no clips to export");
    std::vector<std::shared_ptr<const Media>> media;
    Rational fallback;
    for (size_t i = 0; i < clips.size(); i++) {
        auto m = find(clips[i].Src);
        if (!m) return failf("clip {}: source video is not loaded", i + 1);
        Rational r = mediaRate(*m);
        if (r.valid() && (!fallback.valid() || r.value() > fallback.value())) fallback = r;
        media.push_back(std::move(m));
    }
    if (!fallback.valid()) fallback = {25, 1};

    Timeline t;
    t.name = std::move(name);
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < clips.size(); i++) {
        const Media& m = *media[i];
        // Clips of the same media share one source. The size before the push is the index the new
        // source will get.
        auto [it, fresh] = index.emplace(m.ID, t.sources.size());
        if (fresh) t.sources.push_back(timelineSource(m, fallback));
        const TimelineSource& s = t.sources[it->second];
        TimelineClip c;
        c.source = it->second;
        c.in = std::max<long long>(0, frameAt(clips[i].In, s.rate));
        c.out = frameAt(clips[i].Out, s.rate);
        // A length of 0 means no known end, so out is then left uncapped.
        if (s.frames > 0) c.out = std::min(c.out, s.frames);
        if (c.out <= c.in) return failf("clip {} is shorter than one frame", i + 1);
        c.name = clips[i].Name;
        t.clips.push_back(std::move(c));
    }
    return t;
}
