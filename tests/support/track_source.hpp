#pragma once
// A source with every kind of track an export chooses among: 4 s of H.264 (160x120, 25 fps,
// a keyframe each second), two AAC tracks (440 Hz "English" eng, default; 880 Hz "Deutsch"
// deu), a SubRip track (eng: "FIRST" 0.5–1.5 s, "SECOND" 2.5–3.5 s), a PGS picture track (fra,
// the same times) and two chapters ("Opening" 0–2 s, "Ending" 2–4 s); MKV.
#include <string>
#include <utility>
#include <vector>

#include "support/export_suite.hpp"

namespace testing_support {

// Stream indexes of the source.
struct TrackSourceStreams {
    static constexpr int video = 0, english = 1, german = 2, text = 3, pictures = 4;
};

// Made once per build tree (shared by test processes); its path.
const std::string& trackSource();

// The PGS bytes of a subtitle track that shows a filled box over `width`x`height` video from
// each `on` time to the next `off` time (seconds).
std::string pgsBoxes(int width, int height, const std::vector<std::pair<double, double>>& shown);

// Export suites over the track source: its id, probed before each test.
class TrackSourceSuite : public ExportSuite {
protected:
    std::string id;
    void SetUp() override;
};

}  // namespace testing_support
