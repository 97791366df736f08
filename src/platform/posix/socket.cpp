/*
 * Wraps blocking TCP sockets behind the Socket and Listener interfaces. listenTCP resolves and
 * binds an address and hands the descriptor to a PosixListener, whose accept turns each connection
 * into a PosixSocket. Both objects own their descriptor until destruction. The shutdown and close
 * methods only set an atomic flag and shut the connection down, so a thread blocked in a call
 * wakes up while the descriptor number is still reserved.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/platform.hpp"

namespace platform {

namespace {

// Any family other than IPv4 or IPv6 leaves the ip text empty and the other fields at their
// defaults.
SocketAddress fromSockaddr(const sockaddr_storage& ss) {
    SocketAddress a;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        a.port = ntohs(in->sin_port);
        uint32_t ip = ntohl(in->sin_addr.s_addr);
        a.loopback = (ip >> 24) == 127;
        a.unspecified = ip == 0;
    } else if (ss.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        a.port = ntohs(in6->sin6_port);
        // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d. The last four bytes are
        // unwrapped here, since the IPv6 loopback test matches ::1 alone and would miss
        // ::ffff:127.0.0.1.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
            inet_ntop(AF_INET, &v4, buf, sizeof buf);
            uint32_t ip = ntohl(v4.s_addr);
            a.loopback = (ip >> 24) == 127;
            a.unspecified = ip == 0;
        } else {
            inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
            a.loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
            a.unspecified = IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
        }
    }
    a.ip = buf;
    return a;
}

class PosixSocket final : public Socket {
public:
    explicit PosixSocket(int fd) : fd_(fd) {
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // Read once while connected, because the kernel can no longer name the peer after a
        // disconnect; on failure peer_ keeps its defaults.
        if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) peer_ = fromSockaddr(ss);
    }
    ~PosixSocket() override { ::close(fd_); }

    Result<size_t> recv(char* buf, size_t n, std::chrono::milliseconds timeout) override {
        pollfd p{fd_, POLLIN, 0};
        for (;;) {
            int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
            if (r < 0 && errno == EINTR) continue;
            // The Deadline kind lets a caller tell a quiet peer from a broken connection.
            if (r == 0) return fail(Error("i/o timeout", ErrorKind::Deadline));
            if (r < 0) return failf("poll: {}", std::strerror(errno));
            break;
        }
        // Hang-ups and socket errors also end the poll, and this read reports them. For a nonzero
        // n, a result of 0 means the peer finished sending.
        for (;;) {
            ssize_t k = ::recv(fd_, buf, n, 0);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) return failf("read: {}", std::strerror(errno));
            return static_cast<size_t>(k);
        }
    }

    Status sendAll(std::string_view data) override {
        while (!data.empty()) {
            // Tested before every partial send, so a shutdown from another thread ends a long
            // transfer.
            if (down_) return failf("connection closed");
            ssize_t k = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) return failf("write: {}", std::strerror(errno));
            data.remove_prefix(static_cast<size_t>(k));
        }
        return ok();
    }

    // Peeks without consuming or waiting. Unread bytes count as open, even if the peer has closed
    // behind them.
    bool peerClosed() override {
        char b;
        ssize_t k = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (k == 0) return true;
        if (k < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        return false;
    }

    // False means only that the time ran out. A hang-up or a failed poll also gives true, so true
    // does not promise data.
    bool waitReadable(std::chrono::milliseconds timeout) override {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        return r != 0;
    }

    void shutdown() override {
        down_ = true;
        ::shutdown(fd_, SHUT_RDWR);
    }

    SocketAddress peer() const override { return peer_; }

private:
    int fd_;
    std::atomic<bool> down_{false};
    SocketAddress peer_;
};

class PosixListener final : public Listener {
public:
    PosixListener(int fd, SocketAddress a) : fd_(fd), addr_(std::move(a)) {}
    ~PosixListener() override {
        close();
        ::close(fd_);
    }

    Result<std::unique_ptr<Socket>> accept() override {
        for (;;) {
            if (closed_) return failf("use of closed network connection");
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) return std::unique_ptr<Socket>(new PosixSocket(c));
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return failf("accept: {}", std::strerror(errno));
        }
    }

    void close() override {
        // The exchange makes repeated calls harmless, including the one from the destructor.
        if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    }

    SocketAddress address() const override { return addr_; }

private:
    int fd_;
    std::atomic<bool> closed_{false};
    SocketAddress addr_;
};

}  // namespace

Result<std::unique_ptr<Listener>> listenTCP(const std::string& addr) {
    signal(SIGPIPE, SIG_IGN);
    // The last colon splits host from port, as IPv6 hosts contain colons: "[::1]:8080" gives
    // "[::1]" and "8080", and the brackets are then removed.
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return failf("listen tcp {}: missing port in address", addr);
    std::string host = addr.substr(0, colon);
    std::string port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    // With AI_PASSIVE a null host yields the wildcard address; port "0" lets the kernel choose a
    // free one.
    int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
    if (gai != 0) return failf("listen tcp {}: {}", addr, gai_strerror(gai));
    // Prefer IPv4 for names like "localhost", as a browser will try it first.
    addrinfo* pick = res;
    for (auto* p = res; p; p = p->ai_next)
        if (p->ai_family == AF_INET) {
            pick = p;
            break;
        }
    // For the wildcard, IPv6 overrides the IPv4 choice because one such socket, with IPV6_V6ONLY
    // off, serves both families.
    if (host.empty()) {
        for (auto* p = res; p; p = p->ai_next)
            if (p->ai_family == AF_INET6) {
                pick = p;
                break;
            }
    }
    int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(res);
        return failf("listen tcp {}: socket: {}", addr, std::strerror(errno));
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (pick->ai_family == AF_INET6 && host.empty()) {
        int zero = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
        // Saved first, since the cleanup calls may overwrite errno.
        int e = errno;
        ::close(fd);
        freeaddrinfo(res);
        return failf("listen tcp {}: bind: {}", addr, std::strerror(e));
    }
    freeaddrinfo(res);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Asks for the bound address so that address() reports the real port when 0 was requested.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return std::unique_ptr<Listener>(new PosixListener(fd, fromSockaddr(ss)));
}

}  // namespace platform
