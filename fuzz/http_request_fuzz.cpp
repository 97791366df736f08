// libFuzzer target: arbitrary bytes from a client through the real server loop (request line,
// headers, chunked and sized bodies, pipelining, the response writer), over an in-memory
// socket. The first input byte picks the read size so split reads are covered too.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "http/http.hpp"
#include "util/strings.hpp"

namespace {

struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool socketGone = false;
    std::string sent;
};

class MemSocket final : public platform::Socket {
public:
    MemSocket(std::string in, size_t chunk, std::shared_ptr<Shared> sh) : in_(std::move(in)), chunk_(chunk), sh_(sh) {}
    ~MemSocket() override {
        std::lock_guard lk(sh_->mu);
        sh_->socketGone = true;
        sh_->cv.notify_all();
    }
    Result<size_t> recv(char* buf, size_t n, std::chrono::milliseconds) override {
        std::lock_guard lk(mu_);
        if (shut_ || pos_ >= in_.size()) return size_t{0};
        size_t take = std::min({n, chunk_, in_.size() - pos_});
        std::memcpy(buf, in_.data() + pos_, take);
        pos_ += take;
        return take;
    }
    Status sendAll(std::string_view data) override {
        std::lock_guard lk(sh_->mu);
        if (sh_->sent.size() < (1 << 20)) sh_->sent.append(data);
        return ok();
    }
    bool peerClosed() override {
        std::lock_guard lk(mu_);
        return shut_ || pos_ >= in_.size();
    }
    bool waitReadable(std::chrono::milliseconds) override { return true; }
    void shutdown() override {
        std::lock_guard lk(mu_);
        shut_ = true;
    }
    platform::SocketAddress peer() const override { return {"127.0.0.1", 40000, true, false}; }

private:
    std::mutex mu_;
    std::string in_;
    size_t chunk_;
    size_t pos_ = 0;
    bool shut_ = false;
    std::shared_ptr<Shared> sh_;
};

// Hands out one connection, then waits until it is finished and stops the server.
class OneShotListener final : public platform::Listener {
public:
    OneShotListener(std::unique_ptr<platform::Socket> s, std::shared_ptr<Shared> sh, http::Server*& server)
        : s_(std::move(s)), sh_(std::move(sh)), server_(server) {}
    Result<std::unique_ptr<platform::Socket>> accept() override {
        if (s_) return std::move(s_);
        {
            std::unique_lock lk(sh_->mu);
            sh_->cv.wait_for(lk, std::chrono::seconds(20), [&] { return sh_->socketGone; });
        }
        server_->close();
        return fail(Error("closed"));
    }
    void close() override {}
    platform::SocketAddress address() const override { return {"127.0.0.1", 8080, true, false}; }

private:
    std::unique_ptr<platform::Socket> s_;
    std::shared_ptr<Shared> sh_;
    http::Server*& server_;
};

// Touches everything a real handler reads, and answers in the two ways handlers do.
void handler(http::ResponseWriter& w, http::Request& r) {
    size_t n = r.method.size() + r.path.size() + r.rawQuery.size() + r.body.size();
    for (auto& [k, v] : r.query) n += k.size() + v.size();
    if (auto c = r.cookie("trimora_8080")) n += c->size();
    n += r.header("Host").size() + r.header("Origin").size();
    if (!validUtf8(r.path)) n++;
    w.header().emplace("X-N", std::to_string(n));
    if (r.path.size() % 2) {
        w.write(r.body.substr(0, 64));
        w.flush();
        w.write("tail");
    } else {
        http::plainError(w, 404, "404 page not found");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t chunk = 1 + data[0] % 64;
    auto sh = std::make_shared<Shared>();
    http::Server* server = nullptr;
    http::ServerOptions opts;
    opts.readHeaderTimeout = std::chrono::milliseconds(2000);
    opts.idleTimeout = std::chrono::milliseconds(50);
    opts.maxBody = 4096;
    opts.maxHeaderBytes = 8192;
    http::Server s(handler, opts);
    server = &s;
    OneShotListener l(std::make_unique<MemSocket>(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), chunk, sh),
                      sh, server);
    if (!s.serve(l)) std::abort();
    std::lock_guard lk(sh->mu);
    if (!sh->sent.empty() && sh->sent.rfind("HTTP/1.1 ", 0) != 0) std::abort();
    return 0;
}
