#pragma once
// The HTTP/1.1 server's handler model: a handler runs on a bounded worker pool, its
// request's Context ends when the client goes away or the server closes, and it either lets
// the reply be buffered (Content-Length) or flushes it piece by piece. Long-lived replies
// (event streams) are handed to the server with stream() and cost no thread while open.
// Boost.Beast and Asio stay inside server.cpp.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace http {

// An address the server listens on.
struct SocketAddress {
    std::string ip;  // textual IP, without brackets
    int port = 0;
    bool loopback = false;
    bool unspecified = false;  // 0.0.0.0 or ::
};

struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;

struct Request {
    std::string method;
    std::string target;   // as sent: path and query
    std::string path;     // percent-decoded path
    std::string rawQuery;
    std::multimap<std::string, std::string> query;  // decoded, in order
    Headers headers;
    std::string body;     // at most the server's body limit
    bool bodyTruncated = false;
    std::string remoteAddr;
    Context ctx = Context::background();  // ends when the client goes away or the server stops
    std::map<std::string, std::string> pathParams;  // {id} segments filled by the router

    std::string header(const std::string& name) const;  // first value or ""
    bool hasHeader(const std::string& name) const;
    std::string queryValue(const std::string& name) const;  // first value or ""
    bool hasQuery(const std::string& name) const;
    // Values of every cookie named `name`, in the order sent (a browser sends one per path,
    // and another site of the same host may have set some of them).
    std::vector<std::string> cookies(const std::string& name) const;
};

// The source of a reply that stays open after its handler returned.
class Feed {
public:
    struct Piece {
        enum Kind { Data, Empty, End } kind;
        std::shared_ptr<const std::string> text;
    };
    virtual ~Feed() = default;
    // What to send next, without waiting; after Empty the feed calls the wake function once
    // something arrives (or the feed ends). Called by one thread at a time.
    virtual Piece take() = 0;
    virtual void setWake(std::function<void()> wake) = 0;
    // The stream is over (End taken, client gone, write failed, server closed); called once.
    virtual void ended() = 0;
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers& header() = 0;
    // Sets the status; only the first call (before anything is sent) counts.
    virtual void writeHeader(int status) = 0;
    // Appends body bytes (sent on flush or at the end); false once the connection failed.
    virtual bool write(std::string_view data) = 0;
    // Sends what is buffered now (headers first); false once the connection failed.
    virtual bool flush() = 0;
    virtual int status() const = 0;
    // Sends what is buffered, then writes whatever `feed` yields until it ends, and `ping`
    // on a fixed beat of `interval`. The server returns at once and serves the stream without
    // a thread; this version serves it on the calling thread (writers kept in memory).
    virtual void stream(std::shared_ptr<Feed> feed, std::chrono::milliseconds interval, std::string ping);
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Decides on a request's headers alone, before any of its body is read; true when it
// answered the request itself (the body is then never read and the connection closes).
using Admit = std::function<bool(ResponseWriter&, Request&)>;

struct ServerOptions {
    std::chrono::milliseconds readHeaderTimeout{10000};
    std::chrono::milliseconds idleTimeout{5000};  // keep-alive wait between requests
    std::chrono::milliseconds readBodyTimeout{60000};
    // A handler's blocking send to a client that does not read ends after this.
    std::chrono::milliseconds sendTimeout{30000};
    size_t maxBody = 20 * 1024 * 1024;         // a longer body is cut (Request::bodyTruncated)
    size_t bodyBudget = 64 * 1024 * 1024;      // every body in flight together; beyond it: 503
    size_t maxHeaderBytes = 64 * 1024;         // beyond it: 431
    size_t maxConnections = 2048;              // the next one is answered 503 and closed
    size_t maxWorkers = 32;                    // handler threads, started as needed
    Admit admit;
    // On every reply, the server's own refusals included, unless the handler set the name.
    Headers replyHeaders;
};

class Server {
public:
    Server(Handler handler, ServerOptions opts = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Binds `addr` ("127.0.0.1:0", "[::1]:0", ":8080", "localhost:0"); the bound address.
    Result<SocketAddress> listen(const std::string& addr);
    // Serves on the calling thread (the I/O thread) until close().
    Status serve();
    // Closes the listener and every open connection at once; request contexts end. Any thread.
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Plain-text error reply: status, text/plain, nosniff, message + "\n".
void plainError(ResponseWriter& w, int status, std::string_view message);

std::string statusText(int status);
std::string percentDecode(std::string_view s, bool plusAsSpace);
// HTTP date (RFC 7231 IMF-fixdate) and its parser.
std::string httpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s);

}  // namespace http
