#pragma once
// Every ffmpeg/ffprobe child is made here: tied to a context that kills it (with its whole
// group) when it ends, stdin on the null device, no console window, and never able to
// hang a waiter: three seconds after the child has exited (or the context has ended)
// streams still held open by anything it left behind are closed.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

// How long output streams may stay open after the child has exited or its context ended.
inline constexpr std::chrono::seconds commandWaitDelay{3};

// What a finished run gave.
struct RunOutput {
    std::string out;      // all of standard output
    std::string errTail;  // the last 16 KiB of standard error
    int exitCode = 0;     // minus the signal number for a child ended by a signal (POSIX)
};

class Command {
public:
    Command(Context ctx, std::string program, std::vector<std::string> args);
    ~Command();  // a child still running is killed and reaped
    Command(Command&&) noexcept;
    Command& operator=(Command&&) = delete;
    Command(const Command&) = delete;

    // Set before start(); environment entries are added to (or replace) ours.
    std::vector<std::pair<std::string, std::string>> env;
    bool pipeStdout = true;
    // Below normal priority (background passes that nobody waits on frame by frame).
    bool lowPriority = false;
    // When set, standard error is handed to it as it comes (from the child watcher, so it must
    // only copy); else it is discarded.
    std::function<void(std::string_view)> stderrSink;

    // Fails with the system's error text when the program cannot be started.
    Status start();
    // Blocking read of standard output; 0 at its end.
    Result<size_t> readStdout(char* buf, size_t n);
    // Ends reading of standard output, then waits for the child to exit and for standard error
    // to end (at most the wait delay after exit). The context's error when the context ended
    // before the child exited, else the exit code.
    Result<int> wait();
    int pid() const;

    // Start, collect standard output and the end of standard error, wait.
    // Errors: cannot start, the context ended, a failed read. A non-zero exit is not an error here.
    Result<RunOutput> run();
    // Like run(), but a non-zero exit is an error whose text is the end of standard error
    // (its last 12 lines), or the exit status when it wrote nothing.
    Result<std::string> output();

    const std::string& program() const { return program_; }
    const std::vector<std::string>& args() const { return args_; }

private:
    struct State;
    Context ctx_;
    std::string program_;
    std::vector<std::string> args_;
    std::shared_ptr<State> st_;
};

// A command for `program` with `args` (never through a shell), killed when `ctx` ends.
Command command(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

// "exit status 1", "signal: killed": the wording for an unsuccessful exit code.
std::string exitText(int code);
