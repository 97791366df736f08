/*
 * Launches the trimora binary for a test, captures its output in files and talks to it over HTTP.
 * The constructor builds arguments and environment, forks, then polls the captured stdout for the
 * editor address, which yields host, port and token; the token is traded for the key and cookie
 * that the request helpers attach. Only waitExit reaps the child, and the exit code it stores
 * keeps signal and the destructor from using a process id that is no longer the child's. The file
 * helpers and the temporary folder class are here too.
 */
#include "support/trimora_process.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

const std::string& trimoraBinary() {
    // The link names the running test program's own file, so the result does not depend on the
    // working folder.
    static const std::string path = (fs::read_symlink("/proc/self/exe").parent_path() / "trimora").string();
    return path;
}

// A file that cannot be opened reads as empty. The constructor's polling relies on this, since the
// child may not have created its stdout file yet.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "trimora-test-XXXXXX").string();
    // mkdtemp writes the final name over the Xs, so it needs a writable buffer ending in a zero
    // byte. If it fails, path_ stays empty and the destructor has nothing to remove.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // The error_code forms report failures without throwing; an exception leaving a destructor
    // would end the whole test program.
    std::error_code ec;
    // Tests may make folders read-only; give write access back so the removal succeeds.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    writeFile(file(name), bytes);
    return file(name);
}

TrimoraProcess::TrimoraProcess(LaunchOptions opts) {
    char tmpl[] = "/tmp/trimora-run-XXXXXX";
    // On an early return port_ is still 0, which is how started() tells the test that the launch
    // failed.
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    if (opts.home.empty()) {
        home_ = dir_ + "/home";
        ownHome_ = true;
        fs::create_directories(home_);
    } else {
        home_ = opts.home;
    }

    std::vector<std::string> argv = {trimoraBinary()};
    if (opts.noBrowser) argv.push_back("--no-browser");
    if (opts.defaultAddr) {
        argv.push_back("--addr");
        argv.push_back("127.0.0.1:0");
    }
    for (auto& a : opts.args) argv.push_back(a);

    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home_},
        {"XDG_CONFIG_HOME", home_ + "/.config"},
        {"XDG_CACHE_HOME", home_ + "/.cache"},
    };
    for (auto& e : opts.env) {
        // An entry from the test replaces the default of the same name, so HOME, for one, is not
        // listed twice.
        std::erase_if(env, [&](auto& kv) { return kv.first == e.first; });
        env.push_back(e);
    }
    std::vector<std::string> envs;
    // Inherited variables are passed on unless one set above has the same name. With both in the
    // list, which one the program reads would be up to its lookup.
    for (char** e = environ; *e; e++) {
        std::string s = *e;
        std::string name = s.substr(0, s.find('='));
        bool replaced = false;
        for (auto& [k, v] : env)
            if (k == name) replaced = true;
        if (!replaced) envs.push_back(s);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);

    int inPipe[2] = {-1, -1};
    if (!opts.closeStdin && pipe(inPipe) != 0) return;
    std::string outPath = dir_ + "/stdout", errPath = dir_ + "/stderr";
    pid_ = fork();
    if (pid_ == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = opts.closeStdin ? open("/dev/null", O_RDONLY) : inPipe[0];
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // In a process group of its own, the program does not get the Ctrl-C that a terminal sends
        // to the tests' group.
        setpgid(0, 0);
        // Dropped from the bounding set, the overrides are gone after exec for root too.
        if (opts.honourPermissions && geteuid() == 0 &&
            (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 || prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
            const char msg[] = "test launcher: cannot drop root's permission overrides (needs CAP_SETPCAP)\n";
            [[maybe_unused]] auto n = write(2, msg, sizeof msg - 1);
            _exit(126);
        }
        std::vector<char*> av, ev;
        for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
        ev.push_back(nullptr);
        execve(av[0], av.data(), ev.data());
        // Reached only when execve fails. _exit leaves the exit handlers and stream buffers copied
        // from the test program alone.
        _exit(127);
    }
    if (!opts.closeStdin) {
        close(inPipe[0]);
        stdinFd_ = inPipe[1];
    }
    // Without the wait port_ stays 0, so started() is false even while the program runs.
    if (!opts.waitForAddress) return;
    std::regex re(R"(http://(\[[^\]]+\]|[^/:]+):(\d+)/\?t=([0-9a-f]+))");
    for (int i = 0; i < 3000; i++) {  // start-up runs "ffmpeg -version": allow for a loaded machine
        std::string out = readFile(outPath);
        std::smatch m;
        if (std::regex_search(out, m, re)) {
            host_ = m[1];
            port_ = std::stoi(m[2]);
            token_ = m[3];
            url_ = m[0];
            if (opts.exchangeToken) std::tie(key_, cookie_) = exchangeForKeyAndCookie();
            return;
        }
        // A zero timeout means a single look: a program that has already exited ends the wait at
        // once, and its code is kept for the test.
        if (waitExit(std::chrono::milliseconds(0))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TrimoraProcess::~TrimoraProcess() {
    if (pid_ > 0 && !exitCode_) {
        kill(pid_, SIGKILL);
        waitExit(std::chrono::seconds(5));
    }
    if (stdinFd_ >= 0) close(stdinFd_);
    std::error_code ec;
    if (!dir_.empty()) {
        for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        // A home passed in by the test must outlive this object, so in that case only the two
        // capture files go, and then the folder if nothing else is in it.
        if (ownHome_) fs::remove_all(dir_, ec);
        else {
            fs::remove(dir_ + "/stdout", ec);
            fs::remove(dir_ + "/stderr", ec);
            fs::remove(dir_, ec);
        }
    }
}

std::string TrimoraProcess::exchangeToken() const { return exchangeForKeyAndCookie().first; }

std::pair<std::string, std::string> TrimoraProcess::exchangeForKeyAndCookie() const {
    HttpRequest r;
    r.target = "/?t=" + token_;
    auto res = client().send(r);
    std::string loc = res.header("location");
    if (res.status != 302 || !loc.starts_with("/#k=")) return {};
    std::string set = res.header("set-cookie");
    std::string prefix = "trimora_" + std::to_string(port_) + "=";
    // On port 8080, "trimora_8080=abc; Path=/" gives "abc". Without a semicolon the count is huge
    // and substr takes the rest of the header.
    std::string cookie = set.starts_with(prefix) ? set.substr(prefix.size(), set.find(';') - prefix.size()) : "";
    return {loc.substr(4), cookie};
}

HttpResponse TrimoraProcess::request(HttpRequest req) const {
    for (auto& h : authHeaders()) req.headers.push_back(h);
    return client().send(req);
}

HttpResponse TrimoraProcess::get(const std::string& target) const {
    HttpRequest r;
    r.target = target;
    return request(r);
}

HttpResponse TrimoraProcess::post(const std::string& target, const std::string& body) const {
    HttpRequest r;
    r.method = "POST";
    r.target = target;
    r.body = body;
    return request(r);
}

std::string TrimoraProcess::stdoutText() const { return readFile(dir_ + "/stdout"); }
std::string TrimoraProcess::stderrText() const { return readFile(dir_ + "/stderr"); }

bool TrimoraProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stderrText().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, for text that arrived during the final sleep or when the timeout was zero.
    return stderrText().find(text) != std::string::npos;
}

void TrimoraProcess::signal(int sig) const {
    if (pid_ > 0 && !exitCode_) kill(pid_, sig);
}

void TrimoraProcess::writeStdin(const std::string& s) const {
    if (stdinFd_ >= 0) [[maybe_unused]] auto r = write(stdinFd_, s.data(), s.size());
}

std::optional<int> TrimoraProcess::waitExit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls must answer from the stored code.
    if (exitCode_) return exitCode_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // The minus sign keeps signals apart from exit codes, which run from 0 to 255: SIGKILL
            // gives -9.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return exitCode_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace testing_support
