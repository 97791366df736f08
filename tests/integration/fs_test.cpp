// GET /api/fs/list and POST /api/fs/exists through the real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "support/trimora_process.hpp"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Drives the folder endpoints of a real server process over HTTP and compares the JSON answers
// with files the test has just laid out on disk. Each test starts a process of its own; the
// listing and resolve tests build their folders inside that process's home, because blank paths
// and dropped names are looked up there. Listing checks go through this helper, which marks
// folders with a trailing slash, so one vector comparison covers order, filtering and the folder
// flag together.
std::vector<std::string> names(const json& entries) {
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e["name"].get<std::string>() + (e["dir"].get<bool>() ? "/" : ""));
    return out;
}

TEST(FolderList, Queries) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    std::string home = p.home();
    std::string root = home + "/Vidéos à trier";
    fs::create_directories(root + "/sub");
    fs::create_directories(root + "/empty");
    // Every file holds five bytes, which the size check further down relies on. The part file and
    // the dotfile appear in no expected list, not even with all=1.
    for (auto n : {"b.MKV", "A.mp4", "c.srt", "notes.txt", "out.trimora-part.mp4", ".x.mp4"}) writeFile(root + "/" + n, "12345");

    struct Case {
        const char* name;
        std::string query;
        std::string path;
        std::vector<std::string> want;
    };
    // Folders come before files in every row, and b.MKV shows that the extension counts whatever
    // its case. The last row holds only until Videos is created in the home folder further down.
    std::vector<Case> cases{
        {"video kind by default", "path=" + urlEncode(root), root, {"empty/", "sub/", "A.mp4", "b.MKV"}},
        {"captions", "kind=captions&path=" + urlEncode(root), root, {"empty/", "sub/", "c.srt"}},
        {"an unknown kind means video", "kind=audio&path=" + urlEncode(root), root, {"empty/", "sub/", "A.mp4", "b.MKV"}},
        {"all=1 lists every file", "all=1&path=" + urlEncode(root), root,
         {"empty/", "sub/", "A.mp4", "b.MKV", "c.srt", "notes.txt"}},
        {"only exactly 1 counts", "all=true&path=" + urlEncode(root), root, {"empty/", "sub/", "A.mp4", "b.MKV"}},
        {"a file lists its folder", "path=" + urlEncode(root + "/c.srt"), root, {"empty/", "sub/", "A.mp4", "b.MKV"}},
        {"empty folder", "path=" + urlEncode(root + "/empty"), root + "/empty", {}},
        {"no path: the home folder", "", home, {"Vidéos à trier/"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = p.get("/api/fs/list?" + c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        auto j = json::parse(r.body);
        EXPECT_EQ(j["path"], c.path);
        // c.path is the folder the server settled on, not the path asked for, so the row that asks
        // for c.srt still expects the parent of root.
        EXPECT_EQ(j["parent"], fs::path(c.path).parent_path().string());
        ASSERT_TRUE(j["entries"].is_array());
        EXPECT_EQ(names(j["entries"]), c.want);
        EXPECT_EQ(j["roots"], json::array({"/"}));
        EXPECT_EQ(j["home"], home);
    }

    auto j = json::parse(p.get("/api/fs/list?path=" + urlEncode(root)).body);
    // Index 2 is the first file, after empty/ and sub/.
    auto& a = j["entries"][2];
    EXPECT_EQ(a["path"], root + "/A.mp4");
    EXPECT_EQ(a["size"], 5);
    EXPECT_TRUE(a["mod"].is_number_integer());
    // A file written a moment ago must lie past this bound, which a zero or an age in seconds
    // would miss.
    EXPECT_GT(a["mod"].get<long long>(), 1600000000);
    // The size of a JSON object is its number of keys, so a field added to or dropped from a
    // folder entry has to be counted here.
    EXPECT_EQ(j["entries"][0].size(), 5u);

    // With a Videos folder, that is where an empty path starts.
    fs::create_directories(home + "/Videos");
    // %20 decodes to one space: a blank path is treated like an absent one.
    EXPECT_EQ(json::parse(p.get("/api/fs/list?path=%20").body)["path"], home + "/Videos");
    // parent_path() of "/" is "/" again, so the rule used in the loop would not do here; the
    // server answers an empty string at the top.
    EXPECT_EQ(json::parse(p.get("/api/fs/list?path=/").body)["parent"], "");

    auto bad = p.get("/api/fs/list?path=" + urlEncode(root + "/missing"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body)["error"], "cannot open folder: " + root + "/missing: no such file or directory");
}

TEST(FolderList, Exists) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    TempDir dir;
    const std::string file = dir.write("Vidéo.mp4", "x");
    // Answers come back in the order of the request. The fourth path is the bare name of a file
    // that does exist in dir, so it is false only for lacking its folder.
    auto r = p.post("/api/fs/exists",
                    json{{"paths", {file, dir.file("gone.mp4"), dir.path(), "Vidéo.mp4", ""}}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // A folder and a relative path are not the files the page asks about.
    EXPECT_EQ(json::parse(r.body), (json{{"exists", {true, false, false, false, false}}}));
    // 101 paths are refused as a whole, although each one names an existing file.
    EXPECT_EQ(p.post("/api/fs/exists", json{{"paths", std::vector<std::string>(101, file)}}.dump()).status, 400);
    EXPECT_EQ(p.post("/api/fs/exists", R"({"paths": "x"})").status, 400);
}

// Dropped files are looked for by name and size in the user's folders, the page's hints first;
// a name with a folder in it is never looked up.
TEST(FolderList, ResolveDroppedNames) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    const std::string home = p.home();
    fs::create_directories(home + "/Videos");
    fs::create_directories(home + "/Downloads");
    writeFile(home + "/Videos/trip.mp4", "12345");
    writeFile(home + "/Downloads/trip.mp4", "123");  // same name, another file
    writeFile(home + "/secret.mp4", "1");
    TempDir hint;
    const std::string hinted = hint.write("talk.mkv", "1234");
    // By position: size 5 picks the copy in Videos, size 3 the one in Downloads, talk.mkv is found
    // through the hint, and size 9 fits neither copy. ../secret.mp4 would reach a real file of the
    // right size from Videos, so its null comes from the name alone.
    const json files = json::array({json{{"name", "trip.mp4"}, {"size", 5}}, json{{"name", "trip.mp4"}, {"size", 3}},
                                    json{{"name", "talk.mkv"}, {"size", 4}}, json{{"name", "trip.mp4"}, {"size", 9}},
                                    json{{"name", "../secret.mp4"}, {"size", 1}}, json{{"name", ".."}, {"size", -1}},
                                    json{{"name", "nowhere.mp4"}}});
    // A relative folder among the hints does not fail the request.
    auto r = p.post("/api/fs/resolve", json{{"files", files}, {"dirs", {hint.path(), "relative/dir"}}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["paths"], (json{home + "/Videos/trip.mp4", home + "/Downloads/trip.mp4", hinted,
                                                  nullptr, nullptr, nullptr, nullptr}));
    EXPECT_EQ(p.post("/api/fs/resolve", json{{"files", json::array()}}.dump()).status, 200);
    EXPECT_EQ(p.post("/api/fs/resolve", json{{"files", std::vector<json>(101, json{{"name", "a.mp4"}})}}.dump()).status,
              400);
}

TEST(FolderList, MakeFolderAndSaveClipList) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    TempDir dir;
    // Two levels are missing, so the parent has to be made too.
    const std::string made = dir.file("new/deeper");
    auto r = p.post("/api/fs/mkdir", json{{"path", made}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(p.post("/api/fs/mkdir", json{{"path", made}}.dump()).status, 200) << "already there is fine";
    EXPECT_EQ(p.post("/api/fs/mkdir", json{{"path", "relative/x"}}.dump()).status, 400);
    const std::string file = dir.write("taken", "x");
    EXPECT_EQ(p.post("/api/fs/mkdir", json{{"path", file + "/under"}}.dump()).status, 400) << "a file in the way";

    struct Case {
        std::string path;
        int status;
    } cases[] = {
        {made + "/clips.csv", 200},
        {made + "/cuts.TXT", 200},
        {made + "/clips.mp4", 400},   // never over a video
        {made + "/x.trimora", 400},   // nor a project
        {dir.file("gone/clips.csv"), 400},
        {"clips.csv", 400},           // no folder named
    };
    // A refused save must leave no file behind, so existence is tied to the status in both
    // directions.
    for (auto& c : cases) {
        auto s = p.post("/api/segments/save", json{{"path", c.path}, {"text", "source,in,out,name\r\n"}}.dump());
        EXPECT_EQ(s.status, c.status) << c.path << ": " << s.body;
        EXPECT_EQ(fs::exists(c.path), c.status == 200) << c.path;
    }
    // Binary mode keeps the \r\n from being translated on reading, so the line ending is compared
    // as it was saved.
    std::ifstream in(made + "/clips.csv", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "source,in,out,name\r\n");
}

}  // namespace
