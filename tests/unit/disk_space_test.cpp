// The free-space estimate and the plain words for a drive that refuses the output.
#include <gtest/gtest.h>

#include "export/disk_space.hpp"

namespace {

clipJob spaceClip(long long bitRate, long long size, double duration, double in, double out) {
    auto m = std::make_shared<Media>();
    m->BitRate = bitRate;
    m->Size = size;
    m->Duration = duration;
    clipJob c;
    c.m = m;
    c.in = in;
    c.out = out;
    return c;
}

TEST(DiskSpace, EstimateFromBitRateOrSize) {
    // 8 Mbit/s for 10 s is 10 MB; a container without a rate: its size over its length.
    EXPECT_EQ(sourceBytesOf({spaceClip(8'000'000, 0, 60, 5, 15)}), 10'000'000u);
    EXPECT_EQ(sourceBytesOf({spaceClip(0, 60'000'000, 60, 0, 30)}), 30'000'000u);
    EXPECT_EQ(sourceBytesOf({spaceClip(8'000'000, 0, 60, 0, 1), spaceClip(0, 0, 0, 0, 5)}), 1'000'000u)
        << "a source of no known rate or length adds nothing";
}

TEST(DiskSpace, RefusedOnlyWhenItCannotFit) {
    const std::uint64_t gb = 1'000'000'000;
    EXPECT_FALSE(spaceProblem(gb, 2 * gb, "/v"));
    EXPECT_FALSE(spaceProblem(0, 17u << 20, "/v"));
    // The estimate alone would fit: the margin for the index and the average rate does not.
    auto p = spaceProblem(gb, gb + 10'000'000, "/v/out");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, "not enough free space in /v/out: the export needs about 1.1 GB, and 1.0 GB are free there; free "
                  "some space or save the export in another folder");
    EXPECT_EQ(bytesText(350'400'000), "350 MB");
    EXPECT_EQ(bytesText(12'000), "12 KB");
}

TEST(DiskSpace, WriteFailuresInPlainWords) {
    struct Case {
        const char* text;
        const char* want;  // "" for none
    } cases[] = {
        {"[mp4 @ 0x55] Error writing trailer of /v/out/a.mp4: No space left on device",
         "the drive of /v/out is full: free some space there or save the export in another folder"},
        {"av_interleaved_write_frame(): Disk quota exceeded",
         "the drive of /v/out is full: free some space there or save the export in another folder"},
        {"/v/out/a.mp4: Read-only file system",
         "/v/out is on a drive that cannot be written to (it is read-only): save the export in another folder"},
        {"could not create /v/out/.a.trimora-part.mp4: Permission denied",
         "Trimora is not allowed to write in /v/out: save the export in another folder"},
        // A source that cannot be read is not the output's drive.
        {"/media/src/a.mp4: Permission denied", ""},
        {"Invalid data found when processing input", ""},
    };
    for (const auto& c : cases) {
        auto got = plainWriteProblem(c.text, "/v/out");
        EXPECT_EQ(got.value_or(""), c.want) << c.text;
    }
}

}  // namespace
