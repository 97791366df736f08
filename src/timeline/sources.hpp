#pragma once
// The cut's sources and clips from the media store's probes and the page's clip records.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "export/records.hpp"
#include "media/media.hpp"
#include "timeline/model.hpp"
#include "util/error.hpp"

// The frame rate of a probed source's video, as a fraction; invalid without video.
Rational mediaRate(const Media& m);

// A probed source as the formats see it; sources without video count in `fallbackRate`.
TimelineSource timelineSource(const Media& m, Rational fallbackRate);
SourceFacts sourceFacts(const Media& m);

// The clips (seconds, as the page keeps them) as whole frames of their sources: each In and
// Out on the frame it falls in, never past the source's last frame. `find` gives the loaded
// source of an id, or nullptr.
using MediaFinder = std::function<std::shared_ptr<const Media>(const std::string& id)>;
Result<Timeline> timelineFromClips(const std::vector<ExportClip>& clips, const MediaFinder& find, std::string name);
