#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace testing_support {

namespace {

int connectTo(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string h = host;
    if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    if (getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (auto* p = res; p; p = p->ai_next) {
        fd = ::socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, p->ai_addr, p->ai_addrlen) == 0) break;
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

bool sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t k = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (k <= 0) return false;
        off += static_cast<size_t>(k);
    }
    return true;
}

// Reads what is available within timeout; false on EOF/time-out/error.
bool readSome(int fd, std::string& into, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) return false;
    into.append(buf, static_cast<size_t>(k));
    return true;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Parses status line and headers from `data` (which holds at least the head).
size_t parseHead(const std::string& data, HttpResponse& r) {
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return std::string::npos;
    std::string head = data.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    std::string status = head.substr(0, lineEnd);
    auto sp = status.find(' ');
    r.status = sp == std::string::npos ? 0 : std::atoi(status.c_str() + sp + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto c = line.find(':');
        if (c != std::string::npos) {
            std::string v = line.substr(c + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            r.headers.emplace(lower(line.substr(0, c)), v);
        }
        pos = e + 2;
    }
    return end + 4;
}

// De-chunks as much of `raw` as is complete into `out`; true when the last chunk was seen.
bool dechunk(std::string& raw, std::string& out) {
    for (;;) {
        size_t e = raw.find("\r\n");
        if (e == std::string::npos) return false;
        size_t n = std::strtoul(raw.substr(0, e).c_str(), nullptr, 16);
        if (n == 0) {
            if (raw.size() < e + 4) return false;
            raw.erase(0, e + 4);
            return true;
        }
        if (raw.size() < e + 2 + n + 2) return false;
        out.append(raw, e + 2, n);
        raw.erase(0, e + 2 + n + 2);
    }
}

}  // namespace

std::string HttpResponse::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
}

std::string urlEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

HttpResponse HttpClient::send(const HttpRequest& req) const {
    HttpResponse r;
    int fd = connectTo(host_, port_);
    if (fd < 0) return r;
    std::string msg = req.method + " " + req.target + " HTTP/1.1\r\n";
    bool hasHost = false, hasLen = false;
    for (auto& [k, v] : req.headers) {
        if (lower(k) == "host") hasHost = true;
        if (lower(k) == "content-length") hasLen = true;
        msg += k + ": " + v + "\r\n";
    }
    if (!hasHost && req.defaultHost) msg += "Host: " + hostPort() + "\r\n";
    if (!hasLen && (!req.body.empty() || req.method == "POST")) msg += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    msg += "Connection: close\r\n\r\n";
    msg += req.body;
    if (!sendAll(fd, msg)) {
        ::close(fd);
        return r;
    }
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + req.timeout;
    size_t bodyStart = std::string::npos;
    while (bodyStart == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readSome(fd, data, left)) break;
        bodyStart = parseHead(data, r);
    }
    if (bodyStart == std::string::npos) {
        ::close(fd);
        r.status = 0;
        return r;
    }
    std::string rest = data.substr(bodyStart);
    bool head = req.method == "HEAD" || r.status == 304 || r.status == 204;
    if (!head) {
        bool chunked = lower(r.header("transfer-encoding")).find("chunked") != std::string::npos;
        long long len = r.header("content-length").empty() ? -1 : std::atoll(r.header("content-length").c_str());
        for (;;) {
            if (chunked) {
                std::string copy = rest, out;
                if (dechunk(copy, out)) {
                    r.body = out;
                    break;
                }
            } else if (len >= 0 && static_cast<long long>(rest.size()) >= len) {
                r.body = rest.substr(0, static_cast<size_t>(len));
                break;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(fd, rest, left)) {
                if (!chunked) r.body = rest;  // close-delimited
                break;
            }
        }
    }
    ::close(fd);
    return r;
}

std::string HttpClient::raw(const std::string& bytes, std::chrono::milliseconds timeout) const {
    int fd = connectTo(host_, port_);
    if (fd < 0) return "";
    sendAll(fd, bytes);
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readSome(fd, data, left)) break;
    }
    ::close(fd);
    return data;
}

EventStream::EventStream(const std::string& host, int port, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
    fd_ = connectTo(host, port);
    if (fd_ < 0) return;
    std::string msg = "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n";
    for (auto& [k, v] : headers) msg += k + ": " + v + "\r\n";
    msg += "Accept: text/event-stream\r\n\r\n";
    if (!sendAll(fd_, msg)) return;
    HttpResponse r;
    size_t start = std::string::npos;
    std::string data;
    while (start == std::string::npos) {
        if (!readSome(fd_, data, std::chrono::seconds(10))) return;
        start = parseHead(data, r);
    }
    status_ = r.status;
    chunked_ = lower(r.header("transfer-encoding")).find("chunked") != std::string::npos;
    raw_ = data.substr(start);
}

EventStream::~EventStream() { close(); }

void EventStream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool EventStream::fill(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    if (!readSome(fd_, raw_, timeout)) return false;
    return true;
}

std::optional<std::string> EventStream::next(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (chunked_) dechunk(raw_, decoded_);
        else {
            decoded_ += raw_;
            raw_.clear();
        }
        size_t e = decoded_.find("\n\n");
        if (e != std::string::npos) {
            std::string block = decoded_.substr(0, e);
            decoded_.erase(0, e + 2);
            return block;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
}

}  // namespace testing_support
