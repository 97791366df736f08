// The pass executor with a fake ffmpeg that logs when each pass starts and ends, counts the
// passes alive beside it, and hangs, fails or reports progress on request.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "export/passes.hpp"
#include "support/fixtures.hpp"
#include "support/trimora_process.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class PassCtlRecorder : public JobCtl {
public:
    void step(std::string text) override { add("step " + text); }
    void progress(std::string speed, double fraction) override { add(fmt::format("{:.3f} {}", fraction, speed)); }
    void addOutput(std::string path) override { add("output " + path); }
    void addLoudness(MeasuredLoudness m) override { add(fmt::format("loudness {} {}", m.track, m.integrated)); }
    std::vector<std::string> events() const {
        std::lock_guard lk(mu);
        return ev;
    }

private:
    void add(std::string e) {
        std::lock_guard lk(mu);
        ev.push_back(std::move(e));
    }
    mutable std::mutex mu;
    std::vector<std::string> ev;
};

class ExportPassesConcurrency : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    Tools tools;
    PassCtlRecorder rec;

    // Arguments: the pass's name, then what it does: "run", "fail", "hang" or "wait N" (until N
    // passes have started, so that N must run at once), then output times in microseconds to
    // report in progress blocks.
    void SetUp() override {
        const std::string d = dir.path();
        testing_support::writeScript(
            dir.file("ffmpeg"),
            "#!/bin/sh\n"
            "d='" + d + "'\n"
            "name=$1; mode=$2; shift 2\n"
            "echo \"start $name\" >> \"$d/log\"\n"
            "touch \"$d/alive.$name\"\n"
            "echo \"alive $(ls \"$d\" | grep -c '^alive\\.')\" >> \"$d/log\"\n"
            "case $mode in\n"
            "  fail) rm \"$d/alive.$name\"; echo 'broken input' >&2; exit 1;;\n"
            "  hang) echo $$ > \"$d/pid.tmp.$name\"; mv \"$d/pid.tmp.$name\" \"$d/pid.$name\"; exec sleep 60;;\n"
            "  wait) i=0; while [ $(grep -c '^start' \"$d/log\") -lt $1 ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
            "        [ $i -ge 600 ] && echo 'wait timed out' >> \"$d/log\"; shift;;\n"
            "esac\n"
            "for us in \"$@\"; do printf 'out_time_us=%s\\nspeed=2x\\nprogress=continue\\n' $us; done\n"
            "rm \"$d/alive.$name\"\n"
            "echo \"end $name\" >> \"$d/log\"\n");
        tools.FFmpeg = dir.file("ffmpeg");
    }

    std::vector<std::string> log() const {
        if (!fs::exists(dir.file("log"))) return {};
        auto lines = split(testing_support::readFile(dir.file("log")), "\n");
        std::erase(lines, "");
        return lines;
    }
    size_t at(const std::string& line) const {
        auto l = log();
        return static_cast<size_t>(std::find(l.begin(), l.end(), line) - l.begin());
    }
    int pidOf(const std::string& name) const {
        const std::string f = dir.file("pid." + name);
        return fs::exists(f) ? std::stoi(testing_support::readFile(f)) : 0;
    }
    // Waits (bounded only to end a broken run) until every named pass has written its pid.
    bool waitPids(const std::vector<std::string>& names) const {
        for (int i = 0; i < 1200; i++) {
            if (std::all_of(names.begin(), names.end(), [&](auto& n) { return pidOf(n) > 0; })) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
    static Pass pass(std::vector<std::string> args, int group = 0, double weight = 0, std::string step = "",
                     std::string label = "") {
        return {std::move(args), weight, group, std::move(step), std::move(label)};
    }
};

TEST_F(ExportPassesConcurrency, GroupsRunInOrderWithAtMostTheBoundAtOnce) {
    // The later group listed first still runs last; the first two passes meet, so two run at once.
    std::vector<Pass> passes = {pass({"late1", "run"}, 1), pass({"a", "wait", "2"}), pass({"b", "wait", "2"}),
                                pass({"c", "run"}),         pass({"d", "run"}),       pass({"e", "run"}),
                                pass({"late2", "run"}, 1)};
    auto st = runPasses(Context::background(), tools, passes, 2, {rec, 0, 0});
    ASSERT_TRUE(st) << st.error().message();
    auto l = log();
    int most = 0;
    for (auto& line : l)
        if (line.starts_with("alive ")) most = std::max(most, std::stoi(line.substr(6)));
    EXPECT_EQ(most, 2) << join(l, "\n");
    EXPECT_EQ(std::count_if(l.begin(), l.end(), [](auto& s) { return s.starts_with("end "); }), 7);
    for (auto early : {"a", "b", "c", "d", "e"})
        for (auto late : {"late1", "late2"})
            EXPECT_LT(at(std::string("end ") + early), at(std::string("start ") + late)) << join(l, "\n");
    EXPECT_LT(at("start a"), at("start c"));  // list order within a group
    EXPECT_EQ(std::find(l.begin(), l.end(), "wait timed out"), l.end());
}

TEST_F(ExportPassesConcurrency, AFailureStopsTheRestAndKillsTheOthers) {
    std::vector<Pass> passes = {pass({"slow", "hang"}, 0, 1, "", "clip 1"), pass({"bad", "fail"}, 0, 1, "", "clip 2"),
                                pass({"never", "run"}, 0, 1), pass({"later", "run"}, 1, 1)};
    auto st = runPasses(Context::background(), tools, passes, 2, {rec, 0, 4});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "clip 2: broken input");
    EXPECT_FALSE(st.error().canceled());
    EXPECT_EQ(at("start never"), log().size());
    EXPECT_EQ(at("start later"), log().size());
    if (int pid = pidOf("slow"); pid > 0) { EXPECT_NE(::kill(pid, 0), 0) << "the pass beside the failure is gone"; }
}

TEST_F(ExportPassesConcurrency, CancelKillsEveryChildAndStartsNothingMore) {
    std::vector<Pass> passes = {pass({"one", "hang"}), pass({"two", "hang"}), pass({"three", "run"}),
                                pass({"next", "run"}, 1)};
    Context ctx = Context::withCancel(Context::background());
    auto result = std::async(std::launch::async, [&] { return runPasses(ctx, tools, passes, 2, {rec, 0, 1}); });
    ASSERT_TRUE(waitPids({"one", "two"}));
    ctx.cancel();
    auto st = result.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().canceled()) << st.error().message();
    EXPECT_NE(::kill(pidOf("one"), 0), 0);
    EXPECT_NE(::kill(pidOf("two"), 0), 0);
    EXPECT_EQ(at("start three"), log().size());
    EXPECT_EQ(at("start next"), log().size());
}

TEST_F(ExportPassesConcurrency, ProgressIsWeightedByPassAndStepsFollowTheEarliestUnfinished) {
    // 2 s of the bar were done before; the passes stand for 1 s and 3 s of a 10 s bar. The second
    // reports past its weight, which counts only up to it; the third keeps the second's step.
    std::vector<Pass> passes = {pass({"a", "run", "500000"}, 0, 1, "Cutting clip 1 of 2"),
                                pass({"b", "run", "1500000", "9000000"}, 0, 3, "Cutting clip 2 of 2"),
                                pass({"c", "run"}, 1, 0)};
    auto st = runPasses(Context::background(), tools, passes, 1, {rec, 2, 10});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"step Cutting clip 1 of 2", "0.250 2x", "0.300 2x",
                                                      "step Cutting clip 2 of 2", "0.450 2x", "0.600 2x", "0.600 2x",
                                                      "0.600 2x"}));
}

TEST_F(ExportPassesConcurrency, PassesBesideEachOtherAddUp) {
    // Two passes at once, each waiting for the other: whatever order their reports come in, the
    // bar ends at the sum of their weights and never goes back.
    std::vector<Pass> passes = {pass({"a", "wait", "2", "1000000", "2000000"}, 0, 2),
                                pass({"b", "wait", "2", "3000000", "6000000"}, 0, 6)};
    auto st = runPasses(Context::background(), tools, passes, 2, {rec, 0, 10});
    ASSERT_TRUE(st) << st.error().message();
    double last = 0;
    for (auto& e : rec.events()) {
        if (e.starts_with("step")) continue;
        double f = std::stod(e);
        EXPECT_GE(f, last) << e;
        last = f;
    }
    EXPECT_DOUBLE_EQ(last, 0.8);
}

TEST_F(ExportPassesConcurrency, PlannedFilesAreWrittenAndAFailureIsTold) {
    ASSERT_TRUE(writePlannedFiles({{dir.file("a.txt"), "file 'x'\n"}, {dir.file("b.txt"), ""}}));
    EXPECT_EQ(testing_support::readFile(dir.file("a.txt")), "file 'x'\n");
    EXPECT_TRUE(fs::exists(dir.file("b.txt")));
    EXPECT_FALSE(writePlannedFiles({{dir.file("missing/c.txt"), "x"}}));
}

}  // namespace
