// The server on Boost.Beast and Asio. One I/O thread (the one in serve()) owns every socket,
// parse, time-out and event stream; handlers run on the worker pool and hand their bytes to
// the I/O thread. Beast frames the requests; replies are framed by ReplyWriter, as the handler
// model needs them (buffered, flushed piece by piece, or streamed from a Feed).
#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <limits>
#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http/http.hpp"
#include "http/listen_address.hpp"
#include "http/query.hpp"
#include "http/reply_writer.hpp"
#include "http/worker_pool.hpp"
#include "platform/platform.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBodyPiece = 64 * 1024;
// A body this large leaves freed pages behind in the allocator unless they are handed back.
constexpr size_t kTrimAfter = 1 << 20;
// How much a refused client may still send, and for how long, before the connection closes anyway.
constexpr size_t kLingerBytes = 16 << 20;
constexpr std::chrono::seconds kLingerTime{5};

SocketAddress toAddress(const tcp::endpoint& ep) {
    SocketAddress a;
    auto ip = ep.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    a.ip = ip.to_string();
    a.port = ep.port();
    a.loopback = ip.is_loopback();
    a.unspecified = ip.is_unspecified();
    return a;
}

// Bytes every body in flight holds together.
class Budget {
public:
    explicit Budget(size_t limit) : limit_(limit) {}
    bool take(size_t n) {
        size_t used = used_.load();
        do {
            if (n > limit_ - std::min(limit_, used)) return false;
        } while (!used_.compare_exchange_weak(used, used + n));
        return true;
    }
    void give(size_t n) { used_ -= n; }

private:
    size_t limit_;
    std::atomic<size_t> used_{0};
};

class Conn;

}  // namespace

struct Server::Impl {
    Impl(Handler h, ServerOptions o)
        : handler(std::move(h)), opts(std::move(o)), pool(opts.maxWorkers), budget(opts.bodyBudget) {}

    void accept();
    void closeAll();
    void stopWhenIdle(std::shared_ptr<asio::steady_timer> t, Clock::time_point until) {
        if (active == 0 || Clock::now() >= until) return io.stop();
        t->expires_after(std::chrono::milliseconds(10));
        t->async_wait([this, t, until](boost::system::error_code) { stopWhenIdle(t, until); });
    }

    Handler handler;
    ServerOptions opts;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer retry{io};
    WorkerPool pool;
    Budget budget;
    Context serverCtx = Context::withCancel(Context::background());
    std::set<std::shared_ptr<Conn>> conns;  // I/O thread only
    std::atomic<bool> closing{false};
    std::atomic<bool> stopped{false};
    std::atomic<int> active{0};  // handlers running
};

namespace {

// One client connection. Everything but send runs on the I/O thread.
constexpr size_t kStreamWriteBytes = 256 * 1024;

class Conn : public std::enable_shared_from_this<Conn>, public ReplySink {
public:
    Conn(Server::Impl& srv, tcp::socket s) : srv_(srv), sock_(std::move(s)), timer_(srv.io) {
        boost::system::error_code ec;
        auto ep = sock_.remote_endpoint(ec);
        if (!ec) remote_ = toAddress(ep).ip;
    }

    void start() { readHeader(); }

    void close() {
        if (closed_) return;
        closed_ = true;
        cancelRequest();
        boost::system::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
        timer_.cancel();
        if (pingTimer_) pingTimer_->cancel();
        releaseBody();
        endStream();
        srv_.conns.erase(shared_from_this());
    }

    // From a handler on a worker thread.
    bool send(std::string data) override {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        asio::post(srv_.io, [self = shared_from_this(), data = std::move(data), done]() mutable {
            if (self->closed_) return done->set_value(false);
            auto buf = std::make_shared<std::string>(std::move(data));
            asio::async_write(self->sock_, asio::buffer(*buf),
                              [self, buf, done](boost::system::error_code ec, size_t) {
                                  if (ec) self->close();
                                  done->set_value(!ec);
                              });
        });
        // Once the I/O thread has stopped for good nothing will answer; a client that stops
        // reading gets the send limit, then loses the connection and frees this worker.
        const auto giveUp = Clock::now() + srv_.opts.sendTimeout;
        while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
            if (srv_.stopped) return false;
            if (Clock::now() >= giveUp) {
                asio::post(srv_.io, [self = shared_from_this()] { self->close(); });
                return false;
            }
        }
        return result.get();
    }

    // The handler returned (or failed); `rest` is what its reply still has to send. Handing
    // it over without waiting saves the worker a round trip to this thread per request.
    void handlerDone(bool mustClose, std::string rest) {
        asio::post(srv_.io, [self = shared_from_this(), mustClose, rest = std::move(rest)]() mutable {
            if (self->closed_ || rest.empty()) return self->afterReply(mustClose);
            auto buf = std::make_shared<std::string>(std::move(rest));
            asio::async_write(self->sock_, asio::buffer(*buf), [self, buf, mustClose](boost::system::error_code ec, size_t) {
                self->afterReply(mustClose || ec);
            });
        });
    }

    void afterReply(bool mustClose) {
        handling_ = false;
        releaseBody();
        if (closed_) return;
        cancelRequest();
        if (mustClose || peerGone_) return close();
        if (watching_) {
            // The pending read ends with operation_aborted and moves on to the next request.
            boost::system::error_code ec;
            sock_.cancel(ec);
        } else {
            waitNext();
        }
    }

    void beginStream(std::shared_ptr<Feed> feed, std::chrono::milliseconds interval, std::string ping,
                     bool chunked) override {
        asio::post(srv_.io, [self = shared_from_this(), feed = std::move(feed), interval, ping = std::move(ping),
                             chunked]() mutable {
            self->handling_ = false;
            self->releaseBody();
            if (self->closed_) {
                try {
                    feed->ended();
                } catch (...) {
                }
                return;
            }
            self->feed_ = std::move(feed);
            self->ping_ = std::move(ping);
            self->interval_ = interval;
            self->chunkedStream_ = chunked;
            std::weak_ptr<Conn> weak = self;
            auto exec = self->srv_.io.get_executor();
            self->feed_->setWake([weak, exec] {
                auto c = weak.lock();
                if (!c || c->wakePosted_.exchange(true)) return;
                asio::post(exec, [c] {
                    c->wakePosted_ = false;
                    c->pump();
                });
            });
            self->pingTimer_.emplace(self->srv_.io);
            self->nextPing_ = Clock::now() + interval;
            self->armPing();
            self->pump();
        });
    }

    void cancelRequest() {
        if (reqCtx_) reqCtx_->cancel();
    }

private:
    // ---- reading requests ----------------------------------------------------------------
    void waitNext() {
        if (buf_.size() > 0) return readHeader();
        // Keep-alive: nothing sent yet, so the idle limit rather than the header limit. A read
        // rather than a readiness wait, which Asio on Windows serves with a thread of its own.
        armTimer(srv_.opts.idleTimeout);
        sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
            if (self->closed_) return;
            self->disarm();
            if (ec) return self->close();
            self->buf_.commit(n);
            self->waitNext();
        });
    }

    // One time limit at a time; a limit that fired just as its wait ended (its handler already
    // queued, so cancel() cannot stop it) is told apart by its generation.
    void armTimer(Clock::time_point at) {
        uint64_t gen = ++timerGen_;
        timer_.expires_at(at);
        timer_.async_wait([weak = weak_from_this(), gen](boost::system::error_code ec) {
            auto c = weak.lock();
            if (!ec && c && c->timerGen_ == gen) c->close();
        });
    }
    void armTimer(std::chrono::milliseconds d) { armTimer(Clock::now() + d); }
    void disarm() {
        ++timerGen_;
        timer_.cancel();
    }

    void readHeader() {
        bodyDeadline_ = {};
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.maxHeaderBytes));
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        armTimer(srv_.opts.readHeaderTimeout);
        bhttp::async_read_header(sock_, buf_, *parser_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
            if (self->closed_) return;
            self->disarm();
            self->onHeader(ec);
        });
    }

    void refuse(int status, std::string_view msg) { sendAndClose(simpleReply(status, msg, srv_.opts.replyHeaders)); }

    void sendAndClose(std::string bytes) {
        auto buf = std::make_shared<std::string>(std::move(bytes));
        asio::async_write(sock_, asio::buffer(*buf), [self = shared_from_this(), buf](boost::system::error_code ec, size_t) {
            if (ec || self->closed_) return self->close();
            self->linger();
        });
    }

    // Closing while the client still sends (the rest of an oversized header, a refused body)
    // makes the system answer with a reset, which can destroy our reply before the client has
    // read it. So: stop sending, and read and drop what still comes, within bounds, then close.
    void linger() {
        boost::system::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_send, ec);
        lingerLeft_ = kLingerBytes;
        armTimer(kLingerTime);
        lingerRead();
    }
    void lingerRead() {
        if (!lingerBuf_) lingerBuf_ = std::make_unique<std::array<char, 16384>>();
        sock_.async_read_some(asio::buffer(*lingerBuf_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
            if (self->closed_) return;
            if (ec || n >= self->lingerLeft_) return self->close();
            self->lingerLeft_ -= n;
            self->lingerRead();
        });
    }

    void onHeader(boost::system::error_code ec);

    bool reserve(size_t n) {
        if (!srv_.budget.take(n)) return false;
        reserved_ += n;
        return true;
    }

    void releaseBody() {
        bool large = req_.body.capacity() >= kTrimAfter;
        std::string().swap(req_.body);
        if (reserved_) srv_.budget.give(reserved_);
        reserved_ = 0;
        if (large) platform::releaseFreeMemory();
    }

    void readBody() {
        if (bodyDeadline_ == Clock::time_point{}) bodyDeadline_ = Clock::now() + srv_.opts.readBodyTimeout;
        piece_.resize(kBodyPiece);
        auto& body = parser_->get().body();
        body.data = piece_.data();
        body.size = piece_.size();
        armTimer(bodyDeadline_);
        bhttp::async_read(sock_, buf_, *parser_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
            if (self->closed_) return;
            self->disarm();
            self->onBody(ec);
        });
    }

    void onBody(boost::system::error_code ec) {
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
            bool clientGone = ec == asio::error::eof || ec == bhttp::error::partial_message ||
                              ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
            return clientGone ? close() : refuse(400, "400 Bad Request");
        }
        size_t got = piece_.size() - parser_->get().body().size;
        size_t room = srv_.opts.maxBody - std::min(srv_.opts.maxBody, req_.body.size());
        size_t take = std::min(got, room);
        if (req_.body.size() + take > reserved_) {
            size_t more = std::max(req_.body.size() + take - reserved_, std::min(reserved_, srv_.opts.maxBody - reserved_));
            if (!reserve(more)) return refuse(503, "server busy: too many uploads at once");
        }
        req_.body.append(piece_.data(), take);
        if (take < got) {
            // Cut at the limit: the rest is never read, so the connection cannot carry another request.
            req_.bodyTruncated = true;
            closeAfter_ = true;
            return dispatch();
        }
        if (parser_->is_done()) return dispatch();
        readBody();
    }

    // ---- running the handler -------------------------------------------------------------
    void dispatch();
    std::shared_ptr<ReplyWriter> makeWriter(std::shared_ptr<Conn> live);
    static std::string deferredReply(ReplyWriter& w, bool keep);

    // While the handler runs a read stays pending: the client leaving ends the request's
    // context, and pipelined bytes wait in the buffer for their turn.
    void watch() {
        if (buf_.size() >= buf_.max_size() - 4096) return;  // full: nothing more can be learnt
        watching_ = true;
        sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
            self->watching_ = false;
            if (self->closed_) return;
            if (!ec) {
                self->buf_.commit(n);
                if (self->handling_ || self->feed_) return self->watch();
                return self->waitNext();
            }
            if (ec == asio::error::operation_aborted && !self->handling_ && !self->feed_) return self->waitNext();
            if (ec == asio::error::operation_aborted) return;
            self->peerGone_ = true;
            self->cancelRequest();
            if (!self->handling_) self->close();
        });
    }

    // ---- event streams ---------------------------------------------------------------------
    void armPing() {
        pingTimer_->expires_at(nextPing_);
        pingTimer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            auto c = weak.lock();
            if (!c || !c->feed_) return;
            c->pingDue_ = true;
            c->nextPing_ += c->interval_;
            if (c->nextPing_ < Clock::now()) c->nextPing_ = Clock::now() + c->interval_;
            c->armPing();
            c->pump();
        });
    }

    void pump() {
        if (!feed_ || writing_ || closed_) return;
        std::string out;
        bool end = false;
        try {
            for (;;) {
                auto piece = feed_->take();
                if (piece.kind == Feed::Piece::End) {
                    end = true;
                    break;
                }
                if (piece.kind == Feed::Piece::Empty) break;
                out += *piece.text;
                // A feed that always has more (a file) is sent a piece a write, as the client reads.
                if (out.size() >= kStreamWriteBytes) break;
            }
        } catch (const std::exception& e) {
            logLine("event stream failed: {}", e.what());
            return close();
        }
        if (pingDue_ && !end) {
            out += ping_;
            pingDue_ = false;
        }
        std::string framed;
        if (chunkedStream_) {
            if (!out.empty()) framed = fmt::format("{:x}\r\n{}\r\n", out.size(), out);
            if (end) framed += "0\r\n\r\n";
        } else {
            framed = std::move(out);
        }
        if (framed.empty()) {
            if (end) close();
            return;
        }
        writing_ = true;
        auto buf = std::make_shared<std::string>(std::move(framed));
        asio::async_write(sock_, asio::buffer(*buf), [self = shared_from_this(), buf, end](boost::system::error_code ec, size_t) {
            self->writing_ = false;
            if (ec || end) return self->close();
            self->pump();
        });
    }

    void endStream() {
        if (!feed_) return;
        auto f = std::move(feed_);
        feed_ = nullptr;
        try {
            f->setWake(nullptr);
            f->ended();
        } catch (const std::exception& e) {
            logLine("event stream end failed: {}", e.what());
        }
    }

    Server::Impl& srv_;
    tcp::socket sock_;
    asio::steady_timer timer_;
    beast::flat_buffer buf_{256 * 1024};
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
    std::vector<char> piece_;
    Request req_;
    std::string remote_;
    std::optional<Context> reqCtx_;  // of the request being handled (never background: that cancels all)
    Clock::time_point bodyDeadline_{};
    size_t reserved_ = 0;
    size_t lingerLeft_ = 0;
    std::unique_ptr<std::array<char, 16384>> lingerBuf_;
    uint64_t timerGen_ = 0;
    bool closed_ = false;
    bool head_ = false;
    bool http10_ = false;
    bool closeAfter_ = false;
    bool handling_ = false;
    bool watching_ = false;
    bool peerGone_ = false;

    std::shared_ptr<Feed> feed_;
    std::optional<asio::steady_timer> pingTimer_;
    Clock::time_point nextPing_;
    std::chrono::milliseconds interval_{20000};
    std::string ping_;
    std::atomic<bool> wakePosted_{false};
    bool writing_ = false;
    bool pingDue_ = false;
    bool chunkedStream_ = true;

};

std::shared_ptr<ReplyWriter> Conn::makeWriter(std::shared_ptr<Conn> live) {
    return std::make_shared<ReplyWriter>(std::move(live), head_, http10_, closeAfter_, srv_.opts.replyHeaders);
}

std::string Conn::deferredReply(ReplyWriter& w, bool keep) {
    if (!keep) {
        w.header().erase("Connection");
        w.header().emplace("Connection", "close");
    }
    w.finish();
    return w.takeDeferred();
}

void Conn::onHeader(boost::system::error_code ec) {
    if (ec == bhttp::error::header_limit) return refuse(431, "431 Request Header Fields Too Large");
    if (ec == bhttp::error::bad_version) return refuse(505, "505 HTTP Version Not Supported");
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == bhttp::error::partial_message)
        return close();
    if (ec) return refuse(400, "400 Bad Request");

    auto& msg = parser_->get();
    unsigned version = msg.version();
    if (version != 10 && version != 11) return refuse(505, "505 HTTP Version Not Supported");
    bool http10 = version == 10;

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (auto& f : msg) req.headers.emplace(std::string(f.name_string()), std::string(f.value()));

    // Framing Beast leaves to us: a coding other than chunked cannot be read at all, and
    // a length beside a coding is the classic smuggling pair.
    auto te = msg.find(bhttp::field::transfer_encoding);
    if (te != msg.end()) {
        if (msg.find(bhttp::field::content_length) != msg.end()) return refuse(400, "400 Bad Request");
        for (auto& coding : split(te->value(), ","))
            if (toLower(trim(coding)) != "chunked") return refuse(501, "501 Not Implemented");
        if (http10) return refuse(400, "400 Bad Request");
    }
    if (!http10 && !req.hasHeader("Host")) return refuse(400, "400 Bad Request");
    // Two of either leave it open which one the guard judged and which one a handler reads.
    if (msg.count(bhttp::field::host) > 1 || msg.count(bhttp::field::origin) > 1) return refuse(400, "400 Bad Request");
    std::string_view target = req.target;
    if (target.empty() || target.front() != '/') return refuse(400, "400 Bad Request");
    auto q = target.find('?');
    req.path = percentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) {
        req.rawQuery = std::string(target.substr(q + 1));
        parseQuery(req.rawQuery, req.query);
    }
    req.remoteAddr = remote_;
    head_ = req.method == "HEAD";
    http10_ = http10;
    closeAfter_ = http10 || !msg.keep_alive();
    req_ = std::move(req);

    if (srv_.opts.admit) {
        auto w = makeWriter(nullptr);
        bool answered = false;
        try {
            answered = srv_.opts.admit(*w, req_);
        } catch (const std::exception& e) {
            logLine("request refused: {}", e.what());
            return refuse(500, "500 Internal Server Error");
        }
        if (answered) {
            // A refused body stays unread, so only a request without one keeps its connection.
            bool keep = parser_->is_done() && !closeAfter_;
            auto bytes = deferredReply(*w, keep);
            if (!keep) return sendAndClose(std::move(bytes));
            auto buf = std::make_shared<std::string>(std::move(bytes));
            asio::async_write(sock_, asio::buffer(*buf), [self = shared_from_this(), buf](boost::system::error_code ec, size_t) {
                if (self->closed_) return;
                if (ec) return self->close();
                self->waitNext();
            });
            return;
        }
    }

    if (parser_->is_done()) return dispatch();
    auto len = parser_->content_length();
    size_t want = len ? static_cast<size_t>(std::min<std::uint64_t>(*len, srv_.opts.maxBody)) : kBodyPiece;
    if (!reserve(want)) return refuse(503, "server busy: too many uploads at once");
    if (len) req_.body.reserve(want);
    auto expect = msg.find(bhttp::field::expect);
    if (expect != msg.end() && toLower(trim(expect->value())) == "100-continue" && !http10) {
        auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
        asio::async_write(sock_, asio::buffer(*cont), [self = shared_from_this(), cont](boost::system::error_code ec, size_t) {
            if (self->closed_) return;
            if (ec) return self->close();
            self->readBody();
        });
        return;
    }
    readBody();
}

void Conn::dispatch() {
    parser_.reset();
    piece_ = {};
    reqCtx_ = Context::withCancel(srv_.serverCtx);
    req_.ctx = *reqCtx_;
    handling_ = true;
    auto self = shared_from_this();
    auto w = makeWriter(self);
    auto req = std::make_shared<Request>(std::move(req_));
    req_ = Request{};
    // The body now belongs to the handler's request; its reservation stays until the reply is done.
    srv_.active++;
    bool queued = srv_.pool.submit([self, w, req, &srv = srv_]() mutable {
        try {
            srv.handler(*w, *req);
            w->finish();
        } catch (const std::exception& e) {
            logLine("{} {}: {}", req->method, req->path, e.what());
            w->fail();
        } catch (...) {
            logLine("{} {}: unknown failure", req->method, req->path);
            w->fail();
        }
        bool large = req->body.capacity() >= kTrimAfter;
        req.reset();
        if (large) platform::releaseFreeMemory();
        if (!w->streaming()) self->handlerDone(w->mustClose(), w->takeDeferred());
        srv.active--;
    });
    if (!queued) {
        srv_.active--;
        handling_ = false;
        logLine("no thread for {} {}", req->method, req->path);
        return refuse(503, "server busy: no thread available");
    }
    watch();
}

}  // namespace

void Server::Impl::accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
        if (closing) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly rather than stop serving.
            retry.expires_after(std::chrono::milliseconds(20));
            retry.async_wait([this](boost::system::error_code e) {
                if (!e && !closing) accept();
            });
            return;
        }
        if (conns.size() >= opts.maxConnections) {
            auto sock = std::make_shared<tcp::socket>(std::move(s));
            auto reply = std::make_shared<std::string>(simpleReply(503, "server busy: too many connections", opts.replyHeaders));
            asio::async_write(*sock, asio::buffer(*reply), [sock, reply](boost::system::error_code, size_t) {
                boost::system::error_code ignored;
                sock->shutdown(tcp::socket::shutdown_both, ignored);
                sock->close(ignored);
            });
        } else {
            auto c = std::make_shared<Conn>(*this, std::move(s));
            conns.insert(c);
            c->start();
        }
        accept();
    });
}

void Server::Impl::closeAll() {
    boost::system::error_code ec;
    acceptor.close(ec);
    retry.cancel();
    auto all = conns;
    for (auto& c : all) c->close();
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(handler), std::move(opts))) {}

Server::~Server() {
    close();
    impl_->stopped = true;
}

Result<SocketAddress> Server::listen(const std::string& addr) {
    auto parsed = parseListenAddress(addr);
    if (!parsed) return std::unexpected(parsed.error());
    const std::string& host = parsed->host;
    const std::string& port = parsed->port;
    boost::system::error_code ec;
    tcp::endpoint ep;
    if (host.empty()) {
        long long p = 0;
        if (!port.empty()) parseInt64(port, p);
        ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
    } else {
        tcp::resolver resolver(impl_->io);
        auto results = resolver.resolve(host, port.empty() ? "0" : port,
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec || results.empty()) return failf("listen tcp {}: {}", addr, ec ? ec.message() : "no address");
        ep = results.begin()->endpoint();
        // Prefer IPv4 for names like "localhost", as a browser will try it first.
        for (auto& r : results)
            if (r.endpoint().address().is_v4()) {
                ep = r.endpoint();
                break;
            }
    }
    auto& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (ec) return failf("listen tcp {}: socket: {}", addr, ec.message());
#if !defined(BOOST_ASIO_WINDOWS)
    // On Windows this would let a second program take the port too.
    a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        a.close(ignored);
        return failf("listen tcp {}: bind: {}", addr, ec.message());
    }
    auto bound = a.local_endpoint(ec);
    if (ec) return failf("listen tcp {}: {}", addr, ec.message());
    return toAddress(bound);
}

Status Server::serve() {
    auto& s = *impl_;
    asio::post(s.io, [&s] {
        if (s.closing) return s.closeAll();
        s.accept();
    });
    try {
        s.io.run();
    } catch (const std::exception& e) {
        s.stopped = true;
        return failf("serving stopped: {}", e.what());
    }
    s.stopped = true;
    return ok();
}

void Server::close() {
    auto& s = *impl_;
    if (s.closing.exchange(true)) return;
    s.serverCtx.cancel();
    asio::post(s.io, [&s] {
        s.closeAll();
        // Handlers whose contexts have ended get a moment to unwind, then serving ends regardless.
        s.stopWhenIdle(std::make_shared<asio::steady_timer>(s.io), Clock::now() + std::chrono::seconds(2));
    });
}

}  // namespace http
