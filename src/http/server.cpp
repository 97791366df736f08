#include <algorithm>
#include <condition_variable>

#include <fmt/format.h>

#include "http/http.hpp"
#include "util/strings.hpp"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// Reads from a socket through a small buffer, honouring an absolute deadline.
class Reader {
public:
    explicit Reader(platform::Socket& s) : s_(s) {}

    // Next line without CRLF; false on EOF/time-out/too long.
    bool readLine(std::string& line, Clock::time_point deadline, size_t& budget) {
        line.clear();
        for (;;) {
            auto nl = buf_.find('\n', pos_);
            if (nl != std::string::npos) {
                size_t len = nl - pos_;
                if (len > budget) return false;
                budget -= len + 1;
                line.assign(buf_, pos_, len);
                pos_ = nl + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            if (buf_.size() - pos_ > budget) return false;
            if (!fill(deadline)) return false;
        }
    }

    // Exactly n bytes (or fewer at EOF); false on time-out/EOF before n.
    // Moves piece by piece into `out`, so a large body is held once, not twice.
    bool readN(std::string& out, size_t n, Clock::time_point deadline) {
        out.reserve(out.size() + n);
        while (n > 0) {
            if (buf_.size() == pos_ && !fill(deadline)) return false;
            size_t take = std::min(n, buf_.size() - pos_);
            out.append(buf_, pos_, take);
            pos_ += take;
            n -= take;
        }
        return true;
    }

    bool skipN(size_t n, Clock::time_point deadline) {
        while (n > 0) {
            if (buf_.size() == pos_ && !fill(deadline)) return false;
            size_t take = std::min(n, buf_.size() - pos_);
            pos_ += take;
            n -= take;
        }
        return true;
    }

    bool buffered() const { return pos_ < buf_.size(); }

private:
    bool fill(Clock::time_point deadline) {
        if (pos_ > 0 && pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        } else if (pos_ > 65536) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        auto now = Clock::now();
        if (now >= deadline) return false;
        char tmp[16384];
        auto r = s_.recv(tmp, sizeof tmp, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                              std::chrono::milliseconds(1));
        if (!r || *r == 0) return false;
        buf_.append(tmp, *r);
        return true;
    }

    platform::Socket& s_;
    std::string buf_;
    size_t pos_ = 0;
};

class Writer final : public ResponseWriter {
public:
    Writer(platform::Socket& s, bool head, bool http10) : s_(s), head_(head), http10_(http10) {}

    Headers& header() override { return headers_; }

    void writeHeader(int status) override {
        if (!headersSent_ && !statusSet_) {
            status_ = status;
            statusSet_ = true;
        }
    }

    bool write(std::string_view data) override {
        if (failed_) return false;
        if (!statusSet_) writeHeader(200);
        buf_.append(data);
        if (headersSent_ && buf_.size() >= 65536) return flush();
        return true;
    }

    bool flush() override {
        if (failed_) return false;
        if (!statusSet_) writeHeader(200);
        std::string out;
        if (!headersSent_) {
            auto cl = headers_.find("Content-Length");
            bool bodyless = status_ == 304 || status_ == 204 || (status_ >= 100 && status_ < 200);
            if (cl == headers_.end() && !bodyless) {
                if (http10_) close_ = true;  // no chunked framing in 1.0: end by closing
                else {
                    chunked_ = true;
                    headers_.emplace("Transfer-Encoding", "chunked");
                }
            } else if (cl != headers_.end()) {
                long long n = 0;
                if (parseInt64(cl->second, n) && n >= 0) declared_ = n;
            }
            out = head();
            headersSent_ = true;
        }
        if (!head_ && !buf_.empty()) {
            if (chunked_) {
                out += fmt::format("{:x}\r\n", buf_.size());
                out += buf_;
                out += "\r\n";
            } else {
                out += buf_;
            }
            sentBody_ += static_cast<long long>(buf_.size());
        }
        buf_.clear();
        if (out.empty()) return true;
        if (!s_.sendAll(out)) {
            failed_ = true;
            return false;
        }
        return true;
    }

    // Completes the reply after the handler returned.
    void finish() {
        if (failed_) return;
        if (!headersSent_) {
            if (!statusSet_) writeHeader(200);
            bool bodyless = status_ == 304 || status_ == 204;
            if (headers_.find("Content-Length") == headers_.end() && !bodyless)
                headers_.emplace("Content-Length", std::to_string(buf_.size()));
            flush();
        } else {
            flush();
            if (chunked_ && !head_ && !failed_) {
                if (!s_.sendAll("0\r\n\r\n")) failed_ = true;
            }
        }
        if (declared_ >= 0 && !head_ && sentBody_ != declared_) close_ = true;
    }

    int status() const override { return status_; }
    bool failed() const { return failed_; }
    bool mustClose() const { return close_ || failed_; }
    void setClose() { close_ = true; }

private:
    std::string head() {
        if (close_) headers_.erase("Connection"), headers_.emplace("Connection", "close");
        std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status_, statusText(status_));
        for (auto& [k, v] : headers_) {
            h += k;
            h += ": ";
            h += v;
            h += "\r\n";
        }
        h += "\r\n";
        return h;
    }

    platform::Socket& s_;
    bool head_;
    bool http10_;
    Headers headers_;
    std::string buf_;
    int status_ = 200;
    bool statusSet_ = false;
    bool headersSent_ = false;
    bool chunked_ = false;
    bool failed_ = false;
    bool close_ = false;
    long long declared_ = -1;
    long long sentBody_ = 0;
};

void parseQuery(std::string_view raw, std::multimap<std::string, std::string>& out) {
    for (auto& part : split(raw, "&")) {
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string k = eq == std::string::npos ? part : part.substr(0, eq);
        std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
        out.emplace(percentDecode(k, true), percentDecode(v, true));
    }
}

void sendSimple(platform::Socket& s, int status, std::string_view msg) {
    std::string body = std::string(msg) + "\n";
    s.sendAll(fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                          "Content-Length: {}\r\n\r\n{}",
                          status, statusText(status), body.size(), body));
}

}  // namespace

struct Server::Conn {
    std::unique_ptr<platform::Socket> sock;
};

Server::Server(Handler handler, ServerOptions opts)
    : handler_(std::move(handler)), opts_(opts), serverCtx_(Context::withCancel(Context::background())) {}

Server::~Server() { close(); }

Status Server::serve(platform::Listener& listener) {
    {
        std::lock_guard lk(mu_);
        listener_ = &listener;
        // A close() that came before serving started (an early signal) still ends it.
        if (closed_) {
            listener.close();
            return ok();
        }
    }
    for (;;) {
        auto s = listener.accept();
        if (!s) {
            if (closed_) break;
            // Transient accept failures (e.g. out of descriptors) must not end serving.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        auto c = std::make_shared<Conn>();
        c->sock = std::move(*s);
        {
            std::lock_guard lk(mu_);
            if (closed_) {
                c->sock->shutdown();
                break;
            }
            conns_.insert(c);
        }
        active_++;
        std::thread([this, c] {
            runConn(c);
            {
                std::lock_guard lk(mu_);
                conns_.erase(c);
            }
            active_--;
        }).detach();
    }
    // Give handlers (whose contexts have ended) a moment to unwind before the caller tears down.
    for (int i = 0; i < 200 && active_ > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ok();
}

void Server::close() {
    std::set<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lk(mu_);
        if (closed_.exchange(true)) return;
        if (listener_) listener_->close();
        conns = conns_;
    }
    serverCtx_.cancel();
    for (auto& c : conns) c->sock->shutdown();
}

void Server::runConn(std::shared_ptr<Conn> c) {
    auto& sock = *c->sock;
    Reader rd(sock);
    bool first = true;
    while (!closed_) {
        // Wait for the next request: keep-alive connections idle out.
        if (!first && !rd.buffered() && !sock.waitReadable(opts_.idleTimeout)) break;
        if (closed_) break;
        first = false;
        auto headerDeadline = Clock::now() + opts_.readHeaderTimeout;
        size_t budget = opts_.maxHeaderBytes;

        std::string line;
        // Tolerate stray blank lines between requests.
        do {
            if (!rd.readLine(line, headerDeadline, budget)) return;
        } while (line.empty());

        Request req;
        auto parts = split(line, " ");
        if (parts.size() != 3 || !startsWith(parts[2], "HTTP/1.") || parts[1].empty()) {
            sendSimple(sock, 400, "400 Bad Request");
            return;
        }
        req.method = parts[0];
        req.target = parts[1];
        bool http10 = parts[2] == "HTTP/1.0";
        bool headerOK = true;
        for (;;) {
            if (!rd.readLine(line, headerDeadline, budget)) {
                if (budget == 0 || line.size() >= budget) sendSimple(sock, 431, "431 Request Header Fields Too Large");
                return;
            }
            if (line.empty()) break;
            auto colon = line.find(':');
            if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') {
                headerOK = false;
                continue;
            }
            req.headers.emplace(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
        }
        if (!headerOK || (!http10 && !req.hasHeader("Host"))) {
            sendSimple(sock, 400, "400 Bad Request");
            return;
        }

        // Target: origin form only ("/path?query").
        std::string_view target = req.target;
        if (target.front() != '/') {
            sendSimple(sock, 400, "400 Bad Request");
            return;
        }
        auto q = target.find('?');
        req.path = percentDecode(target.substr(0, q), false);
        if (q != std::string_view::npos) {
            req.rawQuery = std::string(target.substr(q + 1));
            parseQuery(req.rawQuery, req.query);
        }

        // Body: Content-Length or chunked; anything beyond the limit is cut and the
        // connection closed afterwards rather than read to the end.
        bool closeAfter = http10 || toLower(req.header("Connection")) == "close";
        auto bodyDeadline = Clock::now() + std::chrono::seconds(60);
        if (toLower(req.header("Transfer-Encoding")).find("chunked") != std::string::npos) {
            for (;;) {
                size_t lb = 4096;
                if (!rd.readLine(line, bodyDeadline, lb)) return;
                long long n = 0;
                auto semi = line.find(';');
                std::string hex = trim(std::string_view(line).substr(0, semi));
                char* end = nullptr;
                n = std::strtoll(hex.c_str(), &end, 16);
                if (hex.empty() || *end != '\0' || n < 0) {
                    sendSimple(sock, 400, "400 Bad Request");
                    return;
                }
                if (n == 0) {
                    do {
                        lb = 4096;
                        if (!rd.readLine(line, bodyDeadline, lb)) return;
                    } while (!line.empty());
                    break;
                }
                size_t room = opts_.maxBody - std::min(opts_.maxBody, req.body.size());
                if (static_cast<size_t>(n) > room) {
                    if (!rd.readN(req.body, room, bodyDeadline)) return;
                    req.bodyTruncated = true;
                    closeAfter = true;
                    break;
                }
                if (!rd.readN(req.body, static_cast<size_t>(n), bodyDeadline)) return;
                lb = 16;
                if (!rd.readLine(line, bodyDeadline, lb)) return;
            }
        } else if (req.hasHeader("Content-Length")) {
            long long n = 0;
            if (!parseInt64(req.header("Content-Length"), n) || n < 0) {
                sendSimple(sock, 400, "400 Bad Request");
                return;
            }
            size_t take = std::min(static_cast<size_t>(n), opts_.maxBody);
            if (!rd.readN(req.body, take, bodyDeadline)) return;
            if (static_cast<size_t>(n) > take) {
                req.bodyTruncated = true;
                closeAfter = true;
            }
        }

        req.remoteAddr = sock.peer().ip;
        Context reqCtx = Context::withCancel(serverCtx_);
        req.ctx = reqCtx;

        // Watch the socket while the handler runs: a client that goes away ends the request's context.
        std::mutex wmu;
        std::condition_variable wcv;
        bool handlerDone = false;
        bool peerGone = false;
        std::thread watcher([&] {
            std::unique_lock lk(wmu);
            while (!handlerDone) {
                lk.unlock();
                bool readable = sock.waitReadable(std::chrono::milliseconds(100));
                lk.lock();
                if (handlerDone) break;
                if (readable) {
                    if (sock.peerClosed()) {
                        peerGone = true;
                        reqCtx.cancel();
                        break;
                    }
                    // Pipelined data waiting: nothing to learn until the handler ends.
                    wcv.wait_for(lk, std::chrono::milliseconds(100), [&] { return handlerDone; });
                }
            }
        });

        Writer w(sock, req.method == "HEAD", http10);
        if (closeAfter) w.setClose();
        try {
            handler_(w, req);
        } catch (const std::exception& e) {
            if (w.status() == 200) {
                w.header().clear();
                w.writeHeader(500);
            }
        }
        w.finish();
        {
            std::lock_guard lk(wmu);
            handlerDone = true;
        }
        wcv.notify_all();
        watcher.join();
        reqCtx.cancel();
        if (w.mustClose() || closeAfter || peerGone) break;
    }
}

void plainError(ResponseWriter& w, int status, std::string_view message) {
    w.header().erase("Content-Type");
    w.header().emplace("Content-Type", "text/plain; charset=utf-8");
    w.header().erase("X-Content-Type-Options");
    w.header().emplace("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    w.write(message);
    w.write("\n");
}

std::string statusText(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Request Entity Too Large";
        case 416: return "Requested Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace http
