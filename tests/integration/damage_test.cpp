// Sources whose data does not back their declared length: the probe reply warns and gives the
// readable length; a file whose clock starts late is measured from its start, silently.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The fraction is of the bytes, not of the playing time, and is rounded down to a whole byte. Both
// streams close on return, so the copy is complete on disk when the probe opens it.
void truncateCopy(const std::string& from, const std::string& to, double fraction) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(to, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() * fraction));
}

TEST(DamagedSource, CutShortFilesWarnAndKeepTheirReadablePart) {
    TempDir d;
    TrimoraProcess p;
    ASSERT_TRUE(p.started()) << p.stderrText();
    const std::string whole = d.file("whole.mp4"), wholeMkv = d.file("whole.mkv");
    // The faststart flag moves the MP4 index to the front, so the cut copy still has it and goes
    // on declaring 20 s. With the index at the end, the cut would remove it and leave nothing to
    // read.
    runFFmpegFixture({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=20", "-f", "lavfi", "-i", "sine=d=20", "-c:v",
                      "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-movflags", "+faststart", whole});
    runFFmpegFixture({"-i", whole, "-c", "copy", wholeMkv});
    for (auto& src : {whole, wholeMkv}) {
        SCOPED_TRACE(src);
        const std::string cut = d.file("cut" + fs::path(src).extension().string());
        truncateCopy(src, cut, 0.25);
        int status = 0;
        auto m = probeVia(p, cut, &status);
        ASSERT_EQ(status, 200) << m.dump();
        EXPECT_NEAR(m["declaredDuration"].get<double>(), 20, 0.1);
        // A quarter of the bytes is about 5 s of 20, but the bitrate is not even over time, hence
        // the wide bounds.
        const double readable = m["duration"].get<double>();
        EXPECT_GT(readable, 2);
        EXPECT_LT(readable, 10);
        std::smatch at;
        const std::string warning = m["warning"].get<std::string>();
        // The pattern fixes the minutes at 0, which holds because the readable part is under 10 s.
        ASSERT_TRUE(std::regex_match(warning, at, std::regex(R"(this file looks damaged: its data ends at 0:(\d\d\.\d\d))")))
            << warning;
        // The warning rounds to hundredths, so it may differ from the exact length by up to 0.005
        // s.
        EXPECT_NEAR(std::stod(at[1]), readable, 0.006);

        // The uncut originals are the counterpart: their data reaches the declared end, so neither
        // extra field may appear.
        auto healthy = probeVia(p, src);
        EXPECT_FALSE(healthy.contains("warning")) << healthy.dump();
        EXPECT_FALSE(healthy.contains("declaredDuration"));
        EXPECT_NEAR(healthy["duration"].get<double>(), 20, 0.1);
    }
}

TEST(DamagedSource, LateClockIsALengthNotDamage) {
    TempDir d;
    TrimoraProcess p;
    ASSERT_TRUE(p.started()) << p.stderrText();
    // Matroska writes the end time as its duration: 2.5 s too long for a clock starting at 2.5 s.
    const std::string mkv = d.file("late.mkv");
    // The offset makes the 4 s of picture run from 2.5 to 6.5 on the file's clock. Taking 6.5 as
    // the length would look like 2.5 s of lost data; 6.5 - 2.5 = 4 is right.
    runFFmpegFixture({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast",
                      "-output_ts_offset", "2.5", mkv});
    auto m = probeVia(p, mkv);
    EXPECT_NEAR(m["startTime"].get<double>(), 2.5, 0.001);
    EXPECT_NEAR(m["duration"].get<double>(), 4, 0.05) << m.dump();
    EXPECT_FALSE(m.contains("warning")) << m.dump();
}

}  // namespace
