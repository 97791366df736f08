// Keyframe indexes: parsing ffprobe's packet list, one scan per source, two scans at a time.
#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "media/probe.hpp"
#include "media/store.hpp"
#include "support/fixtures.hpp"
#include "support/trimora_process.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::TempDir;

namespace {

TEST(KeyframeParse, Table) {
    struct Case {
        std::string name;
        std::string out;
        double start;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {
        {"flags", "0.000000,K_\n0.033000,__\n1.000000,K__\n2.000000,KD_\n3.0,_K\n", 0, {0, 1, 2}},
        {"decode order is sorted", "2.0,K_\n0.0,K_\n1.0,K_\n", 0, {0, 1, 2}},
        {"no comma, N/A and junk", "1.0\nN/A,K_\nabc,K_\n\n 4.5 ,K_ \r\n", 0, {4.5}},
        {"trailing field", "1.400000,K_,\n", 0, {1.4}},
        {"start shift, never negative", "1.4,K_\n1.3,K_\n2.4,K_\n", 1.4, {0, 1.0}},
        {"near duplicates", "1.0,K_\n1.00005,K_\n1.0002,K_\n", 0, {1.0, 1.0002}},
        {"empty", "", 0, {}},
    };
    for (auto& c : cases) {
        auto got = parseKeyframes(c.out, c.start);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], c.want[i], 1e-9) << c.name << " #" << i;
    }
}

TEST(KeyframeParse, Dedupe) {
    EXPECT_EQ(dedupe({0, 0.00005, 0.0002, 0.0002, 1}), (std::vector<double>{0, 0.0002, 1}));
    // Each time is compared with the last one kept, not with its neighbour.
    EXPECT_EQ(dedupe({0, 0.00006, 0.00012}), (std::vector<double>{0, 0.00012}));
}

Media fakeMedia(const std::string& path, bool video = true) {
    Media m;
    m.Path = path;
    m.ID = mediaID(path);
    m.Name = std::filesystem::path(path).filename().string();
    m.Duration = 10;
    if (video) {
        Stream s;
        s.Index = 3;
        s.Type = "video";
        s.Width = 320;
        m.Video = s;
    }
    return m;
}

// A fake ffprobe that logs its start and end ("S"/"E" lines) and its arguments, takes a
// while, and fails for paths containing "bad".
struct FakeProbe {
    TempDir dir;
    std::shared_ptr<Tools> tools = std::make_shared<Tools>();
    FakeProbe() {
        testing_support::writeScript(dir.file("ffprobe"),
                                     "#!/bin/sh\n"
                                     "echo \"S $*\" >> " + dir.file("log") + "\n"
                                     "sleep 0.4\n"
                                     "case \"$*\" in *bad*) echo 'bad.mp4: Invalid data found' >&2; echo E >> " +
                                         dir.file("log") + "; exit 1;; esac\n"
                                     "printf '2.0,K_\\n0.5,__\\n0.0,K_\\n'\n"
                                     "echo E >> " + dir.file("log") + "\n");
        tools->FFprobe = dir.file("ffprobe");
    }
    std::vector<std::string> log() const {
        auto lines = split(readFile(dir.file("log")), "\n");
        lines.erase(std::remove(lines.begin(), lines.end(), ""), lines.end());
        return lines;
    }
    int starts() const {
        auto l = log();
        return static_cast<int>(std::count_if(l.begin(), l.end(), [](auto& s) { return s[0] == 'S'; }));
    }
    int maxConcurrent() const {
        int cur = 0, most = 0;
        for (auto& l : log()) {
            cur += l[0] == 'S' ? 1 : -1;
            most = std::max(most, cur);
        }
        return most;
    }
};

TEST(KeyframeStoreConcurrency, OneScanPerSourceSharedByEveryone) {
    FakeProbe fp;
    MediaStore store(fp.tools);
    Media m = fakeMedia("/v/a.mp4");
    std::vector<std::future<Result<KeyframeTimes>>> waiters;
    for (int i = 0; i < 4; i++)
        waiters.push_back(std::async(std::launch::async, [&] { return store.keyframes(Context::background(), m); }));
    KeyframeTimes first;
    for (auto& w : waiters) {
        auto r = w.get();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(**r, (std::vector<double>{0, 2}));
        if (!first) first = *r;
        EXPECT_EQ(first.get(), r->get()) << "the list is shared, not copied";
    }
    EXPECT_EQ(fp.starts(), 1);
    EXPECT_EQ(fp.log()[0], "S -v error -select_streams 3 -show_entries packet=pts_time,flags -of csv=p=0 /v/a.mp4");
}

TEST(KeyframeStoreConcurrency, AtMostTwoScansAtOnce) {
    FakeProbe fp;
    MediaStore store(fp.tools);
    std::vector<Media> sources;
    for (auto* p : {"/v/1.mp4", "/v/2.mp4", "/v/3.mp4", "/v/4.mp4"}) sources.push_back(fakeMedia(p));
    auto start = std::chrono::steady_clock::now();
    for (auto& m : sources) store.keyframeEntry(m);
    for (auto& m : sources) ASSERT_TRUE(store.keyframes(Context::background(), m));
    EXPECT_EQ(fp.starts(), 4);
    EXPECT_EQ(fp.maxConcurrent(), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 750ms);  // two rounds of 0.4 s
}

TEST(KeyframeStoreConcurrency, FailedScanStaysFailed) {
    FakeProbe fp;
    MediaStore store(fp.tools);
    Media m = fakeMedia("/v/bad.mp4");
    auto r = store.keyframes(Context::background(), m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad.mp4: Invalid data found");
    // Probing again gives a new record of the same source; the index is not scanned again.
    Media again = fakeMedia("/v/bad.mp4");
    auto e = store.keyframeEntry(again);
    {
        auto lk = store.lock();
        EXPECT_EQ(e->status, "error");
    }
    EXPECT_FALSE(store.keyframes(Context::background(), again));
    EXPECT_EQ(fp.starts(), 1);
}

TEST(KeyframeStoreConcurrency, WaiterGivesUpWithItsContextButTheScanGoesOn) {
    FakeProbe fp;
    MediaStore store(fp.tools);
    Media m = fakeMedia("/v/a.mp4");
    auto ctx = Context::withTimeout(Context::background(), 100ms);
    auto r = store.keyframes(ctx, m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().deadline());
    auto later = store.keyframes(Context::background(), m);
    ASSERT_TRUE(later);
    EXPECT_EQ((*later)->size(), 2u);
    EXPECT_EQ(fp.starts(), 1);
}

TEST(KeyframeStoreConcurrency, NoVideoNeedsNoScan) {
    FakeProbe fp;
    MediaStore store(fp.tools);
    auto r = store.keyframes(Context::background(), fakeMedia("/v/song.m4a", false));
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)->empty());
    EXPECT_EQ(fp.starts(), 0);
}

TEST(KeyframeStoreConcurrency, ClosingTheStoreStopsScans) {
    TempDir d;
    testing_support::writeScript(d.file("ffprobe"), "#!/bin/sh\nexec sleep 300\n");
    auto tools = std::make_shared<Tools>();
    tools->FFprobe = d.file("ffprobe");
    auto start = std::chrono::steady_clock::now();
    {
        MediaStore store(tools);
        std::vector<std::shared_ptr<kfEntry>> entries;
        for (auto* p : {"/v/1.mp4", "/v/2.mp4", "/v/3.mp4"}) entries.push_back(store.keyframeEntry(fakeMedia(p)));
        std::this_thread::sleep_for(100ms);
        store.close();  // two scans running, one waiting for a slot
        auto lk = store.lock();
        for (auto& e : entries) {
            EXPECT_EQ(e->status, "error");
            EXPECT_TRUE(e->done.fired());
        }
    }
    {
        MediaStore store(tools);  // the destructor closes too
        store.keyframeEntry(fakeMedia("/v/4.mp4"));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(KeyframeStoreConcurrency, RealScans) {
    auto& fx = testing_support::fixtures();
    auto tools = std::make_shared<Tools>();
    tools->FFprobe = "ffprobe";
    MediaStore store(tools);
    struct Case {
        std::string path;
        std::vector<double> want;
    };
    for (auto& c : std::vector<Case>{{fx.basic, {0, 1, 2}}, {fx.startOffset, {0, 1}}}) {
        auto m = Probe(*tools, Context::background(), c.path);
        ASSERT_TRUE(m) << m.error().message();
        auto r = store.keyframes(Context::background(), *m);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ((*r)->size(), c.want.size()) << c.path;
        for (size_t i = 0; i < c.want.size(); i++) EXPECT_NEAR((**r)[i], c.want[i], 1e-6) << c.path;
    }
}

}  // namespace
