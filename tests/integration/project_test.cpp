// Project files: save and open round trips, sources found again after a move, refusals that
// leave files as they were.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/app_suite.hpp"
#include "support/fixtures.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Saves and opens project files through the HTTP API and checks both the replies and what is on
// disk. editorState() builds the document an editor would send, save() posts it with a target
// path, and open() asks for it back with its sources located again. The server comes from the base
// suite, while the folder belongs to the single test, so files can be moved, cut short or deleted
// freely. The refusal test ends by comparing an existing project with its earlier text.
class ProjectAPI : public AppSuite {
protected:
    TempDir dir;

    HttpResponse save(const json& body) { return app->post("/api/project/save", body.dump()); }
    HttpResponse open(const std::string& path) { return app->post("/api/project/open", json{{"path", path}}.dump()); }
    // Parsing does not throw here, and an object without "error" gives "?", which matches none of
    // the expected messages.
    static std::string errorOf(const HttpResponse& r) { return json::parse(r.body, nullptr, false).value("error", "?"); }

    // A project whose sources live in `folder`/media and, for one, outside it.
    json editorState(const std::string& inside, const std::string& outside) {
        // The clips and captions refer to sources by the ids a1 and b2. The accent, the quotes and
        // the null mark are values that a careless round trip would alter or drop.
        return {{"sources", {{{"path", inside}, {"id", "a1"}}, {{"path", outside}, {"id", "b2"}}}},
                {"clips",
                 {{{"src", "a1"}, {"in", 0.5}, {"out", 1.25}, {"name", "Café, \"best\" part"}},
                  {{"src", "b2"}, {"in", 0}, {"out", 2}}}},
                {"marks", {{"in", 0.5}, {"out", nullptr}}},
                {"captions", {{"a1", "/subs/a.srt"}}},
                {"export", {{"mode", "encode"}, {"vcodec", "libx264"}, {"chapters", false}}}};
    }
};

TEST_F(ProjectAPI, SaveThenOpenGivesTheSameDocument) {
    fs::create_directories(dir.file("proj/media"));
    const std::string inside = dir.file("proj/media/trip.mp4"), outside = dir.file("elsewhere.mp4");
    copyFile(fixtures().basic, inside);
    copyFile(fixtures().basic, outside);

    // The extension is added when the name has none.
    auto r = save({{"path", dir.file("proj/edit")}, {"project", editorState(inside, outside)}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The reply has to name the file as written, extension included, since the client asked for
    // plain "edit".
    const std::string path = dir.file("proj/edit.trimora");
    EXPECT_EQ(json::parse(r.body), (json{{"path", path}}));
    // No temporary sibling may remain beside the project once the save has been answered.
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    const json file = json::parse(readFile(path));
    EXPECT_EQ(file["format"], "trimora-project");
    EXPECT_EQ(file["version"], 1);
    // Relative paths count from the folder of the project file. From proj/, the clip inside is
    // media/trip.mp4, and the one beside the folder needs a step up, ../elsewhere.mp4.
    EXPECT_EQ(file["sources"][0]["relativePath"], "media/trip.mp4");
    EXPECT_EQ(file["sources"][1]["relativePath"], "../elsewhere.mp4");
    EXPECT_EQ(file["clips"][0]["name"], "Café, \"best\" part");
    EXPECT_EQ(file["export"], editorState(inside, outside)["export"]);

    auto o = open(path);
    ASSERT_EQ(o.status, 200) << o.body;
    // Both sources are still in place, so opening has no path to change and no "missing" mark to
    // add, and the reply equals the file.
    EXPECT_EQ(json::parse(o.body), file);

    // Saving over an existing project replaces it.
    auto again = save({{"path", path}, {"project", {{"sources", json::array()}, {"clips", json::array()}}}});
    ASSERT_EQ(again.status, 200) << again.body;
    // The clips of the first save must be gone: a save replaces the document and does not merge
    // into it.
    EXPECT_TRUE(json::parse(readFile(path))["clips"].empty());
}

TEST_F(ProjectAPI, MovedFolderOpensByRelativePaths) {
    fs::create_directories(dir.file("proj/media"));
    const std::string inside = dir.file("proj/media/trip.mp4"), outside = dir.file("elsewhere.mp4");
    copyFile(fixtures().basic, inside);
    copyFile(fixtures().basic, outside);
    ASSERT_EQ(save({{"path", dir.file("proj/edit.trimora")}, {"project", editorState(inside, outside)}}).status, 200);

    // The folder moves one level down: the relative path of "elsewhere" now misses, its
    // absolute path still holds.
    fs::create_directories(dir.file("deeper"));
    // From deeper/moved, the saved ../elsewhere.mp4 now means deeper/elsewhere.mp4, which does not
    // exist, while media/trip.mp4 still leads to the moved clip.
    fs::rename(dir.file("proj"), dir.file("deeper/moved"));
    auto o = open(dir.file("deeper/moved/edit.trimora"));
    ASSERT_EQ(o.status, 200) << o.body;
    json doc = json::parse(o.body);
    // The saved absolute path is the one that fails here, so the source is found through its
    // relative path and "path" is rewritten to the new place.
    EXPECT_EQ(doc["sources"][0]["path"], dir.file("deeper/moved/media/trip.mp4"));
    EXPECT_FALSE(doc["sources"][0].contains("missing"));
    EXPECT_EQ(doc["sources"][1]["path"], outside);
    EXPECT_FALSE(doc["sources"][1].contains("missing"));

    // Gone from both places: reported, kept under its saved path.
    fs::remove(outside);
    doc = json::parse(open(dir.file("deeper/moved/edit.trimora")).body);
    EXPECT_EQ(doc["sources"][1]["path"], outside);
    // The mark appears only on a source that cannot be found; the checks above show that the key
    // is absent otherwise, not false.
    EXPECT_EQ(doc["sources"][1]["missing"], true);
}

TEST_F(ProjectAPI, RefusalsChangeNothing) {
    const std::string good = dir.file("good.trimora");
    ASSERT_EQ(save({{"path", good}, {"project", {{"clips", json::array()}}}}).status, 200);
    // Taken before any refusal, so the comparison at the end covers every request in between.
    const std::string before = readFile(good);

    // Save writes version 1, so 2 is the smallest version that counts as newer.
    const json newer = {{"format", "trimora-project"}, {"version", 2}, {"sources", json::array()}};
    writeFile(dir.file("newer.trimora"), newer.dump());
    // Half of a valid file leaves its JSON unclosed, as an interrupted copy would.
    writeFile(dir.file("cut.trimora"), before.substr(0, before.size() / 2));
    writeFile(dir.file("other.trimora"), R"({"sources": []})");
    writeFile(dir.file("badsources.trimora"), R"({"format": "trimora-project", "version": 1, "sources": [{"id": 1}]})");
    // A folder that carries the project extension, used against both open and save, so the name
    // alone cannot pass for a file.
    fs::create_directories(dir.file("folder.trimora"));

    struct Case {
        const char* name;
        std::string path;
        int status;
        std::string message;
    };
    // Only a file that does not exist gives 404. Content that cannot be used, a folder and a blank
    // path are all 400, each with a message of its own.
    const std::vector<Case> opens = {
        {"newer version", dir.file("newer.trimora"), 400,
         "this project was saved by a newer Trimora (project version 2); update Trimora to open it"},
        {"cut short", dir.file("cut.trimora"), 400, "the project file is damaged: it is not valid JSON"},
        {"no format", dir.file("other.trimora"), 400, "not a Trimora project file"},
        {"source without path", dir.file("badsources.trimora"), 400, "the project file is damaged: a source has no path"},
        {"not there", dir.file("gone.trimora"), 404, "file not found: " + dir.file("gone.trimora")},
        {"a folder", dir.file("folder.trimora"), 400, dir.file("folder.trimora") + " is a folder"},
        {"blank", "  ", 400, "missing path"},
    };
    for (auto& c : opens) {
        auto r = open(c.path);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(errorOf(r), c.message) << c.name;
    }

    // Save does not create parent folders. The refusal names the absent folder, and the last check
    // of the test confirms that it was not made on the way.
    const std::vector<Case> saves = {
        {"missing folder", dir.file("nope/p.trimora"), 400, "the folder does not exist: " + dir.file("nope")},
        {"a folder", dir.file("folder.trimora"), 400, dir.file("folder.trimora") + " is a folder"},
        {"blank", "", 400, "missing path"},
    };
    for (auto& c : saves) {
        auto r = save({{"path", c.path}, {"project", {{"clips", json::array()}}}});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(errorOf(r), c.message) << c.name;
    }
    // All three aim at the good project: no document at all, one that is not an object, and a
    // source without a path. Each must be refused before the file is touched, or the comparison
    // below would fail.
    for (const json& body : {json{{"path", good}}, json{{"path", good}, {"project", 5}},
                             json{{"path", good}, {"project", {{"sources", {{{"id", "x"}}}}}}}}) {
        EXPECT_EQ(save(body).status, 400) << body.dump();
    }
    EXPECT_EQ(readFile(good), before);
    EXPECT_FALSE(fs::exists(dir.file("nope")));
}

}  // namespace
