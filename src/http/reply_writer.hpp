#pragma once
// Reply framing: status line, headers, Content-Length or chunked bodies, HEAD and HTTP/1.0
// rules. Knows nothing of sockets: bytes go out through a ReplySink.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace http {

// Where a reply's bytes go: the connection, called from the handler's worker thread.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // Blocking send; false once the connection failed.
    virtual bool send(std::string bytes) = 0;
    // The connection serves `feed` from now on (headers already sent); returns at once.
    virtual void beginStream(std::shared_ptr<Feed> feed, std::chrono::milliseconds interval, std::string ping,
                             bool chunked) = 0;
};

// A complete plain-text reply that closes the connection, for refusals the server makes
// before any handler runs.
std::string simpleReply(int status, std::string_view msg, const Headers& extra);

// The handler's side of a reply. With no sink it only collects (the admit hook runs on the
// I/O thread and must not wait for its own thread).
class ReplyWriter final : public ResponseWriter {
public:
    ReplyWriter(std::shared_ptr<ReplySink> sink, bool head, bool http10, bool closeAfter, const Headers& base)
        : sink_(std::move(sink)), head_(head), http10_(http10), base_(base), close_(closeAfter) {}

    Headers& header() override { return headers_; }
    void writeHeader(int status) override;
    bool write(std::string_view data) override;
    bool flush() override;
    void stream(std::shared_ptr<Feed> feed, std::chrono::milliseconds interval, std::string ping) override;
    int status() const override { return status_; }

    // Completes the reply after the handler returned; what is left is collected for the
    // I/O thread to send (takeDeferred).
    void finish();
    // The handler failed: before the headers went out that is a 500; after, the reply
    // cannot be completed honestly, so the connection ends without the final chunk.
    void fail();

    bool streaming() const { return streaming_; }
    bool mustClose() const { return close_ || failed_; }
    std::string takeDeferred() { return std::move(deferred_); }

private:
    bool bodyless() const { return status_ == 304 || status_ == 204 || (status_ >= 100 && status_ < 200); }
    bool send(std::string out);
    std::string head();

    std::shared_ptr<ReplySink> sink_;
    bool head_;
    bool http10_;
    const Headers& base_;  // the server's reply headers; the server outlives every writer
    Headers headers_;
    std::string buf_, deferred_;
    int status_ = 200;
    bool statusSet_ = false;
    bool headersSent_ = false;
    bool chunked_ = false;
    bool failed_ = false;
    bool close_ = false;
    bool streaming_ = false;
    bool collect_ = false;
    long long declared_ = -1;
    long long sentBody_ = 0;
};

}  // namespace http
