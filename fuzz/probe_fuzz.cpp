// libFuzzer target: ffprobe's JSON answer (and the keyframe scan's CSV) into the records the
// rest of the program trusts. Whatever the tool prints, a Media record is self-consistent
// and every number in it is finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/probe.hpp"
#include "media/store.hpp"
#include "util/json.hpp"

namespace {
void mustBeFinite(double v) {
    if (!std::isfinite(v)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    FileFacts file{"/videos/clip.mp4", 1234, {}};
    if (auto m = mediaFromProbe(text, file)) {
        mustBeFinite(m->Duration);
        mustBeFinite(m->StartTime);
        if (m->ID.size() != 12 || m->Path != file.path) std::abort();
        for (auto& s : m->Streams) mustBeFinite(s.FPS);
        if (m->Video) {
            mustBeFinite(m->Video->FPS);
            if (m->Video->DisplayWidth < 0 || m->Video->DisplayHeight < 0) std::abort();
            if (m->Video->Rotation < 0 || m->Video->Rotation > 359) std::abort();
        }
        // The record goes to the page as JSON: encoding must not throw on any text.
        (void)mediaJSON(*m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    mustBeFinite(parseFloat(text));
    mustBeFinite(parseRatio(text, '/'));
    mustBeFinite(parseRatio(text, ':'));
    auto half = text.substr(0, size / 2);
    auto fr = pickFrameRate(std::string(half), std::string(text.substr(half.size())));
    mustBeFinite(fr.fps);

    auto scan = parsePacketScan(text, 1.5);
    const auto& kfs = scan.keyframes;
    for (size_t i = 0; i < kfs.size(); i++) {
        mustBeFinite(kfs[i]);
        if (i > 0 && kfs[i] < kfs[i - 1]) std::abort();  // the page bisects this list
    }
    if (scan.frames) {  // the page steps on these runs: they must count up and stay finite
        mustBeFinite(scan.frames->start);
        mustBeFinite(scan.frames->end());
        for (auto& [count, seconds] : scan.frames->runs) {
            if (count <= 0) std::abort();
            mustBeFinite(seconds);
        }
    }
    return 0;
}
