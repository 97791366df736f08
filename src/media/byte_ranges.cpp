#include "media/byte_ranges.hpp"

#include <fmt/format.h>

#include "util/strings.hpp"

std::string ByteRange::contentRange(long long size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

RangeResult parseRanges(std::string_view header, long long size, std::vector<ByteRange>& out) {
    header = trimView(header);
    if (!startsWith(header, "bytes=")) return RangeResult::Invalid;
    bool noOverlap = false;
    for (auto& raw : split(header.substr(6), ",")) {
        std::string_view spec = trimView(raw);
        if (spec.empty()) continue;
        auto dash = spec.find('-');
        if (dash == std::string_view::npos) return RangeResult::Invalid;
        std::string_view a = trimView(spec.substr(0, dash)), b = trimView(spec.substr(dash + 1));
        ByteRange r;
        long long i = 0, j = 0;
        if (a.empty()) {
            // A suffix: the last j bytes.
            if (b.empty() || !parseInt64(b, j) || j < 0 || b.front() == '-' || b.front() == '+')
                return RangeResult::Invalid;
            if (j == 0) {
                noOverlap = true;
                continue;
            }
            if (j > size) j = size;
            r.start = size - j;
            r.length = j;
        } else {
            if (!parseInt64(a, i) || i < 0 || a.front() == '+') return RangeResult::Invalid;
            if (i >= size) {
                noOverlap = true;
                continue;
            }
            r.start = i;
            if (b.empty()) {
                r.length = size - i;
            } else {
                if (!parseInt64(b, j) || b.front() == '-' || b.front() == '+' || i > j) return RangeResult::Invalid;
                if (j >= size) j = size - 1;
                r.length = j - i + 1;
            }
        }
        if (r.length > 0) out.push_back(r);
    }
    if (out.empty() && noOverlap) return RangeResult::NoOverlap;
    return RangeResult::Ok;
}
