#include <gtest/gtest.h>

#include "media/snapshot.hpp"

TEST(Snapshot, Names) {
    EXPECT_EQ(snapshotName("trip", 83.456), "trip_00-01-23.456.png");
    EXPECT_EQ(snapshotName("trip", 0), "trip_00-00-00.000.png");
    EXPECT_EQ(snapshotName("a b", 3725.0004), "a b_01-02-05.000.png");
    EXPECT_EQ(snapshotName("trip", 59.9996), "trip_00-01-00.000.png");
    EXPECT_EQ(snapshotName("trip", 1.5, 2), "trip_00-00-01.500 (2).png");
}

TEST(Snapshot, FrameUnderTheTime) {
    const std::vector<double> pts{1.0, 1.08, 1.04, 1.12};  // decode order
    struct Case {
        double t, want;
    } cases[] = {
        {1.04, 1.04},    // on a frame
        {1.07, 1.04},    // between frames: the earlier one is on screen
        {1.0797, 1.08},  // sent rounded down, a fraction of a millisecond early
        {5, 1.12},       // past the last packet read
        {0.5, 1.0},      // before the first
    };
    for (auto& c : cases) EXPECT_DOUBLE_EQ(frameUnder(pts, c.t), c.want) << c.t;
    EXPECT_DOUBLE_EQ(frameUnder({}, 2.5), 2.5);
}
