/*
 * Answers a handler's lookups in a parsed request, decodes percent-encoded text and serves a
 * long-lived reply on the calling thread. That stream loop sends data as long as the feed has
 * some; when the feed is empty it sleeps until the wake call or the next ping. A failed write or
 * the feed's end leaves the loop.
 */
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "http/http.hpp"
#include "util/strings.hpp"

namespace http {

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // tolower is undefined for most negative values, hence the casts for bytes above 127.
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

std::string Request::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool Request::hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }

std::string Request::queryValue(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

bool Request::hasQuery(const std::string& name) const { return query.find(name) != query.end(); }

std::vector<std::string> Request::cookies(const std::string& name) const {
    std::vector<std::string> out;
    auto range = headers.equal_range("Cookie");
    for (auto it = range.first; it != range.second; ++it) {
        for (auto& part : split(it->second, ";")) {
            auto kv = trimView(part);
            auto eq = kv.find('=');
            if (eq == std::string_view::npos) continue;
            if (trimView(kv.substr(0, eq)) != name) continue;
            auto v = trimView(kv.substr(eq + 1));
            // A quoted value loses one pair of quotes; the size check keeps a lone quote from
            // counting as both ends.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            out.emplace_back(v);
        }
    }
    return out;
}

void ResponseWriter::stream(std::shared_ptr<Feed> feed, std::chrono::milliseconds interval, std::string ping) {
    using Clock = std::chrono::steady_clock;
    struct Signal {
        std::mutex mu;
        std::condition_variable cv;
        bool woken = false;
    };
    // Shared with the wake function, which the feed may still hold after this call returns.
    auto sig = std::make_shared<Signal>();
    feed->setWake([sig] {
        {
            std::lock_guard lk(sig->mu);
            sig->woken = true;
        }
        sig->cv.notify_one();
    });
    auto nextPing = Clock::now() + interval;
    bool open = flush();
    while (open) {
        auto piece = feed->take();
        if (piece.kind == Feed::Piece::End) break;
        if (piece.kind == Feed::Piece::Data) {
            open = write(*piece.text) && flush();
            continue;
        }
        std::unique_lock lk(sig->mu);
        // The flag remembers a wake that came between take() and this wait, so it is not lost.
        // True means look at the feed again, false that the ping is due.
        if (sig->cv.wait_until(lk, nextPing, [&] { return sig->woken; })) {
            sig->woken = false;
            continue;
        }
        // Released before writing, so that a slow client does not block the wake function.
        lk.unlock();
        open = write(ping) && flush();
        // A fixed beat like a ticker's: a late wake-up does not bunch pings together.
        nextPing += interval;
        if (nextPing < Clock::now()) nextPing = Clock::now() + interval;
    }
    feed->ended();
}

static int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view s, bool plusAsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        // An escape needs two hex digits: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" at the end
        // and "%zz" stay as written.
        if (c == '%' && i + 2 < s.size()) {
            int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += (plusAsSpace && c == '+') ? ' ' : c;
    }
    return out;
}

}  // namespace http
