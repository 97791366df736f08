// GET /api/fs/list and POST /api/fs/exists through the real server.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/trimora_process.hpp"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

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
    for (auto n : {"b.MKV", "A.mp4", "c.srt", "notes.txt", "out.trimora-part.mp4", ".x.mp4"}) writeFile(root + "/" + n, "12345");

    struct Case {
        const char* name;
        std::string query;
        std::string path;
        std::vector<std::string> want;
    };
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
        EXPECT_EQ(j["parent"], fs::path(c.path).parent_path().string());
        ASSERT_TRUE(j["entries"].is_array());
        EXPECT_EQ(names(j["entries"]), c.want);
        EXPECT_EQ(j["roots"], json::array({"/"}));
        EXPECT_EQ(j["home"], home);
    }

    auto j = json::parse(p.get("/api/fs/list?path=" + urlEncode(root)).body);
    auto& a = j["entries"][2];
    EXPECT_EQ(a["path"], root + "/A.mp4");
    EXPECT_EQ(a["size"], 5);
    EXPECT_TRUE(a["mod"].is_number_integer());
    EXPECT_GT(a["mod"].get<long long>(), 1600000000);
    EXPECT_EQ(j["entries"][0].size(), 5u);

    // With a Videos folder, that is where an empty path starts.
    fs::create_directories(home + "/Videos");
    EXPECT_EQ(json::parse(p.get("/api/fs/list?path=%20").body)["path"], home + "/Videos");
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
    auto r = p.post("/api/fs/exists",
                    json{{"paths", {file, dir.file("gone.mp4"), dir.path(), "Vidéo.mp4", ""}}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // A folder and a relative path are not the files the page asks about.
    EXPECT_EQ(json::parse(r.body), (json{{"exists", {true, false, false, false, false}}}));
    EXPECT_EQ(p.post("/api/fs/exists", json{{"paths", std::vector<std::string>(101, file)}}.dump()).status, 400);
    EXPECT_EQ(p.post("/api/fs/exists", R"({"paths": "x"})").status, 400);
}

}  // namespace
