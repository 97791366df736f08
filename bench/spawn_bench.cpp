// Cost of starting a child: the program's own start (handed to its long-lived starter thread,
// parent-death signal armed) against a bare posix_spawn from the calling thread, for a program
// that does nothing (/bin/true: the start itself) and for `ffprobe -version` (what a probe pays).
// Prints figures only.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.hpp"

extern char** environ;
using Clock = std::chrono::steady_clock;

static double medianMicros(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

static double viaProgram(const std::string& prog, const std::vector<std::string>& args) {
    auto t0 = Clock::now();
    auto c = platform::spawnChild({.program = prog, .args = args, .pipeStdout = false, .pipeStderr = false});
    if (!c) return -1;
    (*c)->wait();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

static double viaPosixSpawn(const std::string& prog, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 1, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 1, 0);
    auto t0 = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0) return -1;
    int st;
    waitpid(pid, &st, 0);
    posix_spawn_file_actions_destroy(&fa);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

int main() {
    struct Case {
        const char* label;
        std::string prog;
        std::vector<std::string> args;
        int runs;
    } cases[] = {{"/bin/true", "/bin/true", {}, 400}, {"ffprobe -version", "ffprobe", {"-version"}, 60}};
    for (auto& c : cases) {
        std::vector<double> ours, bare;
        for (int i = 0; i < c.runs; i++) {  // interleaved, so load changes hit both alike
            ours.push_back(viaProgram(c.prog, c.args));
            bare.push_back(viaPosixSpawn(c.prog, c.args));
        }
        double o = medianMicros(ours), b = medianMicros(bare);
        std::printf("%-18s start to exit, median of %d: program %.0f us, bare posix_spawn %.0f us, added %.0f us\n",
                    c.label, c.runs, o, b, o - b);
    }
}
