#pragma once
// A raw HTTP/1.1 client for tests: any method, any header (Host included), one request per
// connection, plus an event-stream reader.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct HttpResponse {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string header(const std::string& lowerName) const;
    bool ok() const { return status != 0; }
};

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given
    std::string body;
    bool defaultHost = true;  // add "Host: <host:port>" unless a Host header is given
    std::chrono::milliseconds timeout{120000};
};

class HttpClient {
public:
    HttpClient(std::string host, int port) : host_(std::move(host)), port_(port) {}
    HttpResponse send(const HttpRequest& req) const;
    // Sends raw bytes and reads until the server closes (or timeout).
    std::string raw(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

    std::string hostPort() const { return host_ + ":" + std::to_string(port_); }
    const std::string& host() const { return host_; }
    int port() const { return port_; }

private:
    std::string host_;
    int port_;
};

// An open event stream: reads "event:/data:" blocks and comment lines as they come.
class EventStream {
public:
    EventStream(const std::string& host, int port, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    bool connected() const { return fd_ >= 0 && status_ == 200; }
    int status() const { return status_; }
    // Next block (text between blank lines, e.g. "event: job\ndata: {...}" or ": hello");
    // nullopt on time-out or end of stream.
    std::optional<std::string> next(std::chrono::milliseconds timeout);
    void close();

private:
    bool fill(std::chrono::milliseconds timeout);
    int fd_ = -1;
    int status_ = 0;
    bool chunked_ = false;
    std::string raw_;      // bytes from the socket not yet de-chunked
    std::string decoded_;  // body text not yet returned
};

// Percent-encodes a query value.
std::string urlEncode(const std::string& s);

}  // namespace testing_support
