#include "support/raw_conn.hpp"
#include "support/trimora_process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

using Clock = std::chrono::steady_clock;

RawConn::RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConn::~RawConn() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConn::send(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool RawConn::readUntil(std::string& out, std::string_view what, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    char buf[65536];
    while (what.empty() || out.find(what) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return what.empty();
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool RawConn::readUntilClosed(std::string& out, std::chrono::milliseconds limit) { return readUntil(out, "", limit); }

long procStatusKiB(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

int threadCount(int pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

int ffmpegChildren(int pid, std::string_view argument) { return static_cast<int>(ffmpegChildPids(pid, argument).size()); }

std::vector<int> ffmpegChildPids(int pid, std::string_view argument) {
    std::vector<int> found;
    DIR* d = opendir("/proc");
    if (!d) return found;
    while (auto* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        auto close = stat.rfind(')');
        auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid != pid || comm != "ffmpeg" || state == "Z") continue;
        // readFile, not an istreambuf_iterator: that throws when the child exits mid-read.
        std::string args = readFile(std::string("/proc/") + e->d_name + "/cmdline");
        if (args.find(argument) != std::string::npos) found.push_back(std::stoi(e->d_name));
    }
    closedir(d);
    return found;
}

}  // namespace testing_support
