#include "ffmpeg/command.hpp"

#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "ffmpeg/tail_buffer.hpp"
#include "platform/platform.hpp"
#include "util/strings.hpp"

// Shared with the context callback, which may outlive a moved-from Command. The child is
// watched by the platform's one child watcher: no thread of our own per child.
struct Command::State {
    std::unique_ptr<platform::Child> child;
    std::mutex mu;
    bool started = false;
    bool waited = false;
    bool exited = false;
    bool killedByContext = false;
    Context::Registration ctxReg;

    void onContextEnd() {
        {
            std::lock_guard lk(mu);
            if (!exited && !child->waitFor(std::chrono::milliseconds(0))) killedByContext = true;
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
    o.lowPriority = lowPriority;
    o.pipeStderr = static_cast<bool>(stderrSink);
    o.onStderr = stderrSink;
    o.streamGrace = std::chrono::duration_cast<std::chrono::milliseconds>(commandWaitDelay);
    auto child = platform::spawnChild(o);
    if (!child) return fail(child.error());
    st_->child = std::move(*child);
    st_->started = true;
    auto st = st_;
    // The callback may run at once, on this thread, if the context just ended.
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
    int code = st.child->wait();
    {
        std::lock_guard lk(st.mu);
        st.exited = true;
    }
    st.child->waitStderrEnd();
    // Waits out a callback already killing the child on another thread.
    st.ctxReg.reset();
    std::lock_guard lk(st.mu);
    if (st.killedByContext) return fail(ctx_.err());
    return code;
}

Result<RunOutput> Command::run() {
    auto tail = std::make_shared<tailBuffer>(16384);
    stderrSink = [tail](std::string_view d) { tail->write(d); };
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
    r.errTail = tail->string();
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
