/*
 * Checks how command-line words become an `Options` value, and what the help text says about them.
 * Each table row goes through `parseOptions` with a fresh `Options`, and the returned kind and
 * problem text are compared first. The option values are compared only when the program would go
 * on to run. The help text is searched for its order and for the way it shows defaults.
 */
#include <gtest/gtest.h>

#include "app/options.hpp"

namespace {

// `want` matters only for `Run` rows; the others carry a default `Options` as filler.
struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string problem;
    Options want;
};

// Starts from the defaults, so a row names only the fields its arguments change and also checks
// that the others stay untouched.
Options with(auto fn) {
    Options o;
    fn(o);
    return o;
}

// One or two dashes are equal, and three are an error. A text option takes its value after `=` or
// from the next word, but a switch takes one only after `=`. So in `-no-browser file.mp4` the
// second word is not a value: it ends the parsing.
TEST(Options, ParsesLikeGoFlags) {
    std::vector<Case> cases = {
        {{}, ParseOutcome::Run, "", Options{}},
        {{"-addr", "0.0.0.0:8080"}, ParseOutcome::Run, "", with([](Options& o) { o.addr = "0.0.0.0:8080"; })},
        {{"--addr=[::1]:0"}, ParseOutcome::Run, "", with([](Options& o) { o.addr = "[::1]:0"; })},
        {{"-no-browser", "--keep-alive"}, ParseOutcome::Run, "", with([](Options& o) { o.noBrowser = o.keepAlive = true; })},
        {{"-keep-alive=false"}, ParseOutcome::Run, "", Options{}},
        {{"-default-browser=T"}, ParseOutcome::Run, "", with([](Options& o) { o.defaultBrowser = true; })},
        {{"--ffmpeg", "/x/ffmpeg", "-ffprobe=/y/ffprobe"}, ParseOutcome::Run, "",
         with([](Options& o) { o.ffmpeg = "/x/ffmpeg"; o.ffprobe = "/y/ffprobe"; })},
        // Parsing stops at the first non-option; the rest is ignored.
        {{"-no-browser", "file.mp4", "-keep-alive"}, ParseOutcome::Run, "", with([](Options& o) { o.noBrowser = true; })},
        {{"--", "-keep-alive"}, ParseOutcome::Run, "", Options{}},
        {{"-h"}, ParseOutcome::Help, "", Options{}},
        {{"--help"}, ParseOutcome::Help, "", Options{}},
        {{"-verbose"}, ParseOutcome::Bad, "flag provided but not defined: -verbose", Options{}},
        {{"-keep-alive=maybe"}, ParseOutcome::Bad, "invalid boolean value \"maybe\" for -keep-alive: parse error", Options{}},
        {{"-addr"}, ParseOutcome::Bad, "flag needs an argument: -addr", Options{}},
        {{"---addr=x"}, ParseOutcome::Bad, "bad flag syntax: ---addr=x", Options{}},
    };
    for (auto& c : cases) {
        Options o;
        auto r = parseOptions(c.args, o);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.problem, c.problem);
        if (c.kind == ParseOutcome::Run) {
            EXPECT_EQ(o.addr, c.want.addr);
            EXPECT_EQ(o.noBrowser, c.want.noBrowser);
            EXPECT_EQ(o.defaultBrowser, c.want.defaultBrowser);
            EXPECT_EQ(o.keepAlive, c.want.keepAlive);
            EXPECT_EQ(o.ffmpeg, c.want.ffmpeg);
            EXPECT_EQ(o.ffprobe, c.want.ffprobe);
        }
    }
}

TEST(Options, UsageListsOptionsAlphabeticallyWithNonEmptyDefaults) {
    std::string u = usageText("trimora");
    EXPECT_EQ(u.find("Usage of trimora:\n"), 0u);
    std::vector<std::string> order = {"-addr", "-default-browser", "-ffmpeg", "-ffprobe", "-keep-alive", "-no-browser"};
    // Each search starts where the previous name was found, so a name listed too early is not
    // found and the test stops.
    size_t pos = 0;
    for (auto& name : order) {
        auto p = u.find("  " + name, pos);
        ASSERT_NE(p, std::string::npos) << name;
        pos = p;
    }
    EXPECT_NE(u.find("address to listen on (default \"127.0.0.1:0\")"), std::string::npos);
    // An option whose default is empty must show no default at all, rather than a pair of empty
    // quotes.
    EXPECT_EQ(u.find("(default \"\")"), std::string::npos);
}

}  // namespace
