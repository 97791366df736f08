#include "support/fixtures.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "ffmpeg/command.hpp"
#include "support/trimora_process.hpp"
#include "platform/platform.hpp"
#include "util/strings.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;

namespace testing_support {
namespace {

struct Recipe {
    std::string* target;
    std::string stem;
    std::string ext;
    std::vector<std::string> args;  // "{basic}" stands for the basic fixture's path
};

std::string digest(const std::vector<std::string>& args) {
    std::string all;
    for (auto& a : args) all += a + '\0';
    auto d = platform::sha1(all);
    return hexEncode(reinterpret_cast<const unsigned char*>(d.data()), 4);
}

std::string fixtureDir() {
    // Beside the binary under test, so every test process of one build tree shares it.
    fs::path dir = fs::path(trimoraBinary()).parent_path() / "test-fixtures";
    fs::create_directories(dir);
    return dir.string();
}

void make(const std::string& dir, Recipe& r, const std::string& basic) {
    std::vector<std::string> args;
    for (auto& a : r.args) args.push_back(a == "{basic}" ? basic : a);
    std::string name = r.stem + "-" + digest(args) + "." + r.ext;
    std::string path = dir + "/" + name;
    *r.target = path;
    if (fs::exists(path)) return;
    std::string tmp = dir + "/.tmp-" + std::to_string(getpid()) + "-" + name;
    args.push_back(tmp);
    runFFmpegFixture(args);
    fs::rename(tmp, path);
}

}  // namespace

void runFFmpegFixture(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    auto ctx = Context::withTimeout(Context::background(), std::chrono::minutes(2));
    auto out = command(ctx, "ffmpeg", full).output();
    if (!out) throw std::runtime_error("fixture ffmpeg failed: " + out.error().message() + "\nargs: " + join(full, " "));
}

FixtureLock::FixtureLock(const std::string& name)
    : fd_(::open((fixtureDir() + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

FixtureLock::~FixtureLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<int> processNice(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(f, all)) return std::nullopt;
    // The name in parentheses may hold spaces; nice is the 17th field after it.
    auto close = all.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    auto fields = split(trim(all.substr(close + 1)), " ");
    long long nice = 0;
    if (fields.size() < 17 || !parseInt64(fields[16], nice)) return std::nullopt;
    return static_cast<int>(nice);
}

int expectedBackgroundNice() {
    errno = 0;
    const int ours = ::getpriority(PRIO_PROCESS, 0);
    return std::min(19, ours + platform::kBackgroundNice);
}

void writeScript(const std::string& path, const std::string& body) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << body;
    }
    ::chmod(path.c_str(), 0755);
}

const Fixtures& fixtures() {
    static Fixtures fx;
    static std::once_flag once;
    std::call_once(once, [] {
        fx.dir = fixtureDir();
        const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
        auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        std::vector<Recipe> first = {
            {&fx.basic, "basic", "mp4",
             cat({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=3", "-f", "lavfi", "-i",
                  "sine=f=440:d=3:sample_rate=48000", "-map", "0:v", "-map", "1:a"},
                 cat(x264, {"-g", "30", "-keyint_min", "30", "-sc_threshold", "0", "-bf", "0", "-c:a", "aac", "-b:a",
                            "64k", "-shortest"}))},
            {&fx.anamorphic, "anamorphic", "mp4",
             cat({"-f", "lavfi", "-i", "testsrc2=s=720x576:r=25:d=1,setsar=16/15"}, x264)},
            {&fx.audioOnly, "audio", "m4a", {"-f", "lavfi", "-i", "sine=f=330:d=2", "-c:a", "aac", "-b:a", "64k"}},
            {&fx.audioCover, "cover", "mp3",
             {"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i", "color=red:s=64x64:d=1", "-map", "0", "-map", "1",
              "-frames:v", "1", "-c:v", "mjpeg", "-disposition:v", "attached_pic", "-c:a", "libmp3lame"}},
            {&fx.coverOnly, "coveronly", "mp4",
             {"-f", "lavfi", "-i", "color=red:s=64x64:d=1", "-frames:v", "1", "-c:v", "mjpeg", "-disposition:v",
              "attached_pic"}},
            {&fx.twoAudio, "twoaudio", "mkv",
             cat({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-f", "lavfi", "-i", "sine=f=440:d=1", "-f",
                  "lavfi", "-i", "sine=f=880:d=1", "-map", "0", "-map", "1", "-map", "2"},
                 cat(x264, {"-c:a", "aac", "-b:a", "48k"}))},
            {&fx.startOffset, "offset", "ts",
             cat({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=2"}, cat(x264, {"-g", "25", "-sc_threshold", "0"}))},
            {&fx.mpeg2HD, "mpeg2hd", "mpg",
             {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=1", "-f", "lavfi", "-i", "sine=d=1", "-c:v",
              "mpeg2video", "-b:v", "2M", "-c:a", "mp2"}},
            {&fx.mpeg2Small, "mpeg2small", "mpg",
             {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=1", "-f", "lavfi", "-i", "sine=d=1", "-c:v",
              "mpeg2video", "-b:v", "1M", "-c:a", "mp2"}},
            {&fx.oddHeight, "odd359", "mkv", {"-f", "lavfi", "-i", "testsrc2=s=96x359:r=25:d=1", "-c:v", "ffv1"}},
            {&fx.tall, "tall541", "mkv", {"-f", "lavfi", "-i", "testsrc2=s=96x541:r=25:d=1", "-c:v", "ffv1"}},
        };
        std::vector<std::future<void>> work;
        for (auto& r : first) work.push_back(std::async(std::launch::async, [&] { make(fx.dir, r, ""); }));
        for (auto& w : work) w.get();

        Recipe rotated{&fx.rotated, "rotated", "mp4", {"-i", "{basic}", "-c", "copy", "-metadata:s:v:0", "rotate=270"}};
        make(fx.dir, rotated, fx.basic);

        fx.notMedia = fx.dir + "/notes.txt";
        if (!fs::exists(fx.notMedia)) {
            std::ofstream f(fx.notMedia + ".tmp");
            f << "just some text, no media here\n";
            f.close();
            fs::rename(fx.notMedia + ".tmp", fx.notMedia);
        }
    });
    return fx;
}

nlohmann::json probeVia(const TrimoraProcess& p, const std::string& path, int* status) {
    auto r = p.post("/api/probe", nlohmann::json{{"path", path}}.dump());
    if (status) *status = r.status;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_discarded() ? nlohmann::json{{"error", "not JSON: " + r.body}} : j;
}

void copyFile(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace testing_support
