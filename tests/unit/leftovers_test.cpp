// What a start removes of the runs before it: only our own kinds of names, only with a dead
// run's tag, only in the folders that run noted.
#include <gtest/gtest.h>

#include <filesystem>

#include "fs/leftovers.hpp"
#include "platform/platform.hpp"
#include "support/trimora_process.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

TEST(Leftovers, OnlyOurNamesWithTheTag) {
    const std::string tag = "0badf00d";
    struct Case {
        std::string name;
        bool ours;
    } cases[] = {
        {".trimora-tmp-0badf00d-a1b2c3d4e5", true},
        {"trimora-chapters-0badf00d-a1b2c3d4e5", true},
        {"trimora-gif-0badf00d-00", true},
        {"trimora-captions-0badf00d-ff", true},
        {"ab12cd.0badf00d.part.mp4", true},
        {"ab12cd-h48.0badf00d.part.jpg", true},
        {".trimora-tmp-0badf00d-", false},        // nothing random after the tag
        {".trimora-tmp-0badf00d-notes", false},   // not our random suffix
        {".trimora-tmp-a1b2c3d4e5", false},       // an older run's name, no tag
        {".trimora-tmp-1badf00d-a1b2c3d4e5", false},
        {"trimora-export-0badf00d-a1", false},    // not a prefix of ours
        {"holiday.part.mp4", false},
        {"0badf00d.part.mp4", false},             // no stem
        {"x.0badf00d.part.tar.gz", false},
        {"x.0badf00d.part.", true},
        {"my trimora-chapters-0badf00d-aa", false},
    };
    for (auto& c : cases) EXPECT_EQ(leftovers::isLeftoverOf(c.name, tag), c.ours) << c.name;
    EXPECT_FALSE(leftovers::isLeftoverOf(".trimora-tmp-..-aa", ".."));
    EXPECT_FALSE(leftovers::isLeftoverOf("x..part.mp4", ""));
}

TEST(Leftovers, EndedRunsAreCleanedLiveOnesLeftAlone) {
    TempDir root;
    const std::string records = root.file("runs"), a = root.file("a"), b = root.file("b");
    for (auto& d : {records, a, b}) fs::create_directories(d);
    for (auto& d : {a, b}) {
        fs::create_directories(d + "/.trimora-tmp-dead01-0011");
        fs::create_directories(d + "/.trimora-tmp-beef02-0011");
        writeFile(d + "/p.dead01.part.mp4", "x");
        writeFile(d + "/p.beef02.part.mp4", "x");
        writeFile(d + "/keep.mp4", "x");
    }
    // The dead run noted only folder a; b's look-alikes of its tag are not its to answer for.
    writeFile(records + "/dead01.run", a + "\n");
    auto live = platform::holdNewFile(records + "/beef02.run");
    ASSERT_TRUE(live) << live.error().message();
    ASSERT_TRUE((*live)->append(a + "\n" + b + "\n"));

    leftovers::removeEndedRuns(records);

    auto names = [](const std::string& d) {
        std::set<std::string> out;
        for (auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
        return out;
    };
    EXPECT_EQ(names(a), (std::set<std::string>{".trimora-tmp-beef02-0011", "p.beef02.part.mp4", "keep.mp4"}));
    EXPECT_EQ(names(b), (std::set<std::string>{".trimora-tmp-dead01-0011", ".trimora-tmp-beef02-0011",
                                               "p.dead01.part.mp4", "p.beef02.part.mp4", "keep.mp4"}));
    EXPECT_EQ(names(records), (std::set<std::string>{"beef02.run"}));

    live->reset();  // the owner ends: its record now reads as an ended run's
    leftovers::removeEndedRuns(records);
    EXPECT_EQ(names(a), (std::set<std::string>{"keep.mp4"}));
    EXPECT_TRUE(names(records).empty());
}

}  // namespace
