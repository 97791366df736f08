// Thumbnail request values and the frame cache.
#include <gtest/gtest.h>

#include "media/byte_cache.hpp"
#include "media/handlers.hpp"

namespace {

// The latest time allowed is 0.05 s before the end, so 59.99 of 60 becomes 59.95. For a source of
// 0.04 s that limit would be negative, and the result is 0. Text that is no usable number, "nan"
// included, also gives 0.
TEST(ThumbParams, TimeIsClampedIntoTheSource) {
    struct Case {
        std::string t;
        double duration, want;
    };
    const std::vector<Case> cases = {
        {"12.5", 60, 12.5}, {"59.99", 60, 59.95}, {"500", 60, 59.95}, {"-3", 60, 0},
        {"", 60, 0},        {"abc", 60, 0},       {"nan", 60, 0},     {"0.01", 0.04, 0},  // shorter than the margin
    };
    for (auto& c : cases) EXPECT_NEAR(thumbParams(c.t, "90", c.duration).t, c.want, 1e-9) << c.t;
}

// Heights above 1080 fall back to 90 instead of being cut to 1080, as do zero, negative and partly
// numeric values. Odd heights are rounded down: 121 gives 120, and 1 gives 0.
TEST(ThumbParams, HeightIsEvenAndInRange) {
    struct Case {
        std::string h;
        int want;
    };
    const std::vector<Case> cases = {
        {"", 90},    {"0", 90},   {"-4", 90},  {"1081", 90}, {"1080", 1080}, {"121", 120},
        {"101", 100}, {"1", 0},   {"2", 2},    {"abc", 90},  {"12px", 90},   {"99999999999999999999", 90},
    };
    for (auto& c : cases) EXPECT_EQ(thumbParams("1", c.h, 60).h, c.want) << c.h;
}

// Keys are built from the cleaned values: 12.5001 and 12.4996 both round to 12.500, and height 91
// has become 90, so both requests share one cache entry.
TEST(ThumbParams, KeysShareTimesEqualToAMillisecond) {
    auto a = thumbKey("abc123", thumbParams("12.5001", "90", 60));
    auto b = thumbKey("abc123", thumbParams("12.4996", "91", 60));
    EXPECT_EQ(a, "abc123|12.500|90");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, thumbKey("abc123", thumbParams("12.502", "90", 60)));
}

std::shared_ptr<const std::string> bytes(size_t n, char c = 'x') { return std::make_shared<const std::string>(n, c); }

TEST(ByteCache, FirstInFirstOutEvenAfterReads) {
    byteCache c(100);
    c.put("a", bytes(40));
    c.put("b", bytes(40));
    ASSERT_TRUE(c.get("a"));  // reading does not make "a" newer
    c.put("c", bytes(40));    // 120 > 100: "a" goes
    EXPECT_FALSE(c.get("a"));
    EXPECT_TRUE(c.get("b"));
    EXPECT_TRUE(c.get("c"));
    EXPECT_EQ(c.size(), 80u);

    // 80 + 90 = 170 is over 100, so "b" goes (130 left), then "c" (90 left).
    c.put("big", bytes(90));  // evicts as many of the oldest as it takes
    EXPECT_FALSE(c.get("b"));
    EXPECT_FALSE(c.get("c"));
    EXPECT_TRUE(c.get("big"));
    EXPECT_EQ(c.size(), 90u);

    c.put("huge", bytes(101));  // larger than the limit: nothing stays
    EXPECT_EQ(c.count(), 0u);
    EXPECT_EQ(c.size(), 0u);
}

// A second put under the same key is ignored and its size is not added, so the total stays 10. A
// missing key gives a null pointer.
TEST(ByteCache, FirstValueStays) {
    byteCache c(100);
    c.put("k", bytes(10, 'a'));
    c.put("k", bytes(20, 'b'));
    EXPECT_EQ(*c.get("k"), std::string(10, 'a'));
    EXPECT_EQ(c.size(), 10u);
    EXPECT_EQ(c.get("missing"), nullptr);
}

}  // namespace
