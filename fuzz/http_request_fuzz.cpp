// libFuzzer target: arbitrary bytes from a client through the real server (request line,
// headers, chunked and sized bodies, pipelining, the response writer), over a loopback
// connection to one server started once. The first input byte picks the write size so split
// reads are covered too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "http/http.hpp"
#include "util/strings.hpp"

namespace {

// Touches everything a real handler reads, and answers in the two ways handlers do.
void handler(http::ResponseWriter& w, http::Request& r) {
    size_t n = r.method.size() + r.path.size() + r.rawQuery.size() + r.body.size();
    for (auto& [k, v] : r.query) n += k.size() + v.size();
    for (auto& c : r.cookies("trimora_8080")) n += c.size();
    n += r.header("Host").size() + r.header("Origin").size();
    if (!validUtf8(r.path)) n++;
    w.header().emplace("X-N", std::to_string(n));
    if (r.path.size() % 2) {
        w.write(r.body.substr(0, 64));
        w.flush();
        w.write("tail");
    } else {
        http::plainError(w, 404, "404 page not found");
    }
}

int serverPort() {
    static int port = [] {
        http::ServerOptions opts;
        opts.readHeaderTimeout = std::chrono::milliseconds(2000);
        opts.idleTimeout = std::chrono::milliseconds(50);
        opts.maxBody = 4096;
        opts.maxHeaderBytes = 8192;
        auto* server = new http::Server(handler, opts);  // lives as long as the fuzzer
        auto a = server->listen("127.0.0.1:0");
        if (!a) std::abort();
        std::thread([server] {
            if (!server->serve()) std::abort();
        }).detach();
        return a->port;
    }();
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t chunk = 1 + data[0] % 64;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(serverPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // libFuzzer's timer signals can interrupt connect too; the connection then completes on
    // its own, and connect again reports it in progress or made.
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    while (rc != 0 && (errno == EINTR || errno == EALREADY)) {
        pollfd w{fd, POLLOUT, 0};
        ::poll(&w, 1, 1000);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 && errno != EISCONN) {
        std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
        std::abort();
    }
    for (size_t pos = 1; pos < size; pos += chunk)
        if (::send(fd, data + pos, std::min(chunk, size - pos), MSG_NOSIGNAL) < 0) break;
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The server must end every connection; the bound only has to outlast a loaded machine.
        // libFuzzer's own timer signals interrupt the wait: those are no answer either way.
        int ready;
        do ready = ::poll(&p, 1, 60000);
        while (ready < 0 && errno == EINTR);
        if (ready <= 0) std::abort();
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (got.size() < (1 << 20)) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!got.empty() && got.rfind("HTTP/1.1 ", 0) != 0) std::abort();
    return 0;
}
