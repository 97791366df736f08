/*
 * Turns what a handler writes into HTTP/1.1 bytes. Body text gathers in a buffer, and the first
 * flush fixes the framing and sends the headers. A reply finished without an earlier flush
 * therefore gets an exact Content-Length, while one flushed early without a declared length is
 * chunked, or ends with the connection in HTTP/1.0. The bytes finish() produces wait in deferred_
 * for the caller to take.
 */
#include "http/reply_writer.hpp"

#include <fmt/format.h>

#include "util/strings.hpp"

namespace http {

std::string simpleReply(int status, std::string_view msg, const Headers& extra) {
    std::string body = std::string(msg) + "\n";
    std::string more;
    for (auto& [k, v] : extra) more += k + ": " + v + "\r\n";
    return fmt::format(
        "HTTP/1.1 {} {}\r\nDate: {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
        "nosniff\r\n{}Connection: close\r\nContent-Length: {}\r\n\r\n{}",
        status, statusText(status), httpDate(std::chrono::system_clock::now()), more, body.size(), body);
}

void ReplyWriter::writeHeader(int status) {
    if (!headersSent_ && !statusSet_) {
        status_ = status;
        statusSet_ = true;
    }
}

bool ReplyWriter::write(std::string_view data) {
    if (failed_) return false;
    if (!statusSet_) writeHeader(200);
    buf_.append(data);
    // Until the headers are out the buffer only grows, so that finish() can still count the whole
    // body.
    if (headersSent_ && buf_.size() >= 65536) return flush();
    return true;
}

bool ReplyWriter::flush() {
    if (failed_) return false;
    if (!statusSet_) writeHeader(200);
    std::string out;
    if (!headersSent_) {
        auto cl = headers_.find("Content-Length");
        if (cl == headers_.end() && !bodyless()) {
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
    // A HEAD reply drops its body here, after its headers were worked out. An empty buffer must
    // write no chunk, because a zero-size chunk ends the body.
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
    return send(std::move(out));
}

void ReplyWriter::stream(std::shared_ptr<Feed> feed, std::chrono::milliseconds interval, std::string ping) {
    // The feed must hear ended() on each way out that does not hand it to the sink.
    if (!sink_ || head_) {
        if (head_) finish();
        feed->ended();
        return;
    }
    if (!flush()) {
        feed->ended();
        return;
    }
    // From here the sink writes the body, so finish() must add nothing.
    streaming_ = true;
    sink_->beginStream(std::move(feed), interval, std::move(ping), chunked_);
}

void ReplyWriter::finish() {
    if (failed_ || streaming_) return;
    collect_ = true;
    if (!headersSent_) {
        if (!statusSet_) writeHeader(200);
        // Set before flush(), which would otherwise choose chunked framing or closing.
        if (headers_.find("Content-Length") == headers_.end() && !bodyless())
            headers_.emplace("Content-Length", std::to_string(buf_.size()));
        flush();
    } else {
        flush();
        if (chunked_ && !head_ && !failed_) send("0\r\n\r\n");
    }
    // With 10 bytes declared and 7 sent, a client would read the start of the next reply as the
    // missing 3, so the connection cannot be reused.
    if (declared_ >= 0 && !head_ && sentBody_ != declared_) close_ = true;
}

void ReplyWriter::fail() {
    if (headersSent_) {
        failed_ = true;
        return;
    }
    headers_.clear();
    buf_.clear();
    // Reopens the status, since writeHeader() keeps the first one set.
    statusSet_ = false;
    writeHeader(500);
    plainError(*this, 500, "internal server error");
    finish();
}

bool ReplyWriter::send(std::string out) {
    if (out.empty()) return true;
    if (!sink_ || collect_) {
        deferred_ += out;
        return true;
    }
    if (!sink_->send(std::move(out))) failed_ = true;
    return !failed_;
}

std::string ReplyWriter::head() {
    // Replaces whatever the handler set, and comes before base_ is merged, so that close_ decides.
    if (close_) headers_.erase("Connection"), headers_.emplace("Connection", "close");
    if (!headers_.contains("Date")) headers_.emplace("Date", httpDate(std::chrono::system_clock::now()));
    for (auto& [k, v] : base_)
        if (!headers_.contains(k)) headers_.emplace(k, v);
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

void plainError(ResponseWriter& w, int status, std::string_view message) {
    w.header().erase("Content-Type");
    w.header().emplace("Content-Type", "text/plain; charset=utf-8");
    w.header().erase("X-Content-Type-Options");
    w.header().emplace("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    w.write(message);
    w.write("\n");
}

}  // namespace http
