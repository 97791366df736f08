// Preview proxies: where they live, the ffmpeg arguments, and real proxy jobs.
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ffmpeg/command.hpp"
#include "fs/leftovers.hpp"
#include "media/probe.hpp"
#include "media/proxy.hpp"
#include "media/store.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"
#include "support/trimora_process.hpp"
#include "util/strings.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// Sets environment variables for one scope.
class EnvGuard {
public:
    // Remembers the current value before changing it, as a copy, because the pointer from getenv
    // may not survive the setenv that follows. Passing no value removes the variable, which is not
    // the same as setting it to an empty string.
    void set(const std::string& k, const std::optional<std::string>& v) {
        const char* old = std::getenv(k.c_str());
        saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
        if (v) setenv(k.c_str(), v->c_str(), 1);
        else unsetenv(k.c_str());
    }
    // Goes backwards so that a variable set more than once ends with its first saved value. If
    // XDG_CACHE_HOME was set to "/cache" and then removed, the saved "/cache" is put back first
    // and the value from before the guard last.
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }

private:
    // Holds one entry for each call of set, in call order. An entry without a value means that the
    // variable did not exist and must be removed again.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The file name comes from the source and the folder from the environment, so the same twenty hex
// digits appear under all three locations. The environment is read on each call, since one store
// follows the changes made here.
TEST(ProxyPath, DerivedFromPathSizeAndModTime) {
    MediaStore store(std::make_shared<Tools>());
    Media m;
    m.Path = "/v/a.mp4";
    m.Size = 1234;
    // The time has a part below one second, so the expected name also pins how finely it enters
    // the digest. This line compiles only where system_clock counts in nanoseconds.
    m.ModTime = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789LL));
    {
        EnvGuard env;
        env.set("XDG_CACHE_HOME", "/cache");
        EXPECT_EQ(store.proxyPath(m), "/cache/trimora/proxies/111872311f99fc9ceda3.mp4");
        env.set("XDG_CACHE_HOME", std::nullopt);
        env.set("HOME", "/home/u");
        EXPECT_EQ(store.proxyPath(m), "/home/u/.cache/trimora/proxies/111872311f99fc9ceda3.mp4");
        env.set("HOME", std::nullopt);  // no cache folder at all: the temporary folder
        env.set("TMPDIR", "/scratch");
        EXPECT_EQ(store.proxyPath(m), "/scratch/trimora/proxies/111872311f99fc9ceda3.mp4");

        // A touched source gets a new proxy.
        Media touched = m;
        touched.ModTime += std::chrono::seconds(1);
        EXPECT_NE(store.proxyPath(touched), store.proxyPath(m));
        Media grown = m;
        // One byte more is enough, even with the path and time unchanged.
        grown.Size++;
        EXPECT_NE(store.proxyPath(grown), store.proxyPath(m));
    }
}

TEST(ProxyArgs, StreamsChosenFromTheSource) {
    Media m;
    m.Path = "/v/in.mpg";
    Stream v;
    // The -map arguments use these source indexes, not positions in a list: index 1 gives "0:1"
    // and the first audio stream gives "0:2".
    v.Index = 1;
    v.Type = "video";
    Stream a1, a2;
    a1.Index = 2;
    a2.Index = 3;
    const std::string head = "-hide_banner -nostdin -y -loglevel error -progress pipe:1 -nostats -i /v/in.mpg ";
    // The height is capped at 540 and rounded down to an even number, as yuv420p needs: 1080 gives
    // 540, and 359 gives 2 * trunc(179.5) = 358. A width of -2 keeps the proportions and is even
    // too. The single quotes are meant for ffmpeg's filter parser, where they stop the comma
    // inside min() from ending the filter; no shell removes them.
    const std::string video =
        "-map 0:1 -vf scale=-2:'2*trunc(min(540,ih)/2)',format=yuv420p -c:v libx264 -preset veryfast -crf 26 -g 12 "
        "-bf 0 ";
    const std::string audio = "-map 0:2 -c:a aac -b:a 128k -ac 2 ";
    // Subtitles, data and chapters are dropped. The faststart flag moves the index to the front of
    // the file, so a player can begin before it has the whole file.
    const std::string tail = "-sn -dn -map_chapters -1 -movflags +faststart /p/x.part.mp4";

    struct Case {
        bool hasVideo, hasAudio;
        std::string want;
    };
    for (auto& c : std::vector<Case>{{true, true, head + video + audio + tail},
                                     {true, false, head + video + tail},
                                     {false, true, head + audio + tail}}) {
        Media x = m;
        if (c.hasVideo) x.Video = v;
        if (c.hasAudio) x.Audio = {a1, a2};  // only the first audio stream is kept
        EXPECT_EQ(join(proxyArgs(x, "/p/x.part.mp4"), " "), c.want);
    }
}

struct Shape {
    int height = 0;  // 0: no video
    std::string videoCodec;
    int audioStreams = 0;
};

// Asks ffprobe directly and not through Probe, so a mistake in the project's own JSON reading
// can't hide one in the proxy.
Shape probeShape(const std::string& path) {
    auto out = command(Context::background(), "ffprobe",
                       {"-v", "error", "-show_entries", "stream=codec_type,codec_name,height,channels", "-of", "json", path})
                   .output();
    Shape s;
    EXPECT_TRUE(out) << path << ": " << out.error().message();
    // An EXPECT only records the failure, and an ASSERT can't be used in a function that returns a
    // value, so the early return keeps the parser away from a missing result.
    if (!out) return s;
    auto doc = nlohmann::json::parse(*out);
    for (auto& st : doc["streams"]) {
        if (st["codec_type"] == "video") {
            s.height = st["height"];
            s.videoCodec = st["codec_name"];
        } else if (st["codec_type"] == "audio") {
            // Checked for each audio stream found, so every caller of this helper also requires
            // stereo AAC.
            EXPECT_EQ(st["codec_name"], "aac");
            EXPECT_EQ(st["channels"], 2);
            s.audioStreams++;
        }
    }
    return s;
}

class ProxyJob : public ::testing::Test {
protected:
    std::shared_ptr<Tools> tools = std::make_shared<Tools>();
    TempDir dir;
    void SetUp() override {
        tools->FFmpeg = "ffmpeg";
        tools->FFprobe = "ffprobe";
    }
    // Uses the real Probe, so the job works with the stream indexes and the duration of the actual
    // file.
    Media probe(const std::string& path) {
        auto m = Probe(*tools, Context::background(), path);
        EXPECT_TRUE(m) << m.error().message();
        return *m;
    }
};

TEST_F(ProxyJob, HeightsAndStreams) {
    auto& fx = testing_support::fixtures();
    struct Case {
        std::string source;
        int height;
        int audio;
    };
    // Taller sources are cut to 540 and smaller ones keep their height, as nothing is scaled up.
    // An odd height loses one line, a height of 0 means no video stream at all, and two audio
    // tracks come out as one.
    const std::vector<Case> cases = {
        {fx.mpeg2HD, 540, 1}, {fx.mpeg2Small, 360, 1}, {fx.tall, 540, 0},
        {fx.oddHeight, 358, 0}, {fx.audioOnly, 0, 1}, {fx.twoAudio, 120, 1},
    };
    for (auto& c : cases) {
        Media m = probe(c.source);
        std::string out = dir.file(fs::path(c.source).stem().string() + ".mp4");
        // Starts below zero so that a first progress report of 0 doesn't count as a step back.
        double last = -1;
        bool monotonic = true;
        auto st = runProxyJob(*tools, m, out, Context::background(), [&](const std::string&, double f) {
            monotonic = monotonic && f >= last;
            last = f;
        });
        ASSERT_TRUE(st) << c.source << ": " << st.error().message();
        EXPECT_TRUE(monotonic);
        // Progress is a fraction of the whole, and the tolerance leaves room for a last report a
        // little before the end.
        EXPECT_NEAR(last, 1.0, 0.1) << c.source;
        // The job writes to the part file first, and nothing may be left under that name once the
        // copy is done.
        EXPECT_FALSE(fs::exists(proxyPartPath(out)));
        Shape s = probeShape(out);
        EXPECT_EQ(s.height, c.height) << c.source;
        if (c.height) {
            EXPECT_EQ(s.videoCodec, "h264") << c.source;
        }
        EXPECT_EQ(s.audioStreams, c.audio) << c.source;
    }
}

TEST_F(ProxyJob, FailureAndCancellationLeaveNoFile) {
    auto& fx = testing_support::fixtures();
    Media m = probe(fx.mpeg2HD);
    std::string out = dir.file("nested/folders/p.mp4");

    auto ctx = Context::withCancel(Context::background());
    // Cancels from inside the progress callback, so the job is stopped while it runs and not
    // before it starts.
    auto st = runProxyJob(*tools, m, out, ctx, [&](const std::string&, double) { ctx.cancel(); });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().canceled());
    EXPECT_TRUE(fs::is_directory(dir.file("nested/folders")));
    // The folders made on the way may stay, but neither a part file nor a finished copy may be in
    // them.
    EXPECT_TRUE(fs::is_empty(dir.file("nested/folders")));

    Media gone = m;
    // The path is changed after probing, so the job starts with a valid description and the
    // failure comes from ffmpeg itself, whose own words must reach the message.
    gone.Path = dir.file("vanished.mpg");
    auto failed = runProxyJob(*tools, gone, out, Context::background(), nullptr);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("No such file or directory"), std::string::npos) << failed.error().message();
    EXPECT_TRUE(fs::is_empty(dir.file("nested/folders")));

    // A plain file at that place means the folder can't be created, whatever rights the user
    // running the test has.
    testing_support::writeFile(dir.file("blocker"), "a file where the folder should be");
    auto noFolder = runProxyJob(*tools, m, dir.file("blocker/p.mp4"), Context::background(), nullptr);
    ASSERT_FALSE(noFolder);
    EXPECT_TRUE(startsWith(noFolder.error().message(), "could not create ")) << noFolder.error().message();
}

// An encode that "succeeds" but leaves a damaged or short file (two writers on one part file,
// a writer killed half-way) must not become the cached copy.
TEST_F(ProxyJob, ADamagedCopyIsNeverKept) {
    auto& fx = testing_support::fixtures();
    Media m = probe(fx.mpeg2Small);
    // The first damage overwrites bytes 4096 to 28671 and, through notrunc, keeps what follows, so
    // the file isn't simply cut off there. The other two leave a file that is too short or no
    // video at all.
    struct Case {
        const char* name;
        const char* damage;  // shell run on "$last", the part file, after a real encode
    } cases[] = {
        {"overwritten middle", "dd if=/dev/urandom of=\"$last\" bs=1k seek=4 count=24 conv=notrunc 2>/dev/null"},
        {"cut short", "truncate -s 20000 \"$last\""},
        {"not a video", "printf 'junk' > \"$last\""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tdir;
        // The empty for loop leaves the last argument, the output file, in "last". Only calls that
        // mention libx264 are damaged, and they still exit with 0, so the exit code gives no hint.
        // Other calls go to the real ffmpeg unchanged. The script doesn't call itself, because its
        // own folder isn't on the PATH.
        testing_support::writeScript(tdir.file("ffmpeg"),
                                     std::string("#!/bin/sh\ncase \"$*\" in *libx264*) for last; do :; done\n"
                                                 "  ffmpeg \"$@\" || exit 1\n  ") +
                                         c.damage + "\n  exit 0;;\nesac\nexec ffmpeg \"$@\"\n");
        Tools fake;
        fake.FFmpeg = tdir.file("ffmpeg");
        fake.FFprobe = "ffprobe";
        std::string out = dir.file(std::string(c.name) + ".mp4");
        auto st = runProxyJob(fake, m, out, Context::background(), nullptr);
        ASSERT_FALSE(st);
        EXPECT_TRUE(startsWith(st.error().message(), "the preview copy came out damaged")) << st.error().message();
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(proxyPartPath(out)));
    }
}

TEST(ProxyPartPath, CarriesTheRunsTagSoRunsNeverShareOne) {
    // The name still ends in .mp4 because the arguments name no output format, and ffmpeg then
    // picks it from the ending.
    EXPECT_EQ(proxyPartPath("/c/proxies/ab12.mp4"), "/c/proxies/ab12." + leftovers::runTag() + ".part.mp4");
    // The cleanup of leftovers must recognise this name, so the two patterns have to change
    // together.
    EXPECT_TRUE(leftovers::isLeftoverOf("ab12." + leftovers::runTag() + ".part.mp4", leftovers::runTag()));
}

// Rights bits of a folder, sticky bit included ("missing" when there is none).
std::string rightsOf(const std::string& path) {
    struct stat st {};
    // Looks at the entry itself: for a symbolic link it reports the link, not its target.
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    // The mask keeps the sticky, setuid and setgid bits along with the nine permission bits, so
    // 01777 is printed as "1777".
    return fmt::format("{:o}", st.st_mode & 07777);
}

// Folders shared with other users: the proxy job and the private-folder step must never
// change their rights, wherever a caller's path or the environment points.
TEST_F(ProxyJob, SharedFoldersKeepTheirRights) {
    Media m = probe(testing_support::fixtures().mpeg2Small);
    for (mode_t shared : {01777, 0777}) {
        TempDir base;
        const std::string s = base.file("shared");
        fs::create_directory(s);
        // Set separately because the rights given at creation are reduced by the umask.
        ASSERT_EQ(::chmod(s.c_str(), shared), 0);
        const std::string want = fmt::format("{:o}", shared);
        SCOPED_TRACE(want);

        // The proxy right inside the shared folder, and one level down (the shared folder
        // was then the grandparent, which was made private as if it were the cache folder).
        for (const std::string& out : {s + "/p.mp4", s + "/sub/p.mp4"}) {
            auto st = runProxyJob(*tools, m, out, Context::background(), nullptr);
            ASSERT_TRUE(st) << out << ": " << st.error().message();
            EXPECT_EQ(rightsOf(s), want) << out;
        }

        // Every location variable points at the shared folder: only our "trimora" folders turn private.
        EnvGuard env;
        // The guard lives for one round of the loop, so the variables are restored before the next
        // shared folder is made.
        for (const char* var : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "HOME", "TMPDIR"}) env.set(var, s);
        const std::string own = s + "/trimora/proxies/q.mp4";
        ASSERT_TRUE(runProxyJob(*tools, m, own, Context::background(), nullptr));
        EXPECT_EQ(rightsOf(s), want);
        EXPECT_EQ(rightsOf(s + "/trimora"), "700");
        EXPECT_EQ(rightsOf(s + "/trimora/proxies"), "700");
        // Being below "trimora" is not enough, and neither is the name alone: a folder deeper than
        // "proxies" is refused, and so is a "trimora" that isn't directly inside the configured
        // location. The empty path is refused as well.
        for (const std::string& notOurs : {s, s + "/", s + "/sub", s + "/sub/trimora", s + "/trimora/proxies/deeper", std::string()}) {
            EXPECT_FALSE(platform::makePrivateDir(notOurs)) << notOurs;
            EXPECT_FALSE(platform::isOwnFolder(notOurs)) << notOurs;
        }
        EXPECT_EQ(rightsOf(s), want);

        // With no cache folder the temporary one holds ours: still only "trimora" inside it.
        env.set("XDG_CACHE_HOME", std::nullopt);
        // TMPDIR still points at the shared folder, so it is now the one that decides where the
        // cache lies.
        env.set("HOME", std::nullopt);
        EXPECT_TRUE(platform::isOwnFolder(s + "/trimora/proxies"));
        EXPECT_FALSE(platform::makePrivateDir(s));
        EXPECT_EQ(rightsOf(s), want);
    }
}

// A link or another user's folder at our own name is refused, and what it points to keeps its rights.
TEST_F(ProxyJob, ALinkAtOurFolderNameIsRefused) {
    TempDir base, elsewhere;
    // Starts at 755 so that a change to 700 made through the link would show.
    ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
    EnvGuard env;
    env.set("XDG_CACHE_HOME", base.path());
    fs::create_directory_symlink(elsewhere.path(), base.file("trimora"));
    Media m = probe(testing_support::fixtures().mpeg2Small);
    auto st = runProxyJob(*tools, m, base.file("trimora/proxies/p.mp4"), Context::background(), nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(rightsOf(elsewhere.path()), "755");
    // This is where the copy would land if the link were followed.
    EXPECT_FALSE(fs::exists(elsewhere.file("proxies/p.mp4")));
}

}  // namespace
