#pragma once
// A small HTTP/1.1 server with a Go-like handler model: every request runs on its own
// thread, its Context ends when the client goes away or the server closes, and a
// handler either lets the reply be buffered (Content-Length) or flushes it piece by piece.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace http {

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
    // Value of the first cookie named `name`; nullopt when absent.
    std::optional<std::string> cookie(const std::string& name) const;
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
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

struct ServerOptions {
    std::chrono::milliseconds readHeaderTimeout{10000};
    std::chrono::milliseconds idleTimeout{5000};  // keep-alive wait between requests
    size_t maxBody = 20 * 1024 * 1024;
    size_t maxHeaderBytes = 1 << 20;
};

class Server {
public:
    Server(Handler handler, ServerOptions opts = {});
    ~Server();
    // Serves until close(); returns an error only for a failure other than close().
    Status serve(platform::Listener& listener);
    // Closes the listener and every open connection at once; request contexts end.
    void close();

private:
    struct Conn;
    void runConn(std::shared_ptr<Conn> c);

    Handler handler_;
    ServerOptions opts_;
    std::mutex mu_;
    std::set<std::shared_ptr<Conn>> conns_;
    platform::Listener* listener_ = nullptr;
    std::atomic<bool> closed_{false};
    Context serverCtx_;
    std::atomic<int> active_{0};
};

// Plain-text error reply: status, text/plain, nosniff, message + "\n".
void plainError(ResponseWriter& w, int status, std::string_view message);

std::string statusText(int status);
std::string percentDecode(std::string_view s, bool plusAsSpace);
// HTTP date (RFC 7231 IMF-fixdate) and its parser.
std::string httpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s);

}  // namespace http
