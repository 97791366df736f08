/*
 * Answers questions about the POSIX host: names, standard directories, program lookup, random
 * bytes, hashing and free memory. Most functions stand alone and report failure through their
 * return value. The quit-signal watch is the stateful part: the handler writes a byte to a
 * process-wide pipe, and a thread reading that pipe runs the callback outside signal context.
 */
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <openssl/evp.h>

#include "platform/platform.hpp"
#include "platform/posix/env.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace platform {

std::string exeSuffix() { return ""; }

std::string osName() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "linux";
#endif
}

std::string pathSeparator() { return "/"; }

bool namesFoldCase() {
#if defined(__APPLE__)
    return true;  // the default volume format ignores case
#else
    return false;
#endif
}

Result<std::string> executablePath() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the returned count sets the string's length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return failf("readlink /proc/self/exe: {}", std::strerror(errno));
    return std::string(buf, static_cast<size_t>(n));
}

using posix::env;

std::string homeDir() { return env("HOME"); }

// XDG rules: the variable when it holds an absolute path, else $HOME + fallback.
static std::string xdgDir(const char* var, const char* fallback) {
    std::string v = env(var);
    if (!v.empty() && v.front() == '/') return v;
    std::string home = homeDir();
    // Without a home directory the result is empty, not a path such as "/.config" at the root.
    if (home.empty()) return "";
    return home + "/" + fallback;
}

std::string userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
std::string userCacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }

std::string tempDir() {
    std::string t = env("TMPDIR");
    return t.empty() ? "/tmp" : t;
}

std::vector<std::string> listRoots() { return {"/"}; }

// A name containing a slash is tested as given and never searched for in PATH. An empty result
// means nothing executable was found.
std::string lookPath(const std::string& name) {
    auto isExec = [](const std::string& p) {
        std::error_code ec;
        return fs::is_regular_file(fsPath(p), ec) && access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return isExec(name) ? name : "";
    for (auto& dir : split(env("PATH"), ":")) {
        // An empty PATH entry stands for the current directory by POSIX convention.
        std::string d = dir.empty() ? "." : dir;
        std::string p = d + "/" + name;
        if (isExec(p)) {
            std::error_code ec;
            auto abs = fs::absolute(fsPath(p), ec);
            return ec ? p : pathText(abs);
        }
    }
    return "";
}

// getrandom may deliver fewer bytes than asked, so the loop advances until the buffer is full.
// After false the buffer may be partly filled.
bool randomBytes(void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t r = getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Returns the 20 raw digest bytes, not hex text.
std::string sha1(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<const char*>(md), len);
}

namespace {
int signalPipe[2] = {-1, -1};

// 1: a quit signal; 0: the watch is being stopped.
void onSignal(int) {
    // The handler can interrupt code that is about to read errno, so write must not leave its own
    // value there.
    int saved = errno;
    char b = 1;
    [[maybe_unused]] auto r = ::write(signalPipe[1], &b, 1);
    errno = saved;
}
}  // namespace

std::jthread watchQuitSignals(std::function<void()> callback) {
    // A peer or a console gone away must show up as a failed write, not end the program.
    signal(SIGPIPE, SIG_IGN);
    // The pipe is created once per process; a later call gets an empty thread and its callback is
    // dropped.
    if (signalPipe[0] >= 0 || pipe2(signalPipe, O_CLOEXEC) != 0) return {};
    // Only the write end is non-blocking: a full pipe must not hang the handler, while the reader
    // should sleep in read.
    fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    return std::jthread([cb = std::move(callback)](std::stop_token st) {
        // Destroying the jthread requests a stop and then joins. The 0 byte wakes the blocked
        // read; without it the join would wait for a signal.
        std::stop_callback wake(st, [] {
            char b = 0;
            [[maybe_unused]] auto r = ::write(signalPipe[1], &b, 1);
        });
        bool called = false;
        // Later signals keep landing in the pipe and are ignored.
        for (;;) {
            char b;
            ssize_t r = ::read(signalPipe[0], &b, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || b == 0) return;
            if (!called) {
                called = true;
                cb();
            }
        }
    });
}

}  // namespace platform

namespace platform {

// Checks only for device nodes, so true is a hint that hardware may be usable. A lookup error
// counts as absent.
bool videoHardwareMayExist() {
    std::error_code ec;
    for (const char* node : {"/dev/nvidiactl", "/dev/dri", "/dev/dxg"})
        if (std::filesystem::exists(node, ec)) return true;
    return false;
}

void releaseFreeMemory() {
#ifdef __GLIBC__
    // glibc keeps freed heap pages of every arena; a burst of large bodies would stay resident.
    malloc_trim(0);
#endif
}

}  // namespace platform
