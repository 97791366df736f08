// libFuzzer target: the values the server parses out of request lines and headers on the
// media routes: byte ranges, HTTP dates, thumbnail time and height, percent-encoding.
// Every answer must stay inside the file, the source and the allowed heights.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "media/byte_ranges.hpp"
#include "media/handlers.hpp"
#include "util/strings.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The first byte picks the file size, from empty to very large.
    const long long fileSize = data[0] < 200 ? data[0] : (1LL << (40 + data[0] % 22));

    std::vector<ByteRange> ranges;
    if (parseRanges(text, fileSize, ranges) == RangeResult::Ok) {
        for (const auto& r : ranges) {
            check(r.start >= 0 && r.length > 0 && r.start < fileSize && r.length <= fileSize - r.start);
            check(!r.contentRange(fileSize).empty());
        }
    }

    if (auto t = http::parseHttpDate(text)) check(http::parseHttpDate(http::httpDate(*t)) == t);

    auto split = text.find('&');
    std::string_view t = text.substr(0, split);
    std::string_view h = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
    for (double duration : {0.0, 0.04, 3.0, 7200.0}) {
        auto p = thumbParams(t, h, duration);
        check(std::isfinite(p.t) && p.t >= 0 && p.t <= std::max(duration, 0.0));
        check(p.h >= 0 && p.h <= 1080 && p.h % 2 == 0);
    }

    for (bool plus : {false, true}) check(http::percentDecode(text, plus).size() <= text.size());
    return 0;
}
