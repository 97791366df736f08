// Child processes on Windows: CreateProcessW with a quoted UTF-16 command line, no console
// window, stdin on NUL, and a job object per child so kill() ends the whole tree and every
// child dies with us (the job handles close when our process ends, however it ends).
#include "platform/windows/win32.hpp"

#include <atomic>
#include <condition_variable>
#include <cwchar>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/win_rules.hpp"

namespace platform {

using namespace winsys;

namespace {

// Reads of our end of a child's output pipe. The end is overlapped so that close() can
// cancel a read blocked in another thread; an anonymous pipe could not be woken.
class PipeReader {
public:
    bool open(Handle h) {
        h_ = std::move(h);
        readEv_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        closeEv_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        return h_ && readEv_ && closeEv_;
    }

    Result<size_t> read(char* buf, size_t n) {
        if (!h_ || WaitForSingleObject(closeEv_.get(), 0) == WAIT_OBJECT_0) return size_t{0};
        DWORD want = n > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n);
        for (;;) {
            OVERLAPPED ov{};
            ResetEvent(readEv_.get());
            ov.hEvent = readEv_.get();
            if (!ReadFile(h_.get(), buf, want, nullptr, &ov)) {
                DWORD e = GetLastError();
                if (e == ERROR_BROKEN_PIPE) return size_t{0};
                if (e != ERROR_IO_PENDING) return fail(Error("read: " + errorText(e)));
                HANDLE hs[2] = {readEv_.get(), closeEv_.get()};
                if (WaitForMultipleObjects(2, hs, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIoEx(h_.get(), &ov);
            }
            DWORD got = 0;
            // Waits for the read to settle, so `ov` and `buf` are never used after we return.
            if (!GetOverlappedResult(h_.get(), &ov, &got, TRUE)) {
                DWORD e = GetLastError();
                if (e == ERROR_BROKEN_PIPE || e == ERROR_OPERATION_ABORTED) return size_t{0};
                return fail(Error("read: " + errorText(e)));
            }
            // A zero-byte write by the child is not the end of the stream.
            if (got > 0) return static_cast<size_t>(got);
            if (WaitForSingleObject(closeEv_.get(), 0) == WAIT_OBJECT_0) return size_t{0};
        }
    }

    void close() {
        if (closeEv_) SetEvent(closeEv_.get());
    }

private:
    Handle h_, readEv_, closeEv_;
};

std::atomic<unsigned> pipeSerial{0};

// A pipe whose read end (ours) is overlapped and whose write end (the child's) is plain
// and inheritable.
Status makeOutputPipe(Handle& ours, Handle& theirs) {
    uint64_t salt = 0;
    randomBytes(&salt, sizeof salt);
    wchar_t name[96];
    std::swprintf(name, 96, L"\\\\.\\pipe\\trimora-%lu-%u-%016llx", GetCurrentProcessId(), ++pipeSerial,
                  static_cast<unsigned long long>(salt));
    ours.reset(CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                64 * 1024, 0, nullptr));
    if (!ours) return fail(lastError("pipe"));
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    theirs.reset(CreateFileW(name, GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!theirs) return fail(lastError("pipe"));
    return ok();
}

Result<Handle> openNul(bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle h(CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr));
    if (!h) return fail(lastError("open NUL"));
    return h;
}

// Exits and the stream grace are noticed by the system's wait and timer callbacks, not by a
// thread of ours; only an onStderr sink has a reader thread (an anonymous-pipe design with
// one overlapped reader per stream, unlike the POSIX poll loop).
class WinChild final : public Child {
public:
    WinChild(Handle process, Handle job, DWORD pid, std::chrono::milliseconds grace)
        : process_(std::move(process)), job_(std::move(job)), pid_(pid), grace_(grace) {}

    ~WinChild() override {
        if (WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) kill();
        if (exitWait_) UnregisterWaitEx(exitWait_, INVALID_HANDLE_VALUE);
        {
            std::lock_guard lk(mu_);
            closing_ = true;
        }
        if (timer_) DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
        out.close();
        err.close();
        if (errPump_.joinable()) errPump_.join();
    }

    PipeReader out, err;

    // Called once the child runs: exit watching and, with a sink, the stderr reader.
    Status watch(std::function<void(std::string_view)> sink) {
        if (sink) {
            try {
                errPump_ = std::jthread([this, sink = std::move(sink)] {
                    char buf[16384];
                    for (;;) {
                        auto n = err.read(buf, sizeof buf);
                        if (!n || *n == 0) break;
                        sink(std::string_view(buf, *n));
                    }
                    std::lock_guard lk(mu_);
                    errEnded_ = true;
                    cv_.notify_all();
                });
            } catch (const std::system_error& e) {
                return fail(Error(std::string("could not watch the child: ") + e.what()));
            }
        } else {
            errEnded_ = true;
        }
        if (!RegisterWaitForSingleObject(&exitWait_, process_.get(), onExit, this, INFINITE, WT_EXECUTEONLYONCE))
            return fail(lastError("could not watch the child"));
        return ok();
    }

    int pid() const override { return static_cast<int>(pid_); }
    Result<size_t> readStdout(char* buf, size_t n) override { return out.read(buf, n); }
    Result<size_t> readStderr(char* buf, size_t n) override { return err.read(buf, n); }
    void closeStdout() override { out.close(); }
    void closeStderr() override { err.close(); }

    void kill() override {
        if (job_) TerminateJobObject(job_.get(), 1);
        else TerminateProcess(process_.get(), 1);
        startGrace();
    }

    std::optional<int> waitFor(std::chrono::milliseconds d) override {
        auto ms = d.count() < 0 ? 0 : d.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(d.count());
        if (WaitForSingleObject(process_.get(), ms) != WAIT_OBJECT_0) return std::nullopt;
        return exitCode();
    }

    int wait() override {
        WaitForSingleObject(process_.get(), INFINITE);
        return exitCode();
    }

    void waitStderrEnd() override {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return errEnded_; });
    }

private:
    static void CALLBACK onExit(void* self, BOOLEAN) { static_cast<WinChild*>(self)->startGrace(); }
    static void CALLBACK onGrace(void* self, BOOLEAN) {
        auto* c = static_cast<WinChild*>(self);
        // Whatever still holds the streams is part of the child's job.
        c->out.close();
        c->err.close();
        if (c->job_) TerminateJobObject(c->job_.get(), 1);
    }

    void startGrace() {
        std::lock_guard lk(mu_);
        if (timer_ || closing_) return;
        if (!CreateTimerQueueTimer(&timer_, nullptr, onGrace, this, static_cast<DWORD>(grace_.count()), 0,
                                   WT_EXECUTEONLYONCE))
            timer_ = nullptr;
    }

    int exitCode() {
        DWORD code = 0;
        if (!GetExitCodeProcess(process_.get(), &code)) return -1;
        return static_cast<int>(code);
    }

    Handle process_, job_;
    DWORD pid_;
    std::chrono::milliseconds grace_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool errEnded_ = false;
    bool closing_ = false;
    HANDLE exitWait_ = nullptr;
    HANDLE timer_ = nullptr;
    std::jthread errPump_;
};

// A job that kills its processes when its last handle closes, and lets a crashing child
// die instead of waiting on an error-report window nobody sees.
Handle makeKillJob() {
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) job.reset();
    return job;
}

// A bare name is looked up on PATH (PATHEXT rules); a path is used as written.
Result<std::string> resolveProgram(const std::string& program) {
    if (program.empty()) return fail(Error("no program given"));
    if (program.find_first_of("\\/:") != std::string::npos) return program;
    std::string found = lookPath(program);
    if (found.empty()) return fail(Error(program + ": executable file not found in %PATH%"));
    return found;
}

std::vector<wchar_t> environmentBlock(const win::EnvList& extra) {
    std::vector<std::string> current;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) current.push_back(narrow(p));
        FreeEnvironmentStringsW(block);
    }
    std::vector<wchar_t> out;
    for (const auto& entry : win::mergeEnvironment(current, extra)) {
        std::wstring w = wide(entry);
        out.insert(out.end(), w.begin(), w.end());
        out.push_back(L'\0');
    }
    out.push_back(L'\0');
    if (out.size() == 1) out.push_back(L'\0');
    return out;
}

// The command line and the environment block are NUL-terminated texts: a NUL inside a
// value would silently drop the arguments after it, or end an environment entry early and
// let the rest of the value become a variable of its own (PSModulePath=... for PowerShell).
Status checkSpawnTexts(const SpawnOptions& opts) {
    auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    for (const auto& a : opts.args)
        if (hasNul(a)) return failf("{}: an argument contains a NUL character", opts.program);
    for (const auto& [name, value] : opts.env)
        if (name.empty() || hasNul(name) || name.find('=', 1) != std::string::npos || hasNul(value))
            return failf("{}: invalid environment entry {}", opts.program, name);
    return ok();
}

}  // namespace

Result<std::unique_ptr<Child>> spawnChild(const SpawnOptions& opts) {
    if (auto st = checkSpawnTexts(opts); !st) return fail(st.error());
    auto app = resolveProgram(opts.program);
    if (!app) return fail(app.error());

    auto nulIn = openNul(false);
    if (!nulIn) return fail(nulIn.error());
    Handle outOurs, outTheirs, errOurs, errTheirs;
    if (opts.pipeStdout) {
        if (auto st = makeOutputPipe(outOurs, outTheirs); !st) return fail(st.error());
    } else {
        auto h = openNul(true);
        if (!h) return fail(h.error());
        outTheirs = std::move(*h);
    }
    if (opts.pipeStderr) {
        if (auto st = makeOutputPipe(errOurs, errTheirs); !st) return fail(st.error());
    } else {
        auto h = openNul(true);
        if (!h) return fail(h.error());
        errTheirs = std::move(*h);
    }

    // Only these three handles are inherited: a child started at the same moment by
    // another thread must not get a copy of this child's pipe ends (its reads would then
    // never see the end of the stream).
    HANDLE inherit[3] = {nulIn->get(), outTheirs.get(), errTheirs.get()};
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return fail(lastError(*app));
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } attrGuard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                   nullptr))
        return fail(lastError(*app));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = inherit[0];
    si.StartupInfo.hStdOutput = inherit[1];
    si.StartupInfo.hStdError = inherit[2];
    si.lpAttributeList = attrs;

    std::wstring wapp = wide(*app);
    std::wstring cmd = wide(win::buildCommandLine(*app, opts.args));
    std::vector<wchar_t> env;
    if (!opts.env.empty()) env = environmentBlock(opts.env);
    DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    // The class holds for every thread the child starts.
    if (opts.lowPriority) flags |= BELOW_NORMAL_PRIORITY_CLASS;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(wapp.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.empty() ? nullptr : env.data(),
                        nullptr, &si.StartupInfo, &pi))
        return fail(lastError(*app));
    Handle process(pi.hProcess), thread(pi.hThread);

    // Assigned while still suspended, so nothing the child starts can escape the job.
    // Where nesting is refused (Windows 7 inside another job) the child runs without one
    // and kill() ends only the child itself.
    Handle job = makeKillJob();
    if (job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        Error e = lastError(*app);
        TerminateProcess(process.get(), 1);
        return fail(e);
    }

    auto child = std::make_unique<WinChild>(std::move(process), std::move(job), pi.dwProcessId, opts.streamGrace);
    if ((opts.pipeStdout && !child->out.open(std::move(outOurs))) ||
        (opts.pipeStderr && !child->err.open(std::move(errOurs)))) {
        Error e = lastError("pipe");
        child->kill();
        return fail(e);
    }
    if (auto st = child->watch(opts.pipeStderr ? opts.onStderr : nullptr); !st) {
        child->kill();
        return fail(st.error());
    }
    return std::unique_ptr<Child>(std::move(child));
}

namespace winsys {

Status startRaw(const std::string& application, const std::string& commandLine) {
    std::wstring wapp = wide(application);
    std::wstring cmd = wide(commandLine);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(wapp.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
        return fail(lastError(application));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return ok();
}

}  // namespace winsys

namespace {

// A started program whose end is reported: the wait callback owns this record.
struct ExitWatch {
    Handle process;
    HANDLE wait = nullptr;
    std::function<void(int)> onExit;
    static void CALLBACK fired(void* self, BOOLEAN) {
        auto* w = static_cast<ExitWatch*>(self);
        DWORD code = 0;
        if (!GetExitCodeProcess(w->process.get(), &code)) code = static_cast<DWORD>(-1);
        w->onExit(static_cast<int>(code));
        // Unregistering from inside the callback must not wait for itself.
        UnregisterWait(w->wait);
        delete w;
    }
};

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& args,
                     std::function<void(int code)> onExit) {
    auto app = resolveProgram(program);
    if (!app) return fail(app.error());
    if (!onExit) return startRaw(*app, win::buildCommandLine(*app, args));
    std::wstring wapp = wide(*app);
    std::wstring cmd = wide(win::buildCommandLine(*app, args));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(wapp.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
        return fail(lastError(*app));
    CloseHandle(pi.hThread);
    auto* w = new ExitWatch{Handle(pi.hProcess), nullptr, std::move(onExit)};
    if (!RegisterWaitForSingleObject(&w->wait, w->process.get(), ExitWatch::fired, w, INFINITE, WT_EXECUTEONLYONCE)) {
        delete w;  // the program runs on; only its end goes unreported
    }
    return ok();
}

// Every child is in a job object that kills it when our last handle closes, which the
// system does however the program ends.
void killAllChildren() {}

}  // namespace platform
