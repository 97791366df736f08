#pragma once
// Starts the real trimora binary for a test: port 0, isolated HOME and XDG folders,
// output captured to files, the token exchanged for the cookie.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.hpp"

namespace testing_support {

// How long a test waits for something that must happen (a log line, an exit, a stream's
// first line): the wait ends as soon as it happens, so only a hang ever uses it up, and a
// busy machine is never mistaken for a fault.
inline constexpr std::chrono::seconds kPatience{120};

struct LaunchOptions {
    std::vector<std::string> args;                               // added after "--no-browser --addr 127.0.0.1:0"
    std::vector<std::pair<std::string, std::string>> env;       // extra/overriding environment
    bool noBrowser = true;
    bool defaultAddr = true;
    bool waitForAddress = true;
    std::string home;  // reuse a HOME (e.g. across restarts); empty makes a fresh one
    bool closeStdin = true;  // else stdin is a pipe the test may write to (the Enter prompt)
    // Folder permissions hold for the program (and its children) even when the tests run as
    // root: it runs without the capabilities that let root ignore them.
    bool honourPermissions = false;
    // Trade the printed token for the API key at start, as the browser does.
    bool exchangeToken = true;
};

class TrimoraProcess {
public:
    explicit TrimoraProcess(LaunchOptions opts = {});
    ~TrimoraProcess();
    TrimoraProcess(const TrimoraProcess&) = delete;
    TrimoraProcess& operator=(const TrimoraProcess&) = delete;

    bool started() const { return port_ > 0; }
    int pid() const { return pid_; }
    int port() const { return port_; }
    const std::string& host() const { return host_; }
    const std::string& token() const { return token_; }
    const std::string& editorURL() const { return url_; }
    const std::string& home() const { return home_; }
    // The access cookie the token exchange set, as the browser sends it back.
    std::string cookieHeader() const { return "trimora_" + std::to_string(port_) + "=" + cookie_; }
    // Its value: a secret of its own, never the token.
    const std::string& cookieValue() const { return cookie_; }
    // The API key from the token exchange's redirect ("/#k=KEY").
    const std::string& key() const { return key_; }
    // The token exchange; the key it hands out, or "" when refused.
    std::string exchangeToken() const;
    // The same, with the cookie's value it sets ("" when none).
    std::pair<std::string, std::string> exchangeForKeyAndCookie() const;
    // Cookie and key: what the page sends with every API request.
    std::vector<std::pair<std::string, std::string>> authHeaders() const {
        return {{"Cookie", cookieHeader()}, {"X-Trimora-Key", key_}};
    }

    HttpClient client() const { return HttpClient(host_, port_); }
    // A request with the access cookie; POST bodies are sent as given.
    HttpResponse get(const std::string& target) const;
    HttpResponse post(const std::string& target, const std::string& body) const;
    HttpResponse request(HttpRequest req) const;  // adds the cookie and the key

    std::string stdoutText() const;
    std::string stderrText() const;
    // Waits until stderr contains `text`.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const;

    void signal(int sig) const;
    void writeStdin(const std::string& s) const;
    // Exit code, or nullopt when still running after `timeout` (-signal when killed by a signal).
    std::optional<int> waitExit(std::chrono::milliseconds timeout);

private:
    int pid_ = -1;
    int port_ = 0;
    int stdinFd_ = -1;
    std::string host_ = "127.0.0.1";
    std::string token_, key_, cookie_, url_, dir_, home_;
    bool ownHome_ = false;
    std::optional<int> exitCode_;
};

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `bytes` to `name` inside and gives its path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

// The trimora built beside the running test program. Found at run time rather than compiled
// in, so the test code is the same in every build folder (and compiled once through ccache).
const std::string& trimoraBinary();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

}  // namespace testing_support
