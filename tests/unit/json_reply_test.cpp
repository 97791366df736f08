/*
 * Runs JSON request reading, JSON replies and the platform's file writers against small in-memory
 * or temporary inputs. A request is built straight from a string and decoded into a two-member
 * record, so no server is needed; replies go into a writer that keeps status, headers and body for
 * comparison. The file tests write in a fresh temporary folder, then read back the content, the
 * mode bits and the folder listing, since a leftover file or a followed link shows up there and
 * not in the returned status.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "http/json_reply.hpp"
#include "support/job_events.hpp"
#include "support/trimora_process.hpp"
#include "platform/platform.hpp"

namespace {

struct Rec {
    std::string path;
    int n = 0;
};
// Returns nothing, so a wrongly typed member has to reach readJSON's error through getOptional
// itself. An absent member leaves the field as it was, which is why a fresh Rec is used for each
// body.
void fromJSON(const nlohmann::json& j, Rec& r) {
    getOptional(j, "path", r.path);
    getOptional(j, "n", r.n);
}

// Sets by hand the flag that tells the reader its body was cut; the text itself is passed on
// whole, so a test has to shorten it to match.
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

    // An empty object is a success: with no required members, the defaults of Rec stand.
    Rec missing;
    ASSERT_TRUE(readJSON(body(R"({})"), missing));
    EXPECT_EQ(missing.path, "");
}

// Every member goes through one reader, strict where the library would convert silently.
TEST(ReadJSON, MembersAreReadStrictly) {
    struct Case {
        const char* body;
        bool ok;
        int n;
    };
    // null counts as absent, so n keeps its 0. 20.0 fails although its value is whole, because the
    // written form decides. 4294967296 is 2^32, which would wrap to 0 in a 32-bit int, so it has
    // to be refused and not narrowed.
    const Case cases[] = {
        {R"({"n": 20})", true, 20},          {R"({"n": null})", true, 0},
        {R"({"n": -3})", true, -3},          {R"({"n": 20.5})", false, 0},
        {R"({"n": 20.0})", false, 0},        {R"({"n": 1e10})", false, 0},
        {R"({"n": 4294967296})", false, 0},  {R"({"n": "20"})", false, 0},
        {R"({"n": true})", false, 0},        {R"({"path": 5})", false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.body);
        Rec r;
        auto req = body(c.body);
        auto got = readJSON(req, r);
        EXPECT_EQ(static_cast<bool>(got), c.ok);
        // R"(")" is a single double quote. Looking for just that character lets one check serve
        // the rows that fail on n and the row that fails on path.
        if (c.ok) EXPECT_EQ(r.n, c.n);
        else EXPECT_NE(got.error().message().find(R"(")"), std::string::npos) << "names the member";
    }
}

TEST(ReadJSON, FirstValueDecidesWhateverFollows) {
    struct Case {
        const char* body;
        bool ok;
    };
    // The failing rows have no complete first value, or one of the wrong type. The row ending in a
    // backslash has nothing after it to escape, so a scan that skips the escaped character must
    // not step past the end. In the passing rows, brackets inside strings must not count as
    // closers.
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
    // Success alone would not tell which object was read, so the value is compared too: it comes
    // from the first object, with its escapes decoded, and not from "second".
    Rec quoted;
    ASSERT_TRUE(readJSON(body(R"({"path":"a \"quoted\" }] brace"} {"path":"second"})"), quoted));
    EXPECT_EQ(quoted.path, R"(a "quoted" }] brace)");
}

TEST(ReadJSON, TwentyMiBCut) {
    const size_t limit = 20 * 1024 * 1024;
    // A value that ends before the cut decodes although padding follows.
    std::string small = R"({"path":"x"})";
    // The object is 12 bytes long, so the padding brings the body to exactly 20,971,520 bytes, the
    // size a cut body has.
    small.append(limit - 12, ' ');
    Rec r;
    EXPECT_TRUE(readJSON(body(small, true), r));
    // A value that runs past the cut fails (the server hands over the first 20 MiB only).
    std::string big = R"({"path":")";
    big.append(limit, 'a');
    // The opening is 9 bytes, so the text was 9 over the limit. Cutting it back leaves a string
    // with no closing quote, which no reader can complete.
    big.resize(limit);
    EXPECT_FALSE(readJSON(body(big, true), r));
}

// Stands in for a connection. The status starts at 200, so a reply that never calls writeHeader
// reads as a success, and a later call overwrites an earlier one. Writes are appended, so a reply
// sent in pieces is still compared as one text.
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
    // The inner braces hold two plain strings and no key-value pairs, so the JSON library makes
    // them an array, while the outer pair becomes an object member.
    writeErrorData(w, 409, "output file already exists", Json{{"exists", {"/a.mp4", "/b.mp4"}}});
    EXPECT_EQ(w.st, 409);
    EXPECT_EQ(w.h.find("Content-Type")->second, "application/json");
    EXPECT_EQ(w.out, "{\"error\":\"output file already exists\",\"exists\":[\"/a.mp4\",\"/b.mp4\"]}\n");

    CaptureWriter w2;
    // The data is applied over the message: a member called "error" wins, and "msg" appears
    // nowhere in the output.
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
    ASSERT_TRUE(platform::writeFileAtomic(target, "{\"v\":1}"));
    EXPECT_EQ(testing_support::readFile(target), "{\"v\":1}");
    // The second write meets an existing file and shorter text, so it covers replacement as well
    // as creation.
    ASSERT_TRUE(platform::writeFileAtomic(target, "{}"));
    EXPECT_EQ(testing_support::readFile(target), "{}");
    // Comparing the whole listing catches a leftover under whatever temporary name the writer
    // picks. The streamed text is printed when the check fails, so it describes the failure.
    EXPECT_EQ(testing_support::filesIn(dir.path() + "/a/b/c"), std::vector<std::string>{"session.json"}) << "a temporary file was left";
}

TEST(WriteFileAtomic, FailureKeepsTheOldFile) {
    testing_support::TempDir dir;
    std::string target = dir.path() + "/s.json";
    ASSERT_TRUE(platform::writeFileAtomic(target, "old"));
    // A folder at the final name makes the rename fail even for root.
    std::string blocked = dir.path() + "/blocked.json";
    // The folder is not empty, so a plain remove of it would fail as well and could not clear the
    // way for the rename.
    std::filesystem::create_directories(blocked + "/inside");
    auto st = platform::writeFileAtomic(blocked, "new");
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().message().empty());
    EXPECT_EQ(testing_support::readFile(target), "old");
    EXPECT_EQ(testing_support::filesIn(dir.path()), (std::vector<std::string>{"blocked.json", "s.json"})) << "the temporary file stays behind";
}

// The lists and subtitles handed to ffmpeg: a shorter rewrite leaves nothing of the longer
// text behind, and a failure names the operation, the path and the system's reason.
TEST(WriteTextFile, ReplacesInPlaceAndNamesItsFailure) {
    namespace fs = std::filesystem;
    testing_support::TempDir dir;
    std::string list = dir.path() + "/list.txt";
    ASSERT_TRUE(platform::writeTextFile(list, "file 'a.mp4'\nfile 'b.mp4'\n"));
    ASSERT_TRUE(platform::writeTextFile(list, "file 'c.mp4'\n"));
    EXPECT_EQ(testing_support::readFile(list), "file 'c.mp4'\n");
    // Readable by others, unlike the 0600 that writeFileAtomic gives. perms::all is 0777, so the
    // set-id and sticky bits stay out of the comparison.
    EXPECT_EQ(fs::status(list).permissions() & fs::perms::all, fs::perms(0644));

    // The parent folder is absent on purpose: writeTextFile reports that, where writeFileAtomic
    // would create the chain.
    std::string missing = dir.path() + "/gone/list.txt";
    auto st = platform::writeTextFile(missing, "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "write " + missing + ": no such file or directory");
}

// Another user who can write the folder plants links where a writer might open a file:
// at the old fixed temporary name, and at the final name. Neither is ever followed.
TEST(WriteFileAtomic, PlantedLinksAreNeverFollowed) {
    namespace fs = std::filesystem;
    testing_support::TempDir dir, victims;
    std::string victim = victims.write("victim.txt", "VICTIM");
    // Set explicitly so that a chmod to 0600 passing through the link would be visible in the
    // later check.
    fs::permissions(victim, fs::perms(0644));
    std::string target = dir.path() + "/project.trimora";
    fs::create_symlink(victim, target + ".tmp");
    ASSERT_TRUE(platform::writeFileAtomic(target, "saved"));
    EXPECT_EQ(testing_support::readFile(target), "saved");
    EXPECT_EQ(testing_support::readFile(victim), "VICTIM");
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, fs::perms(0644)) << "the victim was made private";
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));

    std::string linked = dir.path() + "/linked.trimora";
    fs::create_symlink(victim, linked);
    ASSERT_TRUE(platform::writeFileAtomic(linked, "saved"));
    // symlink_status looks at the name itself. Plain status would follow a surviving link to the
    // victim, also a regular file, and the check would pass wrongly.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(linked))) << "the link itself is replaced";
    EXPECT_EQ(testing_support::readFile(victim), "VICTIM");

    // A name that must stay free is not taken over, link or file, and nothing is left behind.
    auto taken = platform::writeFileIfFree(linked, "again");
    // Two answers are nested here: the result says whether the operation worked, the bool inside
    // whether the name was free and got written. A taken name is not an error.
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken);
    EXPECT_EQ(testing_support::readFile(linked), "saved");
    fs::create_symlink(victim, dir.path() + "/dangling-free.png");
    // With its target gone the link dangles, and a test for existence that follows links would
    // call the name free. Creating the file through it would bring the victim back, which is
    // checked below.
    fs::remove(victim);
    auto dangling = platform::writeFileIfFree(dir.path() + "/dangling-free.png", "png");
    ASSERT_TRUE(dangling);
    EXPECT_FALSE(*dangling) << "a dangling link still holds the name";
    EXPECT_FALSE(fs::exists(victim)) << "the write went through the dangling link";
    auto fresh = platform::writeFileIfFree(dir.path() + "/new.png", "png");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(*fresh);
    EXPECT_EQ(testing_support::readFile(dir.path() + "/new.png"), "png");
    // project.trimora.tmp is the link planted above: the writer neither used it nor removed it.
    EXPECT_EQ(testing_support::filesIn(dir.path()),
              (std::vector<std::string>{"dangling-free.png", "linked.trimora", "new.png", "project.trimora", "project.trimora.tmp"}));
}

}  // namespace
