#pragma once
// The Range header of a media request (RFC 7233 byte ranges).
#include <string>
#include <string_view>
#include <vector>

struct ByteRange {
    long long start = 0;
    long long length = 0;
    std::string contentRange(long long size) const;
};

// Ignore: a header to be ignored (the whole file is sent): a unit other than bytes, or a
// number too large for any offset.
enum class RangeResult { Ok, Invalid, NoOverlap, Ignore };

// "bytes=0-99", "bytes=100-", "bytes=-500", comma-separated, against a file of `size` bytes.
// Ranges that start past the end are dropped; only when all are, nothing overlaps.
RangeResult parseRanges(std::string_view header, long long size, std::vector<ByteRange>& out);
