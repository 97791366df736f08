// A small keep-alive HTTP load generator: `http_load PORT COOKIE PATH CLIENTS SECONDS`.
// Prints "requests rps p50_ms p99_ms errors" on one line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

static int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One whole response (Content-Length framed); false on a broken connection.
static bool readResponse(int fd, std::string& buf, bool& keepAlive) {
    // The search runs again after each recv because the headers may arrive in pieces; bytes left
    // in buf by an earlier call are used first.
    for (;;) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = buf.substr(0, end);
            // Header names are case-insensitive, so a lowered copy is searched while buf keeps the
            // bytes as received.
            for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t len = 0;
            auto cl = head.find("content-length:");
            // The 15 skips the header name and colon, and strtoul passes over the space after
            // them. Without the header, len stays 0 and the response ends at its blank line.
            if (cl != std::string::npos) len = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
            keepAlive = head.find("connection: close") == std::string::npos;
            // A full response is the head, the 4-byte separator and the body: with end at 80 and
            // len 12, that is 96 bytes.
            while (buf.size() < end + 4 + len) {
                char tmp[65536];
                ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
                if (n <= 0) return false;
                buf.append(tmp, static_cast<size_t>(n));
            }
            bool ok = head.rfind("http/1.1 200", 0) == 0;
            // Only this response is removed, so later bytes stay for the next call. A status other
            // than 200 is consumed too before false is returned.
            buf.erase(0, end + 4 + len);
            return ok;
        }
        char tmp[65536];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
}

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: http_load PORT COOKIE PATH CLIENTS SECONDS\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    std::string req = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[1] + "\r\nCookie: " + argv[2] +
                      "\r\n\r\n";
    int clients = std::atoi(argv[4]);
    double seconds = std::atof(argv[5]);
    auto stopAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

    std::mutex mu;
    std::vector<double> all;
    std::atomic<long> errors{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; c++)
        ts.emplace_back([&] {
            std::vector<double> mine;
            int fd = dial(port);
            std::string buf;
            while (Clock::now() < stopAt) {
                if (fd < 0) {
                    fd = dial(port);
                    if (fd < 0) {
                        // A failed dial counts as an error but adds no sample, so errors can
                        // exceed the request total.
                        errors++;
                        continue;
                    }
                }
                auto t0 = Clock::now();
                bool keep = false;
                bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
                          readResponse(fd, buf, keep);
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (!ok) errors++;
                // After a failure the position in the stream is unknown, so the socket and the
                // buffered bytes are dropped together. The next round dials again before its timer
                // starts.
                if (!ok || !keep) {
                    ::close(fd);
                    fd = -1;
                    buf.clear();
                }
            }
            if (fd >= 0) ::close(fd);
            // Samples are merged once per thread, which keeps the lock out of the timed section.
            std::lock_guard lk(mu);
            all.insert(all.end(), mine.begin(), mine.end());
        });
    auto t0 = Clock::now();
    for (auto& t : ts) t.join();
    // The measured time is the divisor, not SECONDS, because a request begun before the deadline
    // may finish after it.
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(all.begin(), all.end());
    // Needs all sorted. The rank is cut to a whole index: for 200 samples p99 gives 0.99 * 199 =
    // 197.01, so index 197.
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))]; };
    std::printf("%zu %.0f %.3f %.3f %ld\n", all.size(), all.size() / took, pct(0.5), pct(0.99), errors.load());
    // Nothing answered 200: there is no figure, only a failure.
    if (all.empty() || errors.load() >= static_cast<long>(all.size())) {
        std::fprintf(stderr, "http_load: no request of %zu succeeded\n", all.size());
        return 1;
    }
    return 0;
}
