#include "media/byte_ranges.hpp"

#include <fmt/format.h>

#include "util/strings.hpp"

std::string ByteRange::contentRange(long long size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

namespace {
// Digits only, but too many for a file offset: no byte of any file, so a header holding one
// asks for something we do not serve, not for something malformed.
bool overflowingNumber(std::string_view s) {
    long long v = 0;
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos && !parseInt64(s, v);
}
}  // namespace

RangeResult parseRanges(std::string_view header, long long size, std::vector<ByteRange>& out) {
    header = trimView(header);
    // A unit we do not know (units ignore case) means the header is not for us.
    auto eq = header.find('=');
    if (eq == std::string_view::npos) return RangeResult::Invalid;
    if (toLower(trimView(header.substr(0, eq))) != "bytes") return RangeResult::Ignore;
    header.remove_prefix(eq + 1);
    for (auto& raw : split(header, ",")) {
        std::string_view spec = trimView(raw);
        auto dash = spec.find('-');
        if (dash == std::string_view::npos) continue;
        if (overflowingNumber(trimView(spec.substr(0, dash))) || overflowingNumber(trimView(spec.substr(dash + 1))))
            return RangeResult::Ignore;
    }
    bool noOverlap = false;
    for (auto& raw : split(header, ",")) {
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
