/*
 * Holds the export format tables to their exact content and order. containerTable describes the
 * formats that can be encoded, with the video and audio codecs they take, while copyExts is the
 * wider list for copying. Lookups by extension answer from one or the other.
 */
#include <gtest/gtest.h>

#include "export/formats.hpp"
#include "util/strings.hpp"
#include "util/json.hpp"

TEST(Formats, TableAndCopyListInPublishedOrder) {
    Json all = Json::array();
    for (auto& c : containerTable()) all.push_back(containerJSON(c));
    // Comparing the dumped text fixes the key order inside an object as well as the order of
    // containers and codecs.
    EXPECT_EQ(all.dump(),
              R"([{"ext":"mp4","label":"MP4","video":["h264","hevc","av1"],"audio":["aac","mp3","opus"]},)"
              R"({"ext":"mkv","label":"MKV","video":["h264","hevc","av1","vp9"],"audio":["aac","opus","mp3","flac"]},)"
              R"({"ext":"mov","label":"MOV","video":["h264","hevc"],"audio":["aac","mp3"]},)"
              R"({"ext":"webm","label":"WebM","video":["vp9","av1"],"audio":["opus"]}])");
    EXPECT_EQ(Json(copyExts()).dump(),
              R"(["mp4","mkv","mov","m4v","webm","ts","mts","m2ts","avi","flv","wmv","mpg","mpeg","3gp","mxf","ogv"])");
}

TEST(Formats, LookupsAreExactOnLowerCaseExtensions) {
    struct Case {
        std::string ext;
        // The two answers are independent: m4v and ts are accepted for copying but have no entry
        // in the container table.
        bool encode, copy;
    } cases[] = {
        {"mkv", true, true}, {"webm", true, true}, {"m4v", false, true}, {"ts", false, true},
        {"gif", false, false}, {"", false, false}, {"MKV", false, false}, {".mp4", false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(containerByExt(c.ext) != nullptr, c.encode);
        EXPECT_EQ(isCopyExt(c.ext), c.copy);
    }
    // Callers lower the case first, so a capitalised extension is accepted in both modes.
    EXPECT_NE(containerByExt(toLower("MKV")), nullptr);
    EXPECT_TRUE(isCopyExt(toLower("MKV")));
}

TEST(Formats, FamilyMembership) {
    auto* mov = containerByExt("mov");
    // The pointer is dereferenced below, so a failed lookup has to end the test here.
    ASSERT_NE(mov, nullptr);
    EXPECT_TRUE(containerHasVideo(*mov, "hevc"));
    EXPECT_FALSE(containerHasVideo(*mov, "vp9"));
    EXPECT_FALSE(containerHasVideo(*mov, "av1"));
    for (auto& c : containerTable()) EXPECT_EQ(containerHasAudio(c, "flac"), c.Ext == "mkv") << c.Ext;
}
