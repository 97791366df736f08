#pragma once
// Before an export starts: the bytes it will write, estimated from its sources' bit rates, held
// against the free space of the output's drive, so a long copy does not fail at 90 % on a full
// disk. And afterwards: a full or read-only drive told in the user's words, not ffmpeg's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/records.hpp"

// The bytes the clips take in their sources (bit rate × length, or the file's size spread over
// its length where the container gives no rate).
std::uint64_t sourceBytesOf(const std::vector<clipJob>& clips);

// "1.2 GB", "350 MB", "12 KB": a size as a person reads it.
std::string bytesText(std::uint64_t n);

// The refusal when `needed` bytes will not fit in `available` (with room to spare for the
// container's index and the staged file beside the old one); nothing when they fit.
std::optional<std::string> spaceProblem(std::uint64_t needed, std::uint64_t available, const std::string& folder);

// Free bytes where `folder` is; nothing when the system cannot tell.
std::optional<std::uint64_t> freeBytesAt(const std::string& folder);

// ffmpeg's or the system's text about a write into `folder` that failed, said plainly where it
// is a full, read-only or forbidden drive; nothing for any other failure.
std::optional<std::string> plainWriteProblem(std::string_view text, const std::string& folder);
