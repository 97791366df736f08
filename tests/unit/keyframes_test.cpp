// Keyframe indexes: parsing ffprobe's packet list, one scan per source, two scans at a time.
#include <algorithm>
#include <cmath>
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
    // Packets in ticks of 1/1000 s; the time base line ends the list, as ffprobe prints it.
    const std::vector<Case> cases = {
        {"flags", "0,0,33,K_\n33,33,33,__\n1000,1000,33,K__\n2000,2000,33,KD_\n3000,3000,33,_K\n1/1000\n", 0, {0, 1, 2}},
        {"decode order is sorted", "2000,2000,40,K_\n0,0,40,K_\n1000,1000,40,K_\n1/1000\n", 0, {0, 1, 2}},
        {"short lines, N/A and junk", "1000\n1000,1000,40\nN/A,0,40,K_\nabc,0,40,K_\n\n 4500 ,N/A,N/A, K_ \r\n1/1000\n", 0,
         {4.5}},
        {"start shift, never negative", "1400,1400,1,K_\n1300,1300,1,K_\n2400,2400,1,K_\n1/1000\n", 1.4, {0, 1.0}},
        {"near duplicates", "100000,100000,1,K_\n100005,100005,1,K_\n100020,100020,1,K_\n1/100000\n", 0, {1.0, 1.0002}},
        {"90 kHz ticks", "0,0,3003,K_\n90090,90090,3003,K_\n1/90000\n", 0, {0, 1.001}},
        {"no time base: nothing", "0,0,40,K_\n", 0, {}},
        {"empty", "", 0, {}},
    };
    for (auto& c : cases) {
        auto got = parsePacketScan(c.out, c.start).keyframes;
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], c.want[i], 1e-9) << c.name << " #" << i;
    }
}

// Frame times read back from the index equal the packets' own, exactly, in every shape the
// index compacts: constant rate in exact ticks, a rate the ticks cannot hold (29.97 fps in
// milliseconds), a change of rate, a start that is not 0 and B-frames in decode order.
TEST(FrameIndex, RunsGiveBackEveryFrameTime) {
    struct Case {
        std::string name;
        std::vector<FramePacket> packets;
        double tick, startTime;
        size_t maxRuns;
    };
    auto rate = [](long long first, int n, double step, long long dur) {
        std::vector<FramePacket> p;
        for (int i = 0; i < n; i++) p.push_back({first + static_cast<long long>(std::floor(i * step + 0.5)), dur});
        return p;
    };
    auto vfr = rate(0, 60, 3000, 3000);  // 30 fps for 2 s, then 10 fps for 6 s
    for (auto& p : rate(180000, 60, 9000, 9000)) vfr.push_back(p);
    auto reordered = rate(0, 250, 512, 512);
    for (size_t i = 1; i + 1 < reordered.size(); i += 3) std::swap(reordered[i], reordered[i + 1]);
    const std::vector<Case> cases = {
        {"25 fps in 1/12800", rate(0, 25 * 7200, 512, 512), 1.0 / 12800, 0, 1},
        {"29.97 fps in milliseconds", rate(23, 30 * 600, 1001.0 / 30, 33), 0.001, 0, 2},
        {"30 then 10 fps", vfr, 1.0 / 90000, 0, 2},
        {"starts at 2.5 s, source at 1 s", rate(2500, 100, 40, 40), 0.001, 1.0, 1},
        {"B-frames in decode order", reordered, 1.0 / 12800, 0, 1},
    };
    for (auto& c : cases) {
        auto f = buildFrameIndex(c.packets, c.tick, c.startTime);
        ASSERT_TRUE(f) << c.name;
        auto sorted = c.packets;
        std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.pts < b.pts; });
        ASSERT_EQ(f->count(), static_cast<long long>(sorted.size())) << c.name;
        EXPECT_LE(f->runs.size(), c.maxRuns) << c.name;
        for (size_t i = 0; i < sorted.size(); i += std::max<size_t>(1, sorted.size() / 5000)) {
            double want = static_cast<double>(sorted[i].pts) * c.tick - c.startTime;
            ASSERT_NEAR(f->timeOf(static_cast<long long>(i)), want, 1e-9) << c.name << " frame " << i;
            ASSERT_EQ(f->indexAt(want), static_cast<long long>(i)) << c.name;
            // Just before a frame's start is still the frame before it.
            if (i > 0) {
                ASSERT_EQ(f->indexAt(want - c.tick / 2), static_cast<long long>(i - 1)) << c.name;
            }
        }
        double last = static_cast<double>(sorted.back().pts + sorted.back().duration) * c.tick - c.startTime;
        EXPECT_NEAR(f->end(), last, 1e-9) << c.name;
    }
}

TEST(FrameIndex, CountsAndEdges) {
    std::vector<FramePacket> p;
    for (int i = 0; i < 100; i++) p.push_back({i * 40, 40});
    p.push_back(p[10]);  // a repeated time counts once
    auto f = buildFrameIndex(p, 0.001, 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->count(), 100);
    EXPECT_EQ(f->countIn(0.4, 0.8), 10);
    EXPECT_EQ(f->countIn(0.39, 0.8), 10);
    EXPECT_EQ(f->countIn(0.41, 0.8), 9);
    EXPECT_EQ(f->countIn(0.8, 0.4), 0);
    EXPECT_EQ(f->countIn(3.88, 100), 3);
    EXPECT_EQ(f->indexAt(-1), 0);
    EXPECT_EQ(f->indexAt(100), 99);
    EXPECT_EQ(frameIndexJSON(*f).dump(), R"({"start":0.0,"tick":0.001,"runs":[[100,0.04]]})");
    EXPECT_FALSE(buildFrameIndex({}, 0.001, 0));
    EXPECT_FALSE(buildFrameIndex(p, 0, 0));
}

TEST(FrameIndex, ScanSkipsDiscardedPackets) {
    // An edit list's leading packet (D) is decoded but never shown.
    auto scan = parsePacketScan("-1024,-1024,512,KD_\n0,0,512,__\n512,512,512,__\n1/12800\n", 0);
    ASSERT_TRUE(scan.frames);
    EXPECT_EQ(scan.frames->count(), 2);
    EXPECT_DOUBLE_EQ(scan.frames->start, 0);
    EXPECT_EQ(scan.keyframes, (std::vector<double>{0}));
}

// The scan keeps every packet in decode order with its decode time, for the cuts that end a copy
// by its packets: the window a cut reads starts on the keyframe at or before its start.
TEST(FrameIndex, ScanKeepsPacketsInDecodeOrder) {
    // 1/1000 ticks, B-frames; the file gives no decode time for the first two packets.
    auto scan = parsePacketScan("0,N/A,40,K_\n160,N/A,40,__\n80,0,40,__\n40,40,40,__\n120,80,40,__\n"
                                "200,120,40,K_\n360,160,40,__\n280,200,40,__\n240,240,40,__\n1/1000\n",
                                0.04);
    ASSERT_TRUE(scan.packets);
    EXPECT_EQ(scan.packets->size(), 9u);
    struct Case {
        double from, to;
        size_t first;
        std::vector<double> pts;
    } cases[] = {
        {0.2, 0.15, 5, {0.16, 0.32}},  // from the second keyframe, up to a decode time of 0.15
        {0.1, 0.05, 0, {-0.04, 0.12, 0.04, 0.0, 0.08}},  // before it: from the first
        {-1, 10, 0, {-0.04, 0.12, 0.04, 0.0, 0.08, 0.16, 0.32, 0.24, 0.2}},
    };
    for (auto& c : cases) {
        auto w = scan.packets->window(c.from, c.to);
        EXPECT_EQ(w.first, c.first) << c.from;
        ASSERT_EQ(w.packets.size(), c.pts.size()) << c.from;
        for (size_t i = 0; i < w.packets.size(); i++) EXPECT_NEAR(w.packets[i].pts, c.pts[i], 1e-9) << c.from << " #" << i;
    }
    auto w = scan.packets->window(0.2, 10);
    EXPECT_TRUE(w.packets[0].key);
    EXPECT_NEAR(w.packets[0].dts, 0.08, 1e-9);
    EXPECT_NEAR(w.packets[1].dur, 0.04, 1e-9);
    EXPECT_NEAR(scan.packets->window(0, 10).packets[1].dts, 0.12, 1e-9) << "no decode time: the presentation time";
    EXPECT_EQ(scan.packets->keyIndexAt(0.16), 5u);
    EXPECT_FALSE(scan.packets->keyIndexAt(0.2));
    // A decode time further from its picture than the compact form holds: no packets are kept.
    EXPECT_FALSE(parsePacketScan("0,0,40,K_\n9999999999,0,40,__\n1/1000\n", 0).packets);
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
                                     "printf '2000,2000,40,K_\\n500,500,40,__\\n0,0,40,K_\\n1/1000\\n'\n"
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
    EXPECT_EQ(fp.log()[0], "S -v error -select_streams 3 -show_entries packet=pts,dts,duration,flags:stream=time_base -of csv=p=0 /v/a.mp4");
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
        long long frames;
        double fps;
    };
    for (auto& c : std::vector<Case>{{fx.basic, {0, 1, 2}, 90, 30}, {fx.startOffset, {0, 1}, 50, 25}}) {
        auto m = Probe(*tools, Context::background(), c.path);
        ASSERT_TRUE(m) << m.error().message();
        auto r = store.keyframes(Context::background(), *m);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ((*r)->size(), c.want.size()) << c.path;
        for (size_t i = 0; i < c.want.size(); i++) EXPECT_NEAR((**r)[i], c.want[i], 1e-6) << c.path;
        auto f = store.frames(Context::background(), *m);
        ASSERT_TRUE(f && *f) << c.path;
        EXPECT_EQ((*f)->count(), c.frames) << c.path;
        EXPECT_EQ((*f)->runs.size(), 1u) << c.path;
        EXPECT_NEAR((*f)->timeOf(c.frames / 2) - (*f)->start, static_cast<double>(c.frames / 2) / c.fps, 1e-6) << c.path;
    }
}

}  // namespace
