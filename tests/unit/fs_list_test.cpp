/*
 * Runs listFolder against a real folder tree with mixed-case names, dot names, an unfinished
 * export and symbolic links. The fixture builds that tree anew for each test, and the tests then
 * check which entries are kept, how they sort, what their fields hold and how the path is
 * resolved. A listing comes back as a value with Path, Parent and Entries, or as an error with a
 * message. isDir is checked separately on a tree of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "fs/file_kinds.hpp"
#include "fs/folder_list.hpp"
#include "support/trimora_process.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Folders get a trailing slash, so one comparison of strings covers name, order and the Dir flag
// together.
std::vector<std::string> names(const FolderListing& l) {
    std::vector<std::string> out;
    for (auto& e : l.Entries) out.push_back(e.Name + (e.Dir ? "/" : ""));
    return out;
}

class FolderListTest : public ::testing::Test {
protected:
    // root/
    //   a  B  C  (no extension)   Clip.MP4   notes.txt   out.trimora-part.mp4   .hidden.mp4
    //   z/   dir.txt/   .git/   empty/   linkdir -> z   link.mkv -> Clip.MP4   broken.mp4 -> nowhere
    void SetUp() override {
        root = tmp.path() + "/root";
        fs::create_directories(root);
        for (auto n : {"a", "B", "C", "notes.txt", "out.trimora-part.mp4", ".hidden.mp4"}) writeFile(root + "/" + n, "x");
        // The size is unusual on purpose of the checks below: 1234 bytes on both Clip.MP4 and
        // link.mkv shows that the link reports its target's size.
        writeFile(root + "/Clip.MP4", std::string(1234, 'v'));
        for (auto d : {"z", "dir.txt", ".git", "empty"}) fs::create_directories(root + "/" + d);
        fs::create_directory_symlink(root + "/z", root + "/linkdir");
        fs::create_symlink(root + "/Clip.MP4", root + "/link.mkv");
        // Creating a link does not need its target, so this one stays dangling and the listing has
        // to cope with it.
        fs::create_symlink(root + "/nowhere", root + "/broken.mp4");
    }
    TempDir tmp;
    std::string root;
};

// Folders come first, then files, both sorted without regard to case: "a", "B", "broken.mp4", "C",
// "Clip.MP4". Plain byte order would put the capitals before "a". The extension filter applies to
// files only, which is why dir.txt/ appears under the video kind.
TEST_F(FolderListTest, WhatIsListedAndHowItSorts) {
    const auto& video = fileKindOf("video").Exts;
    const auto& subs = fileKindOf("captions").Exts;
    struct Case {
        const char* name;
        std::string path;
        const std::vector<std::string>* exts;
        bool all;
        std::vector<std::string> want;
    };
    std::vector<Case> cases{
        {"video kind: extensions compare in lower case, links resolve", root, &video, false,
         {"dir.txt/", "empty/", "linkdir/", "z/", "broken.mp4", "Clip.MP4", "link.mkv"}},
        {"all: every type, still no dot names or unfinished exports", root, &video, true,
         {"dir.txt/", "empty/", "linkdir/", "z/", "a", "B", "broken.mp4", "C", "Clip.MP4", "link.mkv", "notes.txt"}},
        {"captions kind: folders only here", root, &subs, false, {"dir.txt/", "empty/", "linkdir/", "z/"}},
        {"a file path lists its folder", root + "/notes.txt", &video, false,
         {"dir.txt/", "empty/", "linkdir/", "z/", "broken.mp4", "Clip.MP4", "link.mkv"}},
        {"white space and a trailing slash are cleaned", "  " + root + "/z/../  ", &subs, false,
         {"dir.txt/", "empty/", "linkdir/", "z/"}},
        {"empty folder", root + "/empty", &video, true, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = listFolder(c.path, *c.exts, c.all, "");
        ASSERT_TRUE(l) << l.error().message();
        // Path is the cleaned folder, not the argument: root/notes.txt and root/z/../ with spaces
        // around it both give root. Only the case for the empty folder expects something else.
        EXPECT_EQ(l->Path, root + (c.path == root + "/empty" ? "/empty" : ""));
        EXPECT_EQ(names(*l), c.want);
    }
}

TEST_F(FolderListTest, EntryFields) {
    // A time 400 days back cannot be confused with the moment the fixture created the files and
    // links.
    auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(root + "/Clip.MP4", when);
    // file_clock has an epoch of its own, so the time is converted to system time first and then
    // floored to whole seconds, the unit Mod uses.
    auto wantMod = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(when).time_since_epoch()).count();

    // The listing must follow the change of the file time, or Mod would hold the old value.
    auto l = listFolder(root, fileKindOf("video").Exts, false, "");
    ASSERT_TRUE(l);
    auto find = [&](const std::string& n) {
        auto it = std::find_if(l->Entries.begin(), l->Entries.end(), [&](auto& e) { return e.Name == n; });
        EXPECT_NE(it, l->Entries.end()) << n;
        // EXPECT_NE does not stop the lambda, so a missing name returns an empty entry rather than
        // dereferencing end().
        return it == l->Entries.end() ? FsEntry{} : *it;
    };
    FsEntry clip = find("Clip.MP4");
    EXPECT_EQ(clip.Path, root + "/Clip.MP4");
    EXPECT_FALSE(clip.Dir);
    EXPECT_EQ(clip.Size, 1234);
    EXPECT_EQ(clip.Mod, wantMod);

    // A link takes what it points to: a file's size and time, a folder's flag.
    FsEntry link = find("link.mkv");
    EXPECT_EQ(link.Size, 1234);
    EXPECT_EQ(link.Mod, wantMod);
    EXPECT_TRUE(find("linkdir").Dir);
    // Only the properties come from the target; Path still names the link itself.
    EXPECT_EQ(find("linkdir").Path, root + "/linkdir");
    EXPECT_FALSE(find("broken.mp4").Dir);

    // root goes into the expected text unescaped, so the temp path must hold no character that
    // JSON escapes.
    EXPECT_EQ(fsEntryJSON(clip).dump(),
              R"({"name":"Clip.MP4","path":")" + root + R"(/Clip.MP4","dir":false,"size":1234,"mod":)" +
                  std::to_string(wantMod) + "}");
}

TEST_F(FolderListTest, DefaultFolderAndParent) {
    const auto& exts = fileKindOf("video").Exts;
    auto l = listFolder("", exts, false, root);  // no Videos folder yet: home itself
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Path, root);
    EXPECT_EQ(l->Parent, tmp.path());

    fs::create_directories(root + "/Videos");
    // A path of white space counts as empty, and now that Videos exists under the home argument it
    // is preferred to home.
    l = listFolder(" ", exts, false, root);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Path, root + "/Videos");
    EXPECT_EQ(l->Parent, root);

    l = listFolder("/", exts, false, root);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Path, "/");
    // The root of the file system has no parent, which is reported as an empty string and not as
    // "/" again.
    EXPECT_EQ(l->Parent, "");
}

TEST_F(FolderListTest, RelativePathFromWorkingFolder) {
    auto cwd = fs::current_path();
    fs::current_path(root);
    auto l = listFolder("z", fileKindOf("video").Exts, false, "");
    // The working folder belongs to the whole process, so it is restored before the assertion that
    // may leave the test.
    fs::current_path(cwd);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Path, root + "/z");
}

TEST_F(FolderListTest, UnreadableFolders) {
    // A path to a file lists the folder around it, but a path below a file is an error like a
    // missing one. The reason differs between the two, so the loop checks only the prefix.
    for (std::string p : {root + "/missing", root + "/notes.txt/inside"}) {
        SCOPED_TRACE(p);
        auto l = listFolder(p, fileKindOf("video").Exts, false, "");
        ASSERT_FALSE(l);
        EXPECT_TRUE(l.error().message().starts_with("cannot open folder: " + p + ": ")) << l.error().message();
    }
    EXPECT_EQ(listFolder(root + "/missing", {}, false, "").error().message(),
              "cannot open folder: " + root + "/missing: no such file or directory");
}

TEST(IsDir, FollowsLinks) {
    TempDir tmp;
    fs::create_directories(tmp.path() + "/d");
    writeFile(tmp.file("f"), "");
    fs::create_directory_symlink(tmp.path() + "/d", tmp.path() + "/l");
    EXPECT_TRUE(isDir(tmp.path() + "/d"));
    EXPECT_TRUE(isDir(tmp.path() + "/l"));
    EXPECT_FALSE(isDir(tmp.file("f")));
    EXPECT_FALSE(isDir(tmp.file("none")));
    // An empty or missing path is a plain false, with no error to handle.
    EXPECT_FALSE(isDir(""));
}

}  // namespace
