#pragma once
// A raw TCP connection to the program, for requests the test client will not send (slow,
// huge, malformed, pipelined), and a look at the process from /proc.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class RawConn {
public:
    explicit RawConn(int port);
    ~RawConn();
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;
    bool ok() const { return fd_ >= 0; }
    // False once the peer has closed or reset the connection.
    bool send(std::string_view data);
    // Reads until the peer closes or `limit` passes; true when it closed.
    bool readUntilClosed(std::string& out, std::chrono::milliseconds limit);
    // Reads until what was received contains `what` (true) or the peer closes or `limit` passes.
    bool readUntil(std::string& out, std::string_view what, std::chrono::milliseconds limit);

private:
    int fd_ = -1;
};

// A "Name:   value kB" line of /proc/PID/status, in KiB; -1 when absent.
long procStatusKiB(int pid, const std::string& field);
// Threads of a process (entries of /proc/PID/task).
int threadCount(int pid);
// Live ffmpeg processes whose parent is `pid` (only those with an argument containing
// `argument`, when given).
int ffmpegChildren(int pid, std::string_view argument = {});
// Their process ids.
std::vector<int> ffmpegChildPids(int pid, std::string_view argument = {});

}  // namespace testing_support
