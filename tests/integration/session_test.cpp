// The session document: stored byte for byte, never damaged by a bad or overlapping save.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/job_events.hpp"
#include "support/trimora_process.hpp"

using namespace testing_support;

// Posts documents to /api/session of a running program and compares what GET returns with what was
// sent, byte for byte. Two tests first store a good document and then make a save fail, so that
// the refusal has something it could damage. Others edit session.json behind the program's back,
// take away its config folder, or save from many threads at once. ASSERT_TRUE on started() comes
// first because the requests need a live server.
TEST(Session, RoundTripKeepsExactBytes) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    auto first = p.get("/api/session");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "{}");
    EXPECT_EQ(first.header("content-type"), "application/json");

    // The odd spacing, the newline and the two trailing blanks would be lost if the document were
    // parsed and written out again.
    std::string doc = "{ \"sources\" : [ {\"path\": \"/v/a b.mp4\"} ],\n  \"clips\":[] }  ";
    auto put = p.post("/api/session", doc);
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, "{\"ok\":true}\n");
    EXPECT_EQ(p.get("/api/session").body, doc);
    EXPECT_EQ(readFile(p.home() + "/.config/trimora/session.json"), doc);
    EXPECT_EQ(filesIn(p.home() + "/.config/trimora"), std::vector<std::string>{"session.json"}) << "a temporary file was left";
}

TEST(Session, BadSavesAndDamagedFiles) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    ASSERT_EQ(p.post("/api/session", "{\"v\":1}").status, 200);
    // In turn: no document, no JSON, a document cut short, and two documents in one body.
    for (std::string bad : {"", "not json", "{\"v\":", "{} {}"}) {
        auto r = p.post("/api/session", bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body, "{\"error\":\"invalid session data\"}\n") << bad;
    }
    EXPECT_EQ(p.get("/api/session").body, "{\"v\":1}");

    // The file is now invalid on disk, and the read must fall back to an empty document.
    writeFile(p.home() + "/.config/trimora/session.json", "{\"broken\": tru");
    EXPECT_EQ(p.get("/api/session").body, "{}");
}

TEST(Session, SaveFailureKeepsOldFileAndReportsSystemText) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const std::string& configDir)> breakIt;
    };
    const std::vector<Case> cases = {
        {"the config folder is read-only",
         [](const std::string& dir) { fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec); }},
    };
    // Read and execute without write still lets session.json be opened, but no entry can be
    // created or renamed in the folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrimoraProcess p({.honourPermissions = true});
        ASSERT_TRUE(p.started()) << p.stderrText();
        ASSERT_EQ(p.post("/api/session", "{\"v\":1}").status, 200);
        std::string dir = p.home() + "/.config/trimora";
        c.breakIt(dir);
        auto r = p.post("/api/session", "{\"v\":2}");
        EXPECT_EQ(r.status, 500) << r.body;
        auto j = nlohmann::json::parse(r.body);
        // The system's own words, not a generic failure.
        EXPECT_NE(j["error"].get<std::string>().find_first_of(":"), std::string::npos) << r.body;
        EXPECT_EQ(readFile(dir + "/session.json"), "{\"v\":1}");
        EXPECT_EQ(p.get("/api/session").body, "{\"v\":1}");
        // Files in a folder without write permission cannot be deleted, so it is given back before
        // the next case.
        fs::permissions(dir, fs::perms::owner_all);
    }
}

TEST(Session, NoConfigFolderMeansNoStorage) {
    TrimoraProcess p({.env = {{"HOME", ""}, {"XDG_CONFIG_HOME", ""}}});
    ASSERT_TRUE(p.started()) << p.stderrText();
    EXPECT_EQ(p.get("/api/session").body, "{}");
    auto r = p.post("/api/session", "{}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"no config directory available\"}\n");
}

TEST(SessionConcurrency, OverlappingSavesEachLeaveOneCompleteDocument) {
    TrimoraProcess p;
    ASSERT_TRUE(p.started());
    // Large documents make a torn write likely if saves were not serialised.
    std::vector<std::string> docs;
    // Sizes run from 400000 'a' to 415000 'p', so a mix of two saves equals none of them.
    for (int i = 0; i < 16; i++) docs.push_back("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(400000 + i * 1000, 'a' + i) + "\"}");
    std::vector<std::thread> ts;
    // Sized before the threads start: each writes only its own element, so no lock is needed.
    std::vector<int> statuses(docs.size());
    for (size_t i = 0; i < docs.size(); i++)
        ts.emplace_back([&, i] { statuses[i] = p.post("/api/session", docs[i]).status; });
    for (auto& t : ts) t.join();
    for (int s : statuses) EXPECT_EQ(s, 200);
    std::string stored = p.get("/api/session").body;
    // The order of the saves is open, so any of the 16 may be the last.
    EXPECT_NE(std::find(docs.begin(), docs.end(), stored), docs.end()) << "stored document is not one of the saves";
}
