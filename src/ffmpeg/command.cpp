#include "ffmpeg/command.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ffmpeg/tail_buffer.hpp"
#include "platform/platform.hpp"
#include "util/strings.hpp"

using Clock = std::chrono::steady_clock;

// Shared with the context callback and the watcher, which may outlive a moved-from Command.
struct Command::State {
    std::unique_ptr<platform::Child> child;
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool waited = false;
    bool exited = false;
    bool ioDone = false;
    bool killedByContext = false;
    std::optional<Clock::time_point> ctxEndedAt;
    int exitCode = 0;
    Context::Registration ctxReg;
    std::thread watcher;
    std::thread errCopier;

    // After exit, give the streams the wait delay to end by themselves, then end them.
    void watch() {
        int code = child->wait();
        std::unique_lock lk(mu);
        exited = true;
        exitCode = code;
        auto from = Clock::now();
        if (ctxEndedAt && *ctxEndedAt < from) from = *ctxEndedAt;
        cv.notify_all();
        if (!cv.wait_until(lk, from + commandWaitDelay, [&] { return ioDone; })) {
            lk.unlock();
            child->closeStdout();
            child->closeStderr();
            child->kill();  // whatever still holds the streams is part of the child's group
        }
    }

    void onContextEnd() {
        {
            std::lock_guard lk(mu);
            if (!exited) killedByContext = true;
            if (!ctxEndedAt) ctxEndedAt = Clock::now();
        }
        child->kill();
    }
};

Command::Command(Context ctx, std::string program, std::vector<std::string> args)
    : ctx_(std::move(ctx)), program_(std::move(program)), args_(std::move(args)), st_(std::make_shared<State>()) {}

Command::Command(Command&& o) noexcept = default;

Command::~Command() {
    if (!st_ || !st_->started || st_->waited) return;
    st_->child->kill();
    (void)wait();
}

Command command(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    return Command(ctx, program, args);
}

Status Command::start() {
    if (st_->started) return fail(Error("command already started"));
    if (ctx_.done()) return fail(ctx_.err());
    platform::SpawnOptions o;
    o.program = program_;
    o.args = args_;
    o.env = env;
    o.pipeStdout = pipeStdout;
    o.pipeStderr = static_cast<bool>(stderrSink);
    auto child = platform::spawnChild(o);
    if (!child) return fail(child.error());
    st_->child = std::move(*child);
    st_->started = true;

    auto st = st_;
    if (stderrSink) {
        st->errCopier = std::thread([st, sink = stderrSink] {
            char buf[16384];
            for (;;) {
                auto n = st->child->readStderr(buf, sizeof buf);
                if (!n || *n == 0) break;
                sink(std::string_view(buf, *n));
            }
        });
    }
    st->watcher = std::thread([st] { st->watch(); });
    // Registered last: the callback may run at once, on this thread, if the context just ended.
    st->ctxReg = ctx_.onDone([st] { st->onContextEnd(); });
    return {};
}

Result<size_t> Command::readStdout(char* buf, size_t n) {
    if (!st_->started || !pipeStdout) return size_t{0};
    return st_->child->readStdout(buf, n);
}

int Command::pid() const { return st_->started ? st_->child->pid() : 0; }

Result<int> Command::wait() {
    auto& st = *st_;
    if (!st.started) return fail(Error("command not started"));
    if (st.waited) return fail(Error("command already waited for"));
    st.waited = true;
    // The caller is done with standard output once it waits; a child still writing to it
    // then fails instead of blocking on a pipe nobody reads.
    st.child->closeStdout();
    st.child->wait();
    if (st.errCopier.joinable()) st.errCopier.join();
    {
        std::lock_guard lk(st.mu);
        st.ioDone = true;
    }
    st.cv.notify_all();
    st.watcher.join();
    st.ctxReg.reset();
    std::lock_guard lk(st.mu);
    if (st.killedByContext) return fail(ctx_.err());
    return st.exitCode;
}

Result<RunOutput> Command::run() {
    auto tail = std::make_shared<tailBuffer>(16384);
    stderrSink = [tail](std::string_view d) { tail->Write(d); };
    pipeStdout = true;
    if (auto s = start(); !s) return fail(s.error());
    RunOutput r;
    char buf[65536];
    Error readErr;
    bool readFailed = false;
    for (;;) {
        auto n = readStdout(buf, sizeof buf);
        if (!n) {
            readFailed = true;
            readErr = n.error();
            st_->child->kill();
            break;
        }
        if (*n == 0) break;
        r.out.append(buf, *n);
    }
    auto code = wait();
    if (!code) return fail(code.error());
    if (readFailed) return fail(readErr);
    r.exitCode = *code;
    r.errTail = tail->String();
    return r;
}

Result<std::string> Command::output() {
    auto r = run();
    if (!r) return fail(r.error());
    if (r->exitCode != 0) {
        std::string msg = lastLines(trim(r->errTail), 12);
        return fail(Error(msg.empty() ? exitText(r->exitCode) : msg));
    }
    return std::move(r->out);
}

std::string exitText(int code) {
    if (code >= 0) return fmt::format("exit status {}", code);
    // Windows exit codes above 2^31 arrive negative; only small negatives are POSIX signals.
    if (code < -64) return fmt::format("exit status {:#x}", static_cast<uint32_t>(code));
    switch (-code) {
        case 9: return "signal: killed";
        case 15: return "signal: terminated";
        case 2: return "signal: interrupt";
        case 6: return "signal: aborted";
        case 11: return "signal: segmentation fault";
        case 13: return "signal: broken pipe";
        default: return fmt::format("signal {}", -code);
    }
}
