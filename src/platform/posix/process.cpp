// Child processes on POSIX: posix_spawn into a process group of their own, so one kill
// reaches everything the child started; pipes are close-on-exec so no other child
// inherits them (a leaked write end would keep our reads from ever ending).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/platform.hpp"

extern char** environ;

namespace platform {
namespace {

std::string sysText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Moves a descriptor above 2 so that dup2 onto 0..2 in the child always clears close-on-exec.
int highFd(int fd) {
    if (fd > 2) return fd;
    int n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return n;
}

bool makePipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    fds[0] = highFd(fds[0]);
    fds[1] = highFd(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        if (fds[0] >= 0) ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
        return false;
    }
    return true;
}

// Process groups still alive, killed when the program exits normally so no child outlives it.
struct GroupRegistry {
    std::mutex mu;
    std::set<pid_t> groups;
    static GroupRegistry& get() {
        static auto* r = [] {
            auto* reg = new GroupRegistry();  // leaked on purpose: used from atexit
            std::atexit([] {
                auto& g = get();
                std::lock_guard lk(g.mu);
                for (pid_t p : g.groups) ::kill(-p, SIGKILL);
            });
            return reg;
        }();
        return *r;
    }
    void add(pid_t p) {
        std::lock_guard lk(mu);
        groups.insert(p);
    }
    void remove(pid_t p) {
        std::lock_guard lk(mu);
        groups.erase(p);
    }
};

// One readable end of a pipe whose blocked reads another thread can end at once.
class Stream {
public:
    Stream() = default;
    ~Stream() {
        if (fd_ >= 0) ::close(fd_);
        if (wake_[0] >= 0) ::close(wake_[0]);
        if (wake_[1] >= 0) ::close(wake_[1]);
    }
    bool open(int fd) {
        fd_ = fd;
        if (!makePipe(wake_)) return false;
        fcntl(wake_[1], F_SETFL, O_NONBLOCK);
        return true;
    }

    Result<size_t> read(char* buf, size_t n) {
        {
            std::lock_guard lk(mu_);
            if (fd_ < 0 || closing_) return size_t{0};
            readers_++;
        }
        Result<size_t> r = readLoop(buf, n);
        std::lock_guard lk(mu_);
        readers_--;
        if (closing_ && readers_ == 0 && fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        return r;
    }

    // The descriptor itself is closed only when no reader is inside poll/read, so its
    // number can never be reused under a reader's feet.
    void close() {
        std::lock_guard lk(mu_);
        if (closing_) return;
        closing_ = true;
        if (readers_ == 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        } else if (wake_[1] >= 0) {
            char c = 1;
            [[maybe_unused]] auto w = ::write(wake_[1], &c, 1);
        }
    }

private:
    Result<size_t> readLoop(char* buf, size_t n) {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            int rc = ::poll(p, 2, -1);
            if (rc < 0) {
                if (errno == EINTR) continue;
                return fail(Error("read: " + sysText(errno)));
            }
            if (p[1].revents) return size_t{0};
            ssize_t got = ::read(fd_, buf, n);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return fail(Error("read: " + sysText(errno)));
            }
            return static_cast<size_t>(got);
        }
    }

    std::mutex mu_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    int readers_ = 0;
    bool closing_ = false;
};

class PosixChild final : public Child {
public:
    explicit PosixChild(pid_t pid) : pid_(pid) {
        GroupRegistry::get().add(pid_);
        reaper_ = std::thread([this] { reap(); });
    }

    ~PosixChild() override {
        bool exited;
        {
            std::lock_guard lk(mu_);
            exited = exited_;
        }
        if (!exited) kill();
        reaper_.join();
        GroupRegistry::get().remove(pid_);
    }

    Stream out, err;

    int pid() const override { return pid_; }
    Result<size_t> readStdout(char* buf, size_t n) override { return out.read(buf, n); }
    Result<size_t> readStderr(char* buf, size_t n) override { return err.read(buf, n); }
    void closeStdout() override { out.close(); }
    void closeStderr() override { err.close(); }

    // The whole group: whatever the child started dies with it. The group id cannot be
    // taken by another process while any member lives, and this object ends soon after.
    void kill() override { ::kill(-pid_, SIGKILL); }

    std::optional<int> waitFor(std::chrono::milliseconds d) override {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, d, [&] { return exited_; })) return std::nullopt;
        return code_;
    }

    int wait() override {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return exited_; });
        return code_;
    }

private:
    void reap() {
        int status = 0;
        int code = -1;
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, 0);
            if (r == pid_) {
                // A child ended by a signal reports minus the signal's number.
                if (WIFEXITED(status)) code = WEXITSTATUS(status);
                else if (WIFSIGNALED(status)) code = -WTERMSIG(status);
                break;
            }
            if (r < 0 && errno == EINTR) continue;
            break;  // ECHILD: someone else reaped it; its status is lost
        }
        {
            std::lock_guard lk(mu_);
            exited_ = true;
            code_ = code;
        }
        cv_.notify_all();
    }

    pid_t pid_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool exited_ = false;
    int code_ = -1;
    std::thread reaper_;
};

std::vector<std::string> mergedEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::map<std::string, std::string> overrides(extra.begin(), extra.end());
    std::vector<std::string> out;
    for (char** e = environ; e && *e; e++) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string_view::npos && overrides.count(std::string(kv.substr(0, eq)))) continue;
        out.emplace_back(kv);
    }
    for (auto& [k, v] : extra) out.push_back(k + "=" + v);
    return out;
}

// Spawn attributes shared by both kinds of start: own process group, default signal
// handling and an empty signal mask (whatever we ignore or block must not leak into ffmpeg).
struct SpawnAttr {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t fa;
    SpawnAttr() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&fa);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttr() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
};

Result<pid_t> spawnWith(SpawnAttr& sa, const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors some library opened without close-on-exec (a served file, say) stay ours.
    posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3);
#endif
    std::vector<std::string> envStore = mergedEnv(env);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // A bare name is searched on PATH, a name with a slash is used as it is.
    bool search = program.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, program.c_str(), &sa.fa, &sa.attr, argv.data(), envp.data())
                    : posix_spawn(&pid, program.c_str(), &sa.fa, &sa.attr, argv.data(), envp.data());
    if (rc != 0) return fail(Error(program + ": " + sysText(rc)));
    return pid;
}

}  // namespace

Result<std::unique_ptr<Child>> spawnChild(const SpawnOptions& opts) {
    if (opts.program.empty()) return fail(Error("no program given"));
    SpawnAttr sa;
    int outP[2] = {-1, -1}, errP[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {outP[0], outP[1], errP[0], errP[1]})
            if (fd >= 0) ::close(fd);
    };
    if ((opts.pipeStdout && !makePipe(outP)) || (opts.pipeStderr && !makePipe(errP))) {
        int e = errno;
        closeAll();
        return fail(Error("pipe: " + sysText(e)));
    }
    posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
    if (opts.pipeStdout) posix_spawn_file_actions_adddup2(&sa.fa, outP[1], 1);
    else posix_spawn_file_actions_addopen(&sa.fa, 1, "/dev/null", O_WRONLY, 0);
    if (opts.pipeStderr) posix_spawn_file_actions_adddup2(&sa.fa, errP[1], 2);
    else posix_spawn_file_actions_addopen(&sa.fa, 2, "/dev/null", O_WRONLY, 0);

    auto pid = spawnWith(sa, opts.program, opts.args, opts.env);
    if (!pid) {
        closeAll();
        return fail(pid.error());
    }
    // Our copies of the write ends must go, or end of stream would never come.
    if (outP[1] >= 0) ::close(outP[1]);
    if (errP[1] >= 0) ::close(errP[1]);

    auto child = std::make_unique<PosixChild>(*pid);
    bool ok = true;
    if (opts.pipeStdout) ok = child->out.open(outP[0]) && ok;
    if (opts.pipeStderr) ok = child->err.open(errP[0]) && ok;
    if (!ok) {
        int e = errno;
        child->kill();
        return fail(Error("pipe: " + sysText(e)));
    }
    return std::unique_ptr<Child>(std::move(child));
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
    SpawnAttr sa;
    posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&sa.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&sa.fa, 2, "/dev/null", O_WRONLY, 0);
    auto pid = spawnWith(sa, program, args, {});
    if (!pid) return fail(pid.error());
    std::thread([p = *pid] {
        int status;
        while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace platform
