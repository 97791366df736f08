// Checks of the Windows platform layer that need a Windows kernel (run under Wine by
// scripts/wine-smoke): command-line quoting as Windows itself splits it, environment
// overrides, pipes, job-object kills, cancelled reads, exit codes, sockets, folders, crypto.
// The same program is its own child: "--child <mode>" selects what the child does.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/http.hpp"
#include "platform/win_rules.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;

namespace {

// Both flags matter to callers: a stream can be read with readAll or readStdout only if its flag
// here asked for a pipe.
platform::SpawnOptions spawnOpts(std::string program, std::vector<std::string> args,
                                 std::vector<std::pair<std::string, std::string>> env, bool out, bool err) {
    platform::SpawnOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    o.env = std::move(env);
    o.pipeStdout = out;
    o.pipeStderr = err;
    return o;
}

// The first call measures, the second converts. With length -1 the count includes the closing NUL,
// so L"ab" gives n = 3 and a string of 2; the second call's NUL lands on the string's own
// terminator. If measuring fails, n is 0 and the result is empty.
std::string narrow(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

// Writes to the raw handle, not through stdio, so NULs and newlines reach the pipe byte for byte.
void writeOut(const std::string& s) {
    DWORD n;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

// The child side. Arguments come from Windows' own splitting of the command line.
int childMain(const std::vector<std::string>& args) {
    // main enters here only with at least one argument after "--child", so args[0] exists.
    const std::string& mode = args[0];
    if (mode == "echo") {
        // Each argument followed by a NUL, so any text survives the trip.
        std::string out;
        for (size_t i = 1; i < args.size(); i++) out += args[i] + '\0';
        writeOut(out);
        return 0;
    }
    if (mode == "env") {
        wchar_t buf[512];
        DWORD n = GetEnvironmentVariableW(L"TRIMORA_SELFTEST", buf, 512);
        writeOut(n ? narrow(buf) : "<unset>");
        // Only presence is tested: when PATH does not fit in the buffer, the call still returns a
        // nonzero needed size, and buf is not read.
        n = GetEnvironmentVariableW(L"PATH", buf, 512);
        writeOut(std::string("|") + (n ? "path-set" : "path-unset"));
        return 0;
    }
    if (mode == "streams") {
        writeOut("to-stdout");
        DWORD n;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), "to-stderr", 9, &n, nullptr);
        char c;
        // A successful read of zero bytes is how Windows reports end of file, hence the test for r
        // together with n == 0.
        BOOL r = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr);
        return (r && n == 0) ? 0 : 3;  // stdin must be at its end at once (the null device)
    }
    if (mode == "exit") return std::stoi(args[1]);
    if (mode == "sleep") {
        // Far longer than the 5 s limits in testKillAndCancel, so an end seen within them must
        // come from a kill. A leftover sleeper still goes away by itself after a minute.
        Sleep(60000);
        return 0;
    }
    if (mode == "grandparent") {
        // Starts a sleeping grandchild, reports its pid, and sleeps too.
        auto self = platform::executablePath();
        auto gc = platform::spawnChild(spawnOpts(*self, {"--child", "sleep"}, {}, false, false));
        if (!gc) return 4;
        // The newline tells the reader that the number is complete; this process keeps its stdout
        // open while it sleeps, so no end of stream would say so.
        writeOut(std::to_string((*gc)->pid()) + "\n");
        Sleep(60000);
        return 0;
    }
    return 9;
}

// Plain ints without a lock, so check() must not run on two threads at the same time.
int passed = 0, failed = 0;

// Records a result and carries on. A test whose later steps need the checked value has to return
// by itself.
void check(bool ok, const std::string& what) {
    if (ok) {
        passed++;
    } else {
        failed++;
        std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    }
}

// Collects until the stream ends or a read fails, and returns what it has in both cases. The end
// comes only once the writers have closed the pipe, so calling this on a child in "sleep" mode
// would block until that child is gone.
std::string readAll(platform::Child& c, bool err = false) {
    std::string s;
    char buf[4096];
    for (;;) {
        auto r = err ? c.readStderr(buf, sizeof buf) : c.readStdout(buf, sizeof buf);
        if (!r || *r == 0) return s;
        s.append(buf, *r);
    }
}

std::string self() { return platform::executablePath().value_or(""); }

void testQuoting() {
    const std::vector<std::string> args = {
        "plain", "", " ", "with space", "\"", "\\", "a\\", "a b\\", "a b\\\\", "\\\"", "x\"y\"z", "C:\\dir\\",
        "C:\\Program Files\\", "tab\there", "Jörg Müller – 字幕.mp4", "[0:v]scale=1280:-2,drawtext=text='a b'[v]",
    };
    // The child drops these two words before echoing, so its output is compared with args and not
    // with full.
    std::vector<std::string> full = {"--child", "echo"};
    full.insert(full.end(), args.begin(), args.end());
    auto c = platform::spawnChild(spawnOpts(self(), full, {}, true, false));
    check(c.has_value(), "spawn echo child");
    if (!c) return;
    // Drain the pipe before waiting: a child blocked on a full pipe would never exit.
    std::string out = readAll(**c);
    check((*c)->wait() == 0, "echo child exits 0");
    std::vector<std::string> got;
    size_t start = 0;
    // Each NUL closes one piece, so "a\0\0" gives "a" and then an empty argument. Splitting on
    // separators instead of terminators would add a false empty piece at the end.
    for (size_t i = 0; i < out.size(); i++)
        if (out[i] == '\0') {
            got.push_back(out.substr(start, i - start));
            start = i + 1;
        }
    check(got == args, "arguments arrive exactly as given (" + std::to_string(got.size()) + " of " +
                           std::to_string(args.size()) + ")");
    for (size_t i = 0; i < got.size() && i < args.size(); i++)
        if (got[i] != args[i]) std::fprintf(stderr, "  arg %zu: sent [%s] got [%s]\n", i, args[i].c_str(), got[i].c_str());
}

void testEnvironment() {
    // The name is in lower case here while the child asks for it in capitals. The PATH part of the
    // answer shows that an override adds to the inherited environment and does not replace it.
    auto c = platform::spawnChild(spawnOpts(self(), {"--child", "env"}, {{"trimora_selftest", "värde ✓"}}, true, false));
    check(c.has_value(), "spawn env child");
    if (!c) return;
    std::string out = readAll(**c);
    (*c)->wait();
    check(out == "värde ✓|path-set", "override replaces case-insensitively, keeps the rest: " + out);
}

void testStreamsAndExitCodes() {
    auto c = platform::spawnChild(spawnOpts(self(), {"--child", "streams"}, {}, true, true));
    check(c.has_value(), "spawn streams child");
    if (!c) return;
    std::string err;
    // Both pipes are drained at once, so the child cannot stall on one while this side waits on
    // the other. err belongs to the thread until join() returns.
    std::thread t([&] { err = readAll(**c, true); });
    std::string out = readAll(**c);
    t.join();
    check(out == "to-stdout" && err == "to-stderr", "stdout and stderr are separate pipes");
    check((*c)->wait() == 0, "stdin is the null device");

    auto e = platform::spawnChild(spawnOpts(self(), {"--child", "exit", "7"}, {}, false, false));
    check(e && (*e)->wait() == 7, "exit code is reported");

    // A NUL would cut the command line or split an environment entry in two.
    std::string nul("a\0b", 3);
    // nul was built with an explicit length of 3; from the literal alone it would stop at the
    // first NUL and hold just "a".
    auto withNulArg = platform::spawnChild(spawnOpts(self(), {"--child", "echo", nul}, {}, true, true));
    check(!withNulArg, "an argument with a NUL is refused");
    // Entries in a Windows environment block are separated by NULs, so this value, if passed on,
    // would become a second entry that sets PATH.
    auto withNulEnv = platform::spawnChild(spawnOpts(self(), {"--child", "env"}, {{"TRIMORA_SELFTEST", std::string("x") + '\0' + "PATH=C:\\evil"}}, true, true));
    check(!withNulEnv, "an environment value with a NUL is refused");

    auto missing = platform::spawnChild(spawnOpts("C:\\no\\such\\program.exe", {}, {}, true, true));
    check(!missing && !missing.error().message().empty(), "a missing program is an error with the system's text");
    if (!missing) std::fprintf(stderr, "  (%s)\n", missing.error().message().c_str());
}

void testKillAndCancel() {
    auto c = platform::spawnChild(spawnOpts(self(), {"--child", "sleep"}, {}, true, true));
    check(c.has_value(), "spawn sleeper");
    if (!c) return;
    check(!(*c)->waitFor(100ms).has_value(), "waitFor times out on a running child");

    // A read blocked on a silent child ends when the stream is closed from another thread.
    std::atomic<bool> done{false};
    auto t0 = std::chrono::steady_clock::now();
    // The read must report a normal end, a value of 0, and not an error, for done to become true.
    // The lambda uses locals by reference, so the thread has to be joined before this function
    // returns.
    std::thread reader([&] {
        char b[16];
        auto r = (*c)->readStdout(b, sizeof b);
        done = r.has_value() && *r == 0;
    });
    // Gives the reader time to block inside the read, so that closing is tested against a pending
    // read and not one that starts afterwards.
    std::this_thread::sleep_for(200ms);
    (*c)->closeStdout();
    reader.join();
    // The 3 s include the 200 ms pause. The child stays silent for 60 s, so a read that was not
    // cancelled would overrun the limit.
    check(done && std::chrono::steady_clock::now() - t0 < 3s, "closeStdout ends a blocked read");
    (*c)->kill();
    check((*c)->waitFor(5s).has_value(), "kill ends the child");

    // kill() reaches what the child started.
    auto gp = platform::spawnChild(spawnOpts(self(), {"--child", "grandparent"}, {}, true, false));
    check(gp.has_value(), "spawn grandparent");
    if (!gp) return;
    // The grandparent's first line: its child's process id.
    auto childPidOf = [](platform::Child& parent) {
        std::string line;
        char ch;
        // Reads byte by byte and stops at the newline, since the parent stays alive and readAll
        // would not return. If the stream ends first, the text so far is parsed.
        while (line.find('\n') == std::string::npos) {
            auto r = parent.readStdout(&ch, 1);
            if (!r || *r == 0) break;
            line += ch;
        }
        // Empty text parses as 0, which the callers take to mean that there is no process to open.
        return static_cast<DWORD>(std::strtoul(line.c_str(), nullptr, 10));
    };
    DWORD gcPid = childPidOf(**gp);
    // Opened before the kill: an open handle keeps the process object, so its id cannot be reused
    // and its end can still be waited for.
    HANDLE gc = gcPid ? OpenProcess(SYNCHRONIZE, FALSE, gcPid) : nullptr;
    check(gc != nullptr, "grandchild is running");
    (*gp)->kill();
    check((*gp)->waitFor(5s).has_value(), "kill ends the child that has a child");
    if (gc) {
        check(WaitForSingleObject(gc, 5000) == WAIT_OBJECT_0, "kill ends the grandchild too");
        CloseHandle(gc);
    }

    // A program that dies however it dies (here: terminated from outside, as by the task
    // manager) takes its children with it: its job object closes with it.
    auto dying = platform::spawnChild(spawnOpts(self(), {"--child", "grandparent"}, {}, true, false));
    check(dying.has_value(), "spawn a second grandparent");
    if (!dying) return;
    DWORD orphanPid = childPidOf(**dying);
    HANDLE orphan = orphanPid ? OpenProcess(SYNCHRONIZE, FALSE, orphanPid) : nullptr;
    HANDLE parent = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>((*dying)->pid()));
    check(orphan != nullptr && parent != nullptr, "the second grandchild and its parent are running");
    if (parent) {
        // TerminateProcess ends this one process and does not touch its children. The kill() on
        // dying comes only after the wait on orphan, so it cannot be what ends the grandchild.
        TerminateProcess(parent, 1);
        CloseHandle(parent);
    }
    if (orphan) {
        check(WaitForSingleObject(orphan, 5000) == WAIT_OBJECT_0, "a terminated parent's child ends with it");
        CloseHandle(orphan);
    }
    (*dying)->kill();
    (*dying)->waitFor(5s);
}

// The HTTP server on Windows sockets: binding rules, a served request, a client that goes
// away ending its request's context, and close() ending serve().
void testServer() {
    // Atomic because the handler sets it while this thread polls it.
    std::atomic<bool> sawGone{false};
    http::Server server([&](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/wait") {
            sawGone = r.ctx.waitFor(10s);
            return;
        }
        w.write("hello");
    });
    // Port 0 lets the system pick a free port; addr->port holds the real one, which the later
    // connections use.
    auto addr = server.listen("127.0.0.1:0");
    check(addr && addr->port > 0 && addr->loopback && addr->ip == "127.0.0.1", "listen on 127.0.0.1:0");
    if (!addr) return;
    http::Server other([](http::ResponseWriter&, http::Request&) {});
    // Windows can let a second socket share a port when address reuse is set, so this refusal does
    // not come by itself.
    check(!other.listen("127.0.0.1:" + std::to_string(addr->port)).has_value(), "a port in use cannot be taken again");
    http::Server any([](http::ResponseWriter&, http::Request&) {});
    auto anyAddr = any.listen(":0");
    check(anyAddr && anyAddr->unspecified && anyAddr->port > 0, "listen on :0 is unspecified");
    http::Server v6([](http::ResponseWriter&, http::Request&) {});
    // A machine without IPv6 only gets a note, neither a pass nor a failure, so the total number
    // of checks can differ between machines.
    if (auto a6 = v6.listen("[::1]:0")) check(a6->ip == "::1" && a6->loopback, "listen on [::1]:0");
    else std::fprintf(stderr, "  (no IPv6 loopback here: %s)\n", a6.error().message().c_str());

    // serve() blocks, so it gets its own thread. Its check runs there once serve() returns, and
    // after close() the main thread joins before it calls check() again, which keeps the counters
    // to one thread at a time.
    std::thread serving([&] { check(server.serve().has_value(), "serve ends without an error"); });
    auto connect = [&] {
        SOCKET cs = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<u_short>(addr->port));
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        check(::connect(cs, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "client connects");
        return cs;
    };
    SOCKET cs = connect();
    // "Connection: close" makes the server hang up after the answer; the receive loop below runs
    // until that happens.
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(cs, req.data(), static_cast<int>(req.size()), 0);
    std::string got;
    char buf[4096];
    for (int k; (k = recv(cs, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(k));
    // The body must follow the blank line directly, so a chunked answer, with its length line
    // before "hello", would fail here.
    check(got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("\r\n\r\nhello"), "a request is served");
    closesocket(cs);

    cs = connect();
    req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
    send(cs, req.data(), static_cast<int>(req.size()), 0);
    // Lets the request reach the handler first, so that the client disappears while /wait is
    // already waiting.
    std::this_thread::sleep_for(200ms);
    closesocket(cs);
    // Polls for at most 100 × 50 ms = 5 s, half of the handler's own 10 s limit.
    for (int i = 0; i < 100 && !sawGone; i++) std::this_thread::sleep_for(50ms);
    check(sawGone, "a client that goes away ends its request's context");

    auto t0 = std::chrono::steady_clock::now();
    server.close();
    serving.join();
    check(std::chrono::steady_clock::now() - t0 < 5s, "close ends serving");
}

void testSystem() {
    // The digest is 20 raw bytes, not hex text; the explicit length makes the comparison cover
    // exactly those.
    check(platform::sha1("abc") == std::string("\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d", 20),
          "sha1(abc)");
    check(platform::sha1("").size() == 20, "sha1 of nothing");
    unsigned char a[16] = {0}, b[16] = {0};
    // Both buffers start as zeros, so a call that reports success without filling them leaves them
    // equal and fails the check.
    check(platform::randomBytes(a, 16) && platform::randomBytes(b, 16) && std::memcmp(a, b, 16) != 0, "random bytes");
    auto roots = platform::listRoots();
    check(std::find(roots.begin(), roots.end(), "C:\\") != roots.end(), "drive C is listed");
    for (auto [name, dir] : {std::pair{"home", platform::homeDir()}, {"config", platform::userConfigDir()},
                             {"cache", platform::userCacheDir()}, {"temp", platform::tempDir()}}) {
        // More than 3 characters rules out a bare root such as C:\. No trailing backslash is
        // allowed because callers append "\\name" themselves, as testFiles does.
        check(dir.size() > 3 && dir[1] == ':' && dir.back() != '\\', std::string(name) + " folder: " + dir);
    }
    // Compared in lower case because the spelling of the system folder varies. The lookup also has
    // to add the .exe that "cmd" lacks.
    check(toLower(platform::lookPath("cmd")).ends_with("\\system32\\cmd.exe"), "lookPath(cmd): " + platform::lookPath("cmd"));
    check(platform::lookPath("no-such-tool-here").empty(), "lookPath of a missing tool");
    check(platform::executablePath().value_or("").ends_with(".exe"), "executable path");
}

// The reverse of narrow, with the same measure-then-convert steps and the same n - 1 for the
// closing NUL.
std::wstring wide(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? n - 1 : 0, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    return w;
}

void testFiles() {
    // The name is fixed and the folder must not exist yet, so the deletes at the end of this
    // function are what lets the next run pass.
    std::string dir = platform::tempDir() + "\\trimora-selftest-files";
    check(platform::createPrivateDir(dir).has_value(), "create a private folder");
    check(!platform::createPrivateDir(dir).has_value(), "an existing folder is never taken");
    std::string f = dir + "\\a.txt", hard = dir + "\\b.txt";
    check(platform::writeNewPrivateFile(f, "hello").has_value(), "write a new private file");
    check(!platform::writeNewPrivateFile(f, "again").has_value(), "an existing file is never overwritten");
    {
        auto in = platform::openRegularFile(f);
        char buf[16];
        // The fallback only avoids using a failed open; the check below still fails because it
        // tests in first.
        auto n = in ? (*in)->readAt(1, buf, sizeof buf) : Result<size_t>(size_t{0});
        // "hello" and "again" are both 5 long, so the size alone would not reveal an overwrite.
        // Reading from offset 1 does: "ello" against "gain".
        check(in && (*in)->size() == 5 && n && std::string(buf, *n) == "ello", "open and read a regular file at an offset");
    }
    check(!platform::openRegularFile(dir).has_value(), "a folder is not a regular file");
    // NUL is a reserved device name on Windows and opens successfully as a device, so an open that
    // merely works is not proof of a file.
    check(!platform::openRegularFile("NUL").has_value(), "a device is not a regular file");
    check(CreateHardLinkW(wide(hard).c_str(), wide(f).c_str(), nullptr), "make a hard link");
    auto idA = platform::fileId(f), idB = platform::fileId(hard), idDir = platform::fileId(dir);
    check(idA && idB && *idA == *idB, "a hard link has the file's identity");
    check(idA && idDir && !(*idA == *idDir), "another file has another identity");
    check(!platform::fileId(dir + "\\missing"), "a missing file has no identity");
    // Both names go first, since RemoveDirectoryW removes only an empty folder.
    DeleteFileW(wide(hard).c_str());
    DeleteFileW(wide(f).c_str());
    RemoveDirectoryW(wide(dir).c_str());
}

}  // namespace

int main() {
    int argc = 0;
    // Takes the wide command line so that arguments outside the ANSI code page survive, and so
    // that Windows' own splitting is what the quoting test measures.
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) args.push_back(narrow(wargv[i]));
    // The array and its strings are one block, freed once and only after the arguments are copied.
    LocalFree(wargv);
    // A child leaves here before any test runs; otherwise each child would start the whole suite,
    // and more children, again.
    if (args.size() >= 2 && args[0] == "--child") return childMain({args.begin() + 1, args.end()});

    for (auto& [name, fn] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"quoting", testQuoting},
             {"environment", testEnvironment},
             {"streams", testStreamsAndExitCodes},
             {"kill", testKillAndCancel},
             {"server", testServer},
             {"system", testSystem},
             {"files", testFiles}}) {
        // A test has no result of its own; it counts as failed when the shared counter grew while
        // it ran.
        int before = failed;
        fn();
        std::fprintf(stderr, "%s: %s\n", name, failed == before ? "ok" : "FAILED");
    }
    if (failed == 0) std::printf("platform selftest: all %d checks passed\n", passed);
    else std::printf("platform selftest: %d of %d checks FAILED\n", failed, passed + failed);
    std::fflush(stdout);
    // The exit code carries the verdict for a calling script: 0 only if no check failed.
    return failed == 0 ? 0 : 1;
}
