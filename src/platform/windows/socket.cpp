// TCP for the HTTP server on Winsock. Reads and writes are overlapped and wait on the
// socket's own event together with a shutdown event, so shutdown() from another thread
// ends a blocked call at once (a plain blocking call could not be woken reliably).
#include "platform/windows/win32.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/platform.hpp"

namespace platform {

using namespace winsys;

namespace {

bool winsockReady() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

std::string wsaText(int code) { return errorText(static_cast<DWORD>(code)); }

bool v4Loopback(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

SocketAddress fromSockaddr(const sockaddr_storage& ss) {
    SocketAddress a;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        a.port = ntohs(in->sin_port);
        a.loopback = v4Loopback(in->sin_addr);
        a.unspecified = in->sin_addr.s_addr == 0;
    } else if (ss.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        a.port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
            inet_ntop(AF_INET, &v4, buf, sizeof buf);
            a.loopback = v4Loopback(v4);
            a.unspecified = v4.s_addr == 0;
        } else {
            inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
            a.loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
            a.unspecified = IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
        }
    }
    a.ip = buf;
    return a;
}

void noInherit(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

class WinSocket final : public Socket {
public:
    explicit WinSocket(SOCKET s) : s_(s) {
        BOOL one = TRUE;
        setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        sockaddr_storage ss{};
        int len = sizeof ss;
        if (getpeername(s_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) peer_ = fromSockaddr(ss);
        downEv_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }
    ~WinSocket() override { closesocket(s_); }

    Result<size_t> recv(char* buf, size_t n, std::chrono::milliseconds timeout) override {
        return io(false, buf, n, 0, timeout);
    }

    Status sendAll(std::string_view data) override {
        while (!data.empty()) {
            auto sent = io(true, const_cast<char*>(data.data()), data.size(), 0, std::chrono::milliseconds(-1));
            if (!sent) return fail(sent.error());
            if (*sent == 0) return failf("connection closed");
            data.remove_prefix(*sent);
        }
        return ok();
    }

    bool peerClosed() override {
        if (down_) return true;
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(s_, &rd);
        timeval zero{0, 0};
        int r = select(0, &rd, nullptr, nullptr, &zero);
        if (r < 0) return true;
        if (r == 0) return false;
        char b;
        int k = ::recv(s_, &b, 1, MSG_PEEK);  // readable, so this does not block
        return k <= 0;
    }

    bool waitReadable(std::chrono::milliseconds timeout) override {
        char b;
        auto r = io(false, &b, 1, MSG_PEEK, timeout);
        return r.has_value() || !r.error().deadline();
    }

    void shutdown() override {
        if (down_.exchange(true)) return;
        SetEvent(downEv_.get());
        ::shutdown(s_, SD_BOTH);
    }

    SocketAddress peer() const override { return peer_; }

private:
    // One overlapped send or receive; a negative timeout waits for ever.
    Result<size_t> io(bool send, char* buf, size_t n, DWORD flags, std::chrono::milliseconds timeout) {
        if (down_) return failf("use of closed network connection");
        // An event of its own per call: calls on other threads can never reset it under us.
        Handle evOwner(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!downEv_ || !evOwner) return failf("socket events unavailable");
        HANDLE ev = evOwner.get();
        WSABUF b{n > 0x10000000 ? 0x10000000u : static_cast<ULONG>(n), buf};
        WSAOVERLAPPED ov{};
        ov.hEvent = ev;
        DWORD got = 0;
        int r = send ? WSASend(s_, &b, 1, nullptr, 0, &ov, nullptr) : WSARecv(s_, &b, 1, nullptr, &flags, &ov, nullptr);
        bool timedOut = false;
        if (r == SOCKET_ERROR) {
            int e = WSAGetLastError();
            if (e != WSA_IO_PENDING) return fail(ioError(send, e));
            HANDLE hs[2] = {ev, downEv_.get()};
            DWORD ms = timeout.count() < 0 ? INFINITE : static_cast<DWORD>(std::min<long long>(timeout.count(), INFINITE - 1));
            DWORD w = WaitForMultipleObjects(2, hs, FALSE, ms);
            if (w != WAIT_OBJECT_0) {
                timedOut = w == WAIT_TIMEOUT;
                CancelIoEx(reinterpret_cast<HANDLE>(s_), &ov);
            }
        }
        // Waits for the operation to settle, so `ov` and `buf` are never used after we return;
        // data that arrived just before a cancel is still handed out.
        DWORD outFlags = 0;
        if (!WSAGetOverlappedResult(s_, &ov, &got, TRUE, &outFlags)) {
            int e = WSAGetLastError();
            if (e == WSA_OPERATION_ABORTED || e == ERROR_OPERATION_ABORTED) {
                if (timedOut) return fail(Error("i/o timeout", ErrorKind::Deadline));
                return failf("use of closed network connection");
            }
            return fail(ioError(send, e));
        }
        return static_cast<size_t>(got);
    }

    Error ioError(bool send, int code) {
        if (down_) return Error("use of closed network connection");
        return Error(std::string(send ? "write: " : "read: ") + wsaText(code));
    }

    SOCKET s_;
    std::atomic<bool> down_{false};
    Handle downEv_;
    SocketAddress peer_;
};

class WinListener final : public Listener {
public:
    WinListener(SOCKET s, SocketAddress a) : s_(s), addr_(std::move(a)) {
        acceptEv_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        closeEv_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (acceptEv_) WSAEventSelect(s_, acceptEv_.get(), FD_ACCEPT);
    }
    ~WinListener() override {
        close();
        closesocket(s_);
    }

    Result<std::unique_ptr<Socket>> accept() override {
        std::lock_guard lk(acceptMu_);
        if (!acceptEv_ || !closeEv_) return failf("accept: events unavailable");
        for (;;) {
            if (closed_) return failf("use of closed network connection");
            // Reset before trying, so a connection that arrives after a failed try still wakes us.
            ResetEvent(acceptEv_.get());
            SOCKET c = ::accept(s_, nullptr, nullptr);
            if (c != INVALID_SOCKET) {
                // An accepted socket inherits the listener's event selection and
                // non-blocking mode; ours are plain sockets driven by overlapped calls.
                WSAEventSelect(c, nullptr, 0);
                u_long blocking = 0;
                ioctlsocket(c, FIONBIO, &blocking);
                noInherit(c);
                return std::unique_ptr<Socket>(new WinSocket(c));
            }
            int e = WSAGetLastError();
            if (e == WSAECONNRESET || e == WSAEINTR) continue;
            if (e != WSAEWOULDBLOCK) {
                if (closed_) return failf("use of closed network connection");
                return failf("accept: {}", wsaText(e));
            }
            HANDLE hs[2] = {acceptEv_.get(), closeEv_.get()};
            WaitForMultipleObjects(2, hs, FALSE, INFINITE);
        }
    }

    void close() override {
        if (closed_.exchange(true)) return;
        if (closeEv_) SetEvent(closeEv_.get());
    }

    SocketAddress address() const override { return addr_; }

private:
    SOCKET s_;
    std::atomic<bool> closed_{false};
    Handle acceptEv_, closeEv_;
    std::mutex acceptMu_;
    SocketAddress addr_;
};

}  // namespace

Result<std::unique_ptr<Listener>> listenTCP(const std::string& addr) {
    if (!winsockReady()) return failf("listen tcp {}: winsock could not be started", addr);
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return failf("listen tcp {}: missing port in address", addr);
    std::string host = addr.substr(0, colon);
    std::string port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
    if (gai != 0) return failf("listen tcp {}: {}", addr, wsaText(gai));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> resGuard(res, freeaddrinfo);
    // Prefer IPv4 for names like "localhost", as a browser will try it first; with no host
    // at all, one dual-stack IPv6 socket takes both families.
    // (A machine without IPv6 falls back to the next address.)
    std::vector<addrinfo*> order;
    for (auto* p = res; p; p = p->ai_next)
        if (p->ai_family == (host.empty() ? AF_INET6 : AF_INET)) order.push_back(p);
    for (auto* p = res; p; p = p->ai_next)
        if (p->ai_family != (host.empty() ? AF_INET6 : AF_INET)) order.push_back(p);
    SOCKET s = INVALID_SOCKET;
    std::string problem = "no address";
    for (auto* pick : order) {
        s = WSASocketW(pick->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s == INVALID_SOCKET) {
            problem = "socket: " + wsaText(WSAGetLastError());
            continue;
        }
        noInherit(s);
        // Windows' SO_REUSEADDR would let us bind a port another program is using; exclusive
        // use makes a taken port fail as it should.
        BOOL one = TRUE;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
        if (pick->ai_family == AF_INET6 && host.empty()) {
            DWORD zero = 0;
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
        }
        if (::bind(s, pick->ai_addr, static_cast<int>(pick->ai_addrlen)) == 0 && ::listen(s, SOMAXCONN) == 0) break;
        int e = WSAGetLastError();
        problem = "bind: " + wsaText(e);
        closesocket(s);
        s = INVALID_SOCKET;
        // A taken port is taken for every family: report it rather than try another.
        if (e == WSAEADDRINUSE || e == WSAEACCES) break;
    }
    if (s == INVALID_SOCKET) return failf("listen tcp {}: {}", addr, problem);
    sockaddr_storage ss{};
    int len = sizeof ss;
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    return std::unique_ptr<Listener>(new WinListener(s, fromSockaddr(ss)));
}

}  // namespace platform
