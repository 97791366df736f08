#include <gtest/gtest.h>

#include <filesystem>

#include "http/json_reply.hpp"
#include "support/trimora_process.hpp"
#include "util/atomic_write.hpp"

namespace {

struct Rec {
    std::string path;
    int n = 0;
};
void fromJSON(const nlohmann::json& j, Rec& r) {
    getOptional(j, "path", r.path);
    getOptional(j, "n", r.n);
}

http::Request body(std::string b, bool truncated = false) {
    http::Request r;
    r.body = std::move(b);
    r.bodyTruncated = truncated;
    return r;
}

TEST(ReadJSON, IgnoresUnknownMembersAndTrailingBytes) {
    Rec r;
    ASSERT_TRUE(readJSON(body(R"({"path":"a.mp4","extra":[1,2],"n":3} trailing garbage)"), r));
    EXPECT_EQ(r.path, "a.mp4");
    EXPECT_EQ(r.n, 3);

    Rec missing;
    ASSERT_TRUE(readJSON(body(R"({})"), missing));
    EXPECT_EQ(missing.path, "");
}

TEST(ReadJSON, FirstValueDecidesWhateverFollows) {
    struct Case {
        const char* body;
        bool ok;
    };
    const Case cases[] = {
        {"", false},
        {"   ", false},
        {"{\"path\":", false},
        {R"({"n":"text"})", false},
        {R"({"path":"unterminated)", false},
        {R"({"path":"ends in a backslash\)", false},
        {"}", false},
        {"tru", false},
        {R"({"path":"a \"quoted\" }] brace"} {"path":"second"})", true},
        {R"(  {"path":"x","extra":{"deep":[1,[2,{"k":"]"}]]}} ])", true},
        {"\r\n\t{}", true},
    };
    for (const auto& c : cases) {
        Rec r;
        EXPECT_EQ(static_cast<bool>(readJSON(body(c.body), r)), c.ok) << c.body;
    }
    Rec quoted;
    ASSERT_TRUE(readJSON(body(R"({"path":"a \"quoted\" }] brace"} {"path":"second"})"), quoted));
    EXPECT_EQ(quoted.path, R"(a "quoted" }] brace)");
}

TEST(ReadJSON, TwentyMiBCut) {
    const size_t limit = 20 * 1024 * 1024;
    // A value that ends before the cut decodes although padding follows.
    std::string small = R"({"path":"x"})";
    small.append(limit - 12, ' ');
    Rec r;
    EXPECT_TRUE(readJSON(body(small, true), r));
    // A value that runs past the cut fails (the server hands over the first 20 MiB only).
    std::string big = R"({"path":")";
    big.append(limit, 'a');
    big.resize(limit);
    EXPECT_FALSE(readJSON(body(big, true), r));
}

class CaptureWriter : public http::ResponseWriter {
public:
    http::Headers h;
    int st = 200;
    std::string out;
    http::Headers& header() override { return h; }
    void writeHeader(int s) override { st = s; }
    bool write(std::string_view d) override { return out.append(d), true; }
    bool flush() override { return true; }
    int status() const override { return st; }
};

TEST(WriteJSON, ErrorDataMembers) {
    CaptureWriter w;
    writeErrorData(w, 409, "output file already exists", Json{{"exists", {"/a.mp4", "/b.mp4"}}});
    EXPECT_EQ(w.st, 409);
    EXPECT_EQ(w.h.find("Content-Type")->second, "application/json");
    EXPECT_EQ(w.out, "{\"error\":\"output file already exists\",\"exists\":[\"/a.mp4\",\"/b.mp4\"]}\n");

    CaptureWriter w2;
    writeErrorData(w2, 400, "msg", Json{{"error", "replaced"}});
    EXPECT_EQ(w2.out, "{\"error\":\"replaced\"}\n");

    CaptureWriter w3;
    writeJSON(w3, Json{{"ok", true}});
    EXPECT_EQ(w3.st, 200);
    EXPECT_EQ(w3.out, "{\"ok\":true}\n");
}

TEST(WriteFileAtomic, MakesFolderChainAndLeavesNoTmp) {
    testing_support::TempDir dir;
    std::string target = dir.path() + "/a/b/c/session.json";
    ASSERT_TRUE(writeFileAtomic(target, "{\"v\":1}"));
    EXPECT_EQ(testing_support::readFile(target), "{\"v\":1}");
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
    ASSERT_TRUE(writeFileAtomic(target, "{}"));
    EXPECT_EQ(testing_support::readFile(target), "{}");
}

TEST(WriteFileAtomic, FailureKeepsTheOldFile) {
    testing_support::TempDir dir;
    std::string target = dir.path() + "/s.json";
    ASSERT_TRUE(writeFileAtomic(target, "old"));
    // A folder in the way of the temporary file makes the write fail even for root.
    std::filesystem::create_directory(target + ".tmp");
    auto st = writeFileAtomic(target, "new");
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().message().empty());
    EXPECT_EQ(testing_support::readFile(target), "old");
}

}  // namespace
