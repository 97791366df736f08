// Child processes on POSIX: each in a process group of its own, so one kill reaches
// everything the child started; pipes are close-on-exec so no other child inherits them
// (a leaked write end would keep our reads from ever ending).
//
// Children we own must not outlive us, even when we are killed outright (SIGKILL leaves no
// handler to run). On Linux each is started with a parent-death signal, set between clone and
// exec. The kernel sends it when the creating *thread* ends, so every owned child is started
// by one thread that lives as long as the program, never by a worker that may come and go.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sched.h>
#include <sys/prctl.h>
#endif
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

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
            std::atexit([] { get().killAll(); });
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
    void killAll() {
        std::lock_guard lk(mu);
        for (pid_t p : groups) ::kill(-p, SIGKILL);
    }
};

constexpr size_t kMaxBuffered = 4 << 20;  // standard output read ahead of its reader
constexpr int kStdoutPipeSize = 1 << 20;
// ffmpeg writes a pipe 32 KiB at a time: waking for each write costs a decode of the sound as
// much time again as the decode. After a read that found this much, the pipe rests for a
// moment, filling up (a decode fills 1 MiB in several milliseconds), and the next read takes it
// all; a trickle of progress lines is read the moment it comes.
constexpr size_t kBulkRead = 16 << 10;
constexpr auto kBulkRest = std::chrono::milliseconds(2);

struct Pipe {
    int fd = -1;
    bool ended = true;  // no more data will come: end of stream, a failed read, or closed by us
    std::string buf;    // read but not yet taken, from `off` on
    size_t off = 0;
    std::chrono::steady_clock::time_point restUntil;  // not polled before, after a bulk read
    std::function<void(std::string_view)> sink;

    size_t buffered() const { return buf.size() - off; }
    void end() {
        ended = true;
        if (sink) sink = nullptr;  // drops what the sink holds on the watcher's side
    }
};

// One child as the watcher sees it. Every field is guarded by the watcher's mutex.
struct ChildState {
    pid_t pid = 0;
    int pidfd = -1;         // -1: a kernel without pidfd_open; then reaped by polling
    bool inGroupList = false;
    Pipe out, err;
    bool exited = false;
    int code = -1;
    bool released = false;  // the owner is gone; forgotten once it has exited and its streams ended
    std::function<void(int)> onExit;  // run once, without the lock, after the child is reaped
    std::optional<std::chrono::steady_clock::time_point> graceFrom;  // exit or first kill
    std::chrono::milliseconds grace{3000};

    bool streamsEnded() const { return out.ended && err.ended; }
};

// The one thread that reaps every child, reads every output pipe and ends streams that
// outlive their child: a poll loop over pidfds, non-blocking pipe ends and a wake-up event.
class Watcher {
public:
    static Watcher& instance() {
        static Watcher w;
        return w;
    }

    Status ensureRunning() {
        std::lock_guard lk(mu_);
        if (thread_.joinable()) return {};
        if (wakeFd_ < 0) {
            wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wakeFd_ < 0) return fail(Error("could not watch children: " + sysText(errno)));
        }
        try {
            thread_ = std::jthread([this](std::stop_token st) { loop(st); });
        } catch (const std::system_error& e) {
            return fail(Error(std::string("could not watch children: ") + e.what()));
        }
        return {};
    }

    void add(std::shared_ptr<ChildState> c) {
        {
            std::lock_guard lk(mu_);
            children_.push_back(std::move(c));
        }
        wake();
    }

    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
    }

    std::mutex mu_;
    std::condition_variable cv_;  // exits, data and stream ends

    ~Watcher() {
        if (thread_.joinable()) {
            thread_.request_stop();
            wake();
            thread_.join();
        }
        for (auto& c : children_)
            for (Pipe* p : {&c->out, &c->err})
                if (p->fd >= 0) ::close(p->fd);
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

private:
    Watcher() = default;

    using Clock = std::chrono::steady_clock;

    static void reapLocked(ChildState& c) {
        int status = 0;
        pid_t r;
        do r = ::waitpid(c.pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == 0) return;
        // A child ended by a signal reports minus the signal's number; ECHILD loses the status.
        c.code = r == c.pid ? (WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1) : -1;
        c.exited = true;
        auto now = Clock::now();
        if (!c.graceFrom || now < *c.graceFrom) c.graceFrom = now;
        if (c.pidfd >= 0) ::close(c.pidfd);
        c.pidfd = -1;
    }

    static void drainLocked(Pipe& p) {
        char chunk[65536];
        for (int i = 0; i < 16 && !p.ended; i++) {
            // Without a sink the bytes go straight to the end of the buffer: no second copy.
            ssize_t got = 0;
            if (p.sink) {
                got = ::read(p.fd, chunk, sizeof chunk);
            } else {
                const size_t had = p.buf.size();
                p.buf.resize_and_overwrite(had + sizeof chunk, [&](char* d, size_t) {
                    got = ::read(p.fd, d + had, sizeof chunk);
                    return had + static_cast<size_t>(std::max<ssize_t>(got, 0));
                });
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (got <= 0) {
                p.end();
                return;
            }
            // Sinks run here, under the lock: they only copy, and never call back into the child.
            if (p.sink) p.sink(std::string_view(chunk, static_cast<size_t>(got)));
            if (!p.sink && p.buffered() >= kMaxBuffered) return;
        }
    }

    void loop(std::stop_token st) {
        std::vector<pollfd> fds;
        std::vector<std::pair<ChildState*, int>> owners;  // per pollfd after the first: child, 0 pid 1 out 2 err
        std::unique_lock lk(mu_);
        while (!st.stop_requested()) {
            fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
            owners.clear();
            int timeout = -1;
            auto now = Clock::now();
            auto soonest = [&](Clock::duration d) {
                int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
                if (ms < 0) ms = 0;
                if (timeout < 0 || ms < timeout) timeout = ms;
            };
            bool changed = false;
            for (auto& c : children_) {
                for (Pipe* p : {&c->out, &c->err}) {
                    if (p->ended && p->fd >= 0) {
                        ::close(p->fd);
                        p->fd = -1;
                        changed = true;
                    }
                }
                if (!c->exited && c->pidfd < 0) {
                    reapLocked(*c);
                    if (!c->exited) soonest(std::chrono::milliseconds(50));
                }
                if (c->graceFrom && !c->streamsEnded()) {
                    auto until = *c->graceFrom + c->grace;
                    if (now >= until) {
                        // Whatever still holds the streams is part of the child's group.
                        c->out.end();
                        c->err.end();
                        ::kill(-c->pid, SIGKILL);
                        changed = true;
                        continue;
                    }
                    soonest(until - now);
                }
                if (!c->exited && c->pidfd >= 0) {
                    fds.push_back({c->pidfd, POLLIN, 0});
                    owners.emplace_back(c.get(), 0);
                }
                if (!c->out.ended && c->out.buffered() < kMaxBuffered) {
                    if (now < c->out.restUntil) {
                        soonest(c->out.restUntil - now);
                    } else {
                        fds.push_back({c->out.fd, POLLIN, 0});
                        owners.emplace_back(c.get(), 1);
                    }
                }
                if (!c->err.ended) {
                    fds.push_back({c->err.fd, POLLIN, 0});
                    owners.emplace_back(c.get(), 2);
                }
            }
            std::vector<std::pair<std::function<void(int)>, int>> exits;
            std::erase_if(children_, [&](const std::shared_ptr<ChildState>& c) {
                bool gone = c->exited && c->streamsEnded() && c->out.fd < 0 && c->err.fd < 0;
                if (gone && c->inGroupList) GroupRegistry::get().remove(c->pid);
                if (gone && c->onExit) exits.emplace_back(std::exchange(c->onExit, nullptr), c->code);
                return gone && c->released;
            });
            if (!exits.empty()) {
                // They may start children of their own, which needs the lock.
                lk.unlock();
                for (auto& [fn, code] : exits) fn(code);
                exits.clear();
                lk.lock();
                continue;
            }
            if (changed) {
                cv_.notify_all();
                continue;  // descriptors just closed are not polled
            }

            lk.unlock();
            int n = ::poll(fds.data(), fds.size(), timeout);
            lk.lock();
            if (n <= 0) continue;
            if (fds[0].revents) {
                uint64_t v;
                while (::read(wakeFd_, &v, sizeof v) > 0) {
                }
            }
            for (size_t i = 1; i < fds.size(); i++) {
                if (!fds[i].revents) continue;
                auto [c, which] = owners[i - 1];
                if (which == 0) reapLocked(*c);
                else if (Pipe& p = which == 1 ? c->out : c->err; !p.ended) {
                    const size_t had = p.buffered();
                    drainLocked(p);
                    if (which == 1 && !p.ended && p.buffered() - had >= kBulkRead) p.restUntil = Clock::now() + kBulkRest;
                }
            }
            cv_.notify_all();
        }
    }

    std::vector<std::shared_ptr<ChildState>> children_;
    int wakeFd_ = -1;
    std::jthread thread_;
};

class PosixChild final : public Child {
public:
    explicit PosixChild(std::shared_ptr<ChildState> st) : st_(std::move(st)), w_(Watcher::instance()) {}

    ~PosixChild() override {
        kill();
        wait();
        {
            std::lock_guard lk(w_.mu_);
            st_->out.end();
            st_->err.end();
            st_->released = true;
        }
        w_.wake();
    }

    int pid() const override { return st_->pid; }
    Result<size_t> readStdout(char* buf, size_t n) override { return read(st_->out, buf, n); }
    Result<size_t> readStderr(char* buf, size_t n) override { return read(st_->err, buf, n); }
    void closeStdout() override { close(st_->out); }
    void closeStderr() override { close(st_->err); }

    // The whole group: whatever the child started dies with it. The group id cannot be
    // taken by another process while any member lives, and a group whose leader was reaped
    // with its streams ended is left alone.
    void kill() override {
        {
            std::lock_guard lk(w_.mu_);
            if (st_->exited && st_->streamsEnded()) return;
            ::kill(-st_->pid, SIGKILL);
            auto now = std::chrono::steady_clock::now();
            if (!st_->graceFrom || now < *st_->graceFrom) st_->graceFrom = now;
        }
        w_.wake();
    }

    std::optional<int> waitFor(std::chrono::milliseconds d) override {
        std::unique_lock lk(w_.mu_);
        if (!w_.cv_.wait_for(lk, d, [&] { return st_->exited; })) return std::nullopt;
        return st_->code;
    }

    int wait() override {
        std::unique_lock lk(w_.mu_);
        w_.cv_.wait(lk, [&] { return st_->exited; });
        return st_->code;
    }

    void waitStderrEnd() override {
        std::unique_lock lk(w_.mu_);
        w_.cv_.wait(lk, [&] { return st_->err.ended; });
    }

private:
    Result<size_t> read(Pipe& p, char* buf, size_t n) {
        std::unique_lock lk(w_.mu_);
        w_.cv_.wait(lk, [&] { return p.buffered() > 0 || p.ended; });
        size_t was = p.buffered();
        if (was == 0) return size_t{0};
        size_t take = std::min(n, was);
        std::memcpy(buf, p.buf.data() + p.off, take);
        p.off += take;
        if (p.off == p.buf.size()) {
            p.buf.clear();
            p.off = 0;
        }
        lk.unlock();
        if (was >= kMaxBuffered && was - take < kMaxBuffered) w_.wake();
        return take;
    }

    void close(Pipe& p) {
        {
            std::lock_guard lk(w_.mu_);
            p.end();
            p.buf.clear();
            p.off = 0;
        }
        w_.cv_.notify_all();
        w_.wake();
    }

    std::shared_ptr<ChildState> st_;
    Watcher& w_;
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

// A command line and environment as exec wants them; the pointers live as long as this.
struct ExecVectors {
    std::vector<std::string> envStore;
    std::vector<char*> argv, envp;
    ExecVectors(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env)
        : envStore(mergedEnv(env)) {
        argv.push_back(const_cast<char*>(program.c_str()));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

Result<pid_t> spawnWith(SpawnAttr& sa, const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors some library opened without close-on-exec (a served file, say) stay ours.
    posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3);
#endif
    ExecVectors ev(program, args, env);
    pid_t pid = 0;
    // A bare name is searched on PATH, a name with a slash is used as it is.
    bool search = program.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, program.c_str(), &sa.fa, &sa.attr, ev.argv.data(), ev.envp.data())
                    : posix_spawn(&pid, program.c_str(), &sa.fa, &sa.attr, ev.argv.data(), ev.envp.data());
    if (rc != 0) return fail(Error(program + ": " + sysText(rc)));
    return pid;
}

// ThreadSanitizer follows clone into the child, which shares our memory, and reports the
// bookkeeping it confuses there as races: its builds start children with posix_spawn, without
// the parent-death signal.
#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
#define TRIMORA_OWNED_SPAWN 1
#endif

#ifdef TRIMORA_OWNED_SPAWN
// Everything the child needs between clone and exec, prepared beforehand: until it execs the
// child shares our memory, so it makes system calls only (no allocation, no locks).
struct OwnedLaunch {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int fds[3] = {-1, -1, -1};  // become 0, 1 and 2
    pid_t parent = 0;
    int niceBy = 0;  // added to the child's nice value before exec
    int err = 0;     // errno of a failed start, written by the child
};

// Raw system calls only, and no sanitizer instrumentation: the child runs on a stack of its
// own in our memory, where a sanitizer's bookkeeping (or a libc wrapper's) would be shared with
// the thread that started it.
__attribute__((no_sanitize("address", "thread", "undefined"))) int ownedChildMain(void* arg) {
    auto* l = static_cast<OwnedLaunch*>(arg);
    // Whatever we handle or ignore must not leak into ffmpeg. All zero is SIG_DFL, no flags and
    // an empty mask in the kernel's layout on every architecture.
    unsigned long dfl[8] = {};
    for (long s = 1; s < NSIG; s++) ::syscall(SYS_rt_sigaction, s, dfl, nullptr, sizeof(sigset_t) > 8 ? 8 : sizeof(sigset_t));
    auto failWith = [l](long rc) {
        if (rc < 0) {
            l->err = errno;
            ::syscall(SYS_exit, 127);
        }
    };
    failWith(::syscall(SYS_setpgid, 0, 0));
    failWith(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0));
    // Had we died before the signal was armed, it would never come.
    if (::syscall(SYS_getppid) != l->parent) ::syscall(SYS_exit, 127);
    for (int i = 0; i < 3; i++) failWith(::syscall(SYS_dup3, l->fds[i], i, 0));
    if (l->niceBy > 0) {
        // Set before exec, so every thread ffmpeg starts inherits it. The system call answers
        // 20 - nice; a child left at its parent's priority is slower to yield, not wrong.
        long now = ::syscall(SYS_getpriority, PRIO_PROCESS, 0);
        if (now >= 0) {
            long nice = 20 - now + l->niceBy;
            ::syscall(SYS_setpriority, PRIO_PROCESS, 0, nice > 19 ? 19L : nice);
        }
    }
#ifdef SYS_close_range
    // Descriptors some library opened without close-on-exec (a served file, say) stay ours.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
#endif
    unsigned long none[2] = {};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, none, nullptr, 8);
    ::syscall(SYS_execve, l->path, l->argv, l->envp);
    l->err = errno;
    ::syscall(SYS_exit, 127);
    return 127;
}

// The one long-lived thread that starts owned children (see the top of this file). Callers
// hand it a prepared launch and wait; a start costs a hand-over between two threads.
class OwnedSpawner {
public:
    static OwnedSpawner& instance() {
        static auto* s = new OwnedSpawner();  // never destroyed: a child started late at exit still needs it
        return *s;
    }

    Result<pid_t> start(OwnedLaunch& launch) {
        Request req{&launch};
        std::unique_lock lk(mu_);
        if (!started_) {
            try {
                std::thread([this] { loop(); }).detach();
            } catch (const std::system_error& e) {
                return fail(Error(std::string("could not start children: ") + e.what()));
            }
            started_ = true;
        }
        queue_.push_back(&req);
        cv_.notify_all();
        cv_.wait(lk, [&] { return req.done; });
        if (req.pid < 0) return fail(Error(sysText(req.err)));
        return req.pid;
    }

private:
    struct Request {
        OwnedLaunch* launch;
        bool done = false;
        pid_t pid = -1;
        int err = 0;
    };

    void loop() {
        // No handler of ours may run on the child's side of clone, where memory is shared:
        // this thread keeps every signal blocked, and the child clears the mask before exec.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        constexpr size_t stackSize = 256 << 10;
        void* stack = ::mmap(nullptr, stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return !queue_.empty(); });
            Request* r = queue_.front();
            queue_.pop_front();
            lk.unlock();
            if (stack == MAP_FAILED) {
                r->err = ENOMEM;
            } else {
                r->launch->err = 0;
                // CLONE_VFORK: we go on once the child has exec'd or died, so the stack is free again.
                pid_t pid = ::clone(ownedChildMain, static_cast<char*>(stack) + stackSize,
                                    CLONE_VM | CLONE_VFORK | SIGCHLD, r->launch);
                if (pid < 0) {
                    r->err = errno;
                } else if (r->launch->err != 0) {
                    r->err = r->launch->err;
                    int status;
                    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                    }
                } else {
                    r->pid = pid;
                }
            }
            lk.lock();
            r->done = true;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Request*> queue_;
    bool started_ = false;
};

// The null device on a descriptor above 2, close-on-exec.
int openNullFd(int flags) { return highFd(::open("/dev/null", flags | O_CLOEXEC)); }

Result<pid_t> spawnOwned(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env, int outFd, int errFd,
                         int niceBy) {
    // A bare name is searched on PATH, a name with a slash is used as it is.
    std::string path = program.find('/') == std::string::npos ? lookPath(program) : program;
    if (path.empty()) return fail(Error(program + ": " + sysText(ENOENT)));
    ExecVectors ev(program, args, env);
    OwnedLaunch launch;
    launch.path = path.c_str();
    launch.argv = ev.argv.data();
    launch.envp = ev.envp.data();
    launch.parent = ::getpid();
    launch.niceBy = niceBy;
    int in = openNullFd(O_RDONLY);
    int nullOut = outFd < 0 || errFd < 0 ? openNullFd(O_WRONLY) : -1;
    launch.fds[0] = in;
    launch.fds[1] = outFd >= 0 ? outFd : nullOut;
    launch.fds[2] = errFd >= 0 ? errFd : nullOut;
    Result<pid_t> pid = in < 0 || launch.fds[1] < 0 || launch.fds[2] < 0
                            ? fail(Error("/dev/null: " + sysText(errno)))
                            : OwnedSpawner::instance().start(launch);
    for (int fd : {in, nullOut})
        if (fd >= 0) ::close(fd);
    if (!pid) return fail(Error(program + ": " + pid.error().message()));
    return pid;
}
#endif

std::shared_ptr<ChildState> watched(pid_t pid, std::chrono::milliseconds grace) {
    auto c = std::make_shared<ChildState>();
    c->pid = pid;
    c->grace = grace;
#ifdef SYS_pidfd_open
    // A pidfd is close-on-exec from the start.
    c->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    return c;
}

}  // namespace

Result<std::unique_ptr<Child>> spawnChild(const SpawnOptions& opts) {
    if (opts.program.empty()) return fail(Error("no program given"));
    auto& watcher = Watcher::instance();
    if (auto st = watcher.ensureRunning(); !st) return fail(st.error());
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
#ifdef F_SETPIPE_SZ
    // Decoded samples stream through standard output: with the default 64 KiB the child
    // stops on a full pipe every few hundred microseconds until the watcher has run. Pages
    // are only taken while data waits, and a refusal (over the user's limit) keeps the default.
    if (opts.pipeStdout) ::fcntl(outP[1], F_SETPIPE_SZ, kStdoutPipeSize);
#endif
#ifdef TRIMORA_OWNED_SPAWN
    auto pid = spawnOwned(opts.program, opts.args, opts.env, outP[1], errP[1], opts.lowPriority ? kBackgroundNice : 0);
#else
    SpawnAttr sa;
    posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
    if (opts.pipeStdout) posix_spawn_file_actions_adddup2(&sa.fa, outP[1], 1);
    else posix_spawn_file_actions_addopen(&sa.fa, 1, "/dev/null", O_WRONLY, 0);
    if (opts.pipeStderr) posix_spawn_file_actions_adddup2(&sa.fa, errP[1], 2);
    else posix_spawn_file_actions_addopen(&sa.fa, 2, "/dev/null", O_WRONLY, 0);
    auto pid = spawnWith(sa, opts.program, opts.args, opts.env);
    // posix_spawn has no hook before exec: lowered as soon as it has started. On Linux this
    // reaches only the first thread; ffmpeg starts its others later, and they inherit it.
    if (pid && opts.lowPriority) {
        errno = 0;
        int now = ::getpriority(PRIO_PROCESS, 0);
        if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(*pid), std::min(19, now + kBackgroundNice));
    }
#endif
    if (!pid) {
        closeAll();
        return fail(pid.error());
    }
    // Our copies of the write ends must go, or end of stream would never come.
    if (outP[1] >= 0) ::close(outP[1]);
    if (errP[1] >= 0) ::close(errP[1]);

    auto c = watched(*pid, opts.streamGrace);
    GroupRegistry::get().add(*pid);
    c->inGroupList = true;
    for (auto [p, fd] : {std::pair{&c->out, outP[0]}, std::pair{&c->err, errP[0]}}) {
        if (fd < 0) continue;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        p->fd = fd;
        p->ended = false;
    }
    if (opts.pipeStderr && opts.onStderr) c->err.sink = opts.onStderr;
    watcher.add(c);
    return std::unique_ptr<Child>(std::make_unique<PosixChild>(std::move(c)));
}

Status startDetached(const std::string& program, const std::vector<std::string>& args,
                     std::function<void(int code)> onExit) {
    auto& watcher = Watcher::instance();
    if (auto st = watcher.ensureRunning(); !st) return fail(st.error());
    SpawnAttr sa;
    posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&sa.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&sa.fa, 2, "/dev/null", O_WRONLY, 0);
    auto pid = spawnWith(sa, program, args, {});
    if (!pid) return fail(pid.error());
    // Only reaped: a browser or file manager we started is not ours to kill.
    auto c = watched(*pid, std::chrono::milliseconds(0));
    c->released = true;
    c->onExit = std::move(onExit);
    watcher.add(std::move(c));
    return {};
}

void killAllChildren() { GroupRegistry::get().killAll(); }

}  // namespace platform
