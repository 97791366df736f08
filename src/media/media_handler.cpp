// Serving a probed source (or its proxy) to the video element: single-file HTTP semantics
// (ranges, Last-Modified, conditional requests), streamed from disk piece by piece as the
// client reads.
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>
#include <optional>

#include <fmt/format.h>

#include "http/http.hpp"
#include "media/byte_ranges.hpp"
#include "media/handlers.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

std::string mediaContentType(std::string_view name) {
    auto slash = name.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = base.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : toLower(base.substr(dot));
    if (ext == ".mp4" || ext == ".mov" || ext == ".m4v" || ext == ".3gp") return "video/mp4";
    if (ext == ".webm" || ext == ".mkv") return "video/webm";
    if (ext == ".ogv") return "video/ogg";
    return "application/octet-stream";
}

namespace {

// HTTP dates have whole seconds.
SysClock::time_point wholeSeconds(SysClock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }

void notFound(http::ResponseWriter& w) { http::plainError(w, 404, "404 page not found"); }

// The body of a media reply: text parts and byte ranges of the open file, read one piece at a
// time as the socket drains. Served by the server's I/O thread, so a client that stops reading
// (a paused video element, or one that never reads) holds no worker thread, only its file.
class RangeFeed : public http::Feed {
public:
    struct Part {
        std::string text;          // sent before the range
        long long start = 0, length = 0;
    };
    RangeFeed(std::unique_ptr<platform::InputFile> f, std::vector<Part> parts, std::string tail)
        : file_(std::move(f)), parts_(std::move(parts)), tail_(std::move(tail)) {}

    Piece take() override {
        static constexpr long long pieceBytes = 256 * 1024;
        while (next_ < parts_.size()) {
            Part& p = parts_[next_];
            if (!p.text.empty()) return data(std::exchange(p.text, {}));
            if (p.length == 0) {
                next_++;
                continue;
            }
            std::string buf(static_cast<size_t>(std::min(p.length, pieceBytes)), '\0');
            auto got = file_->readAt(p.start, buf.data(), buf.size());
            // The file shrank under us: the declared length can no longer be met, and the
            // connection closing short tells the client so.
            if (!got || *got == 0) return {Piece::End, nullptr};
            buf.resize(*got);
            p.start += static_cast<long long>(*got);
            p.length -= static_cast<long long>(*got);
            return data(std::move(buf));
        }
        if (!tail_.empty()) return data(std::exchange(tail_, {}));
        return {Piece::End, nullptr};
    }
    void setWake(std::function<void()>) override {}  // never Empty: the file is always there
    void ended() override { file_.reset(); }

private:
    static Piece data(std::string s) { return {Piece::Data, std::make_shared<const std::string>(std::move(s))}; }
    std::unique_ptr<platform::InputFile> file_;
    std::vector<Part> parts_;
    std::string tail_;
    size_t next_ = 0;
};

// No beat for media: the interval only has to be longer than any reply takes.
constexpr std::chrono::hours kNoPing{24};

void sendParts(http::ResponseWriter& w, std::unique_ptr<platform::InputFile> f, std::vector<RangeFeed::Part> parts,
               std::string tail = {}) {
    w.stream(std::make_shared<RangeFeed>(std::move(f), std::move(parts), std::move(tail)), kNoPing, "");
}

}  // namespace

void handleMedia(MediaStore& store, http::ResponseWriter& w, http::Request& r) {
    auto it = r.pathParams.find("id");
    auto m = store.get(it == r.pathParams.end() ? "" : it->second);
    if (!m) return notFound(w);
    bool proxy = r.queryValue("proxy") == "1";
    std::string file = proxy ? store.proxyPath(*m) : m->Path;
    std::string name = proxy ? "proxy.mp4" : m->Name;

    // Never waits on a FIFO or device put where the file was.
    auto opened = platform::openRegularFile(file);
    if (!opened) return notFound(w);
    platform::InputFile& f = **opened;
    const long long size = f.size();
    auto modified = wholeSeconds(f.modified());
    bool hasModTime = modified > SysClock::time_point{};

    auto& h = w.header();
    h.erase("Accept-Ranges");
    h.emplace("Accept-Ranges", "bytes");
    if (hasModTime) h.emplace("Last-Modified", http::httpDate(modified));

    // Conditional requests on the modification time (no entity tags are sent).
    if (hasModTime) {
        if (auto ius = http::parseHttpDate(r.header("If-Unmodified-Since")); ius && modified > *ius) {
            w.writeHeader(412);
            return;
        }
        if (!r.hasHeader("If-None-Match") && (r.method == "GET" || r.method == "HEAD")) {
            if (auto ims = http::parseHttpDate(r.header("If-Modified-Since")); ims && modified <= *ims) {
                w.writeHeader(304);
                return;
            }
        }
    }

    std::string type = mediaContentType(name);
    h.erase("Content-Type");
    h.emplace("Content-Type", type);

    std::vector<ByteRange> ranges;
    std::string rangeHeader = r.header("Range");
    bool useRanges = !rangeHeader.empty() && r.method != "POST";
    if (useRanges && r.hasHeader("If-Range")) {
        // Ranges only for the version the client already has part of.
        auto ir = http::parseHttpDate(r.header("If-Range"));
        useRanges = hasModTime && ir && *ir == modified;
    }
    if (useRanges) {
        auto res = parseRanges(rangeHeader, size, ranges);
        if (res == RangeResult::Ignore) ranges.clear();
        else if (res != RangeResult::Ok) {
            h.emplace("Content-Range", fmt::format("bytes */{}", size));
            return http::plainError(w, 416, res == RangeResult::NoOverlap ? "invalid range: failed to overlap"
                                                                         : "invalid range");
        }
        long long total = 0;
        for (auto& br : ranges) total += br.length;
        if (total > size) ranges.clear();  // overlapping ranges asking for more than the file: send it whole
    }

    bool head = r.method == "HEAD";
    if (ranges.empty()) {
        h.emplace("Content-Length", std::to_string(size));
        w.writeHeader(200);
        if (head || size == 0) return;
        return sendParts(w, std::move(*opened), {{{}, 0, size}});
    }
    if (ranges.size() == 1) {
        h.emplace("Content-Range", ranges[0].contentRange(size));
        h.emplace("Content-Length", std::to_string(ranges[0].length));
        w.writeHeader(206);
        if (!head) sendParts(w, std::move(*opened), {{{}, ranges[0].start, ranges[0].length}});
        return;
    }

    // Several ranges: one multipart/byteranges body whose length is known in advance.
    unsigned char rnd[12];
    platform::randomBytes(rnd, sizeof rnd);
    std::string boundary = hexEncode(rnd, sizeof rnd);
    std::vector<RangeFeed::Part> parts;
    long long length = 0;
    for (size_t i = 0; i < ranges.size(); i++) {
        std::string ph = fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n", i ? "\r\n" : "",
                                     boundary, type, ranges[i].contentRange(size));
        length += static_cast<long long>(ph.size()) + ranges[i].length;
        parts.push_back({std::move(ph), ranges[i].start, ranges[i].length});
    }
    std::string tail = "\r\n--" + boundary + "--\r\n";
    length += static_cast<long long>(tail.size());
    h.erase("Content-Type");
    h.emplace("Content-Type", "multipart/byteranges; boundary=" + boundary);
    h.emplace("Content-Length", std::to_string(length));
    w.writeHeader(206);
    if (head) return;
    sendParts(w, std::move(*opened), std::move(parts), std::move(tail));
}
