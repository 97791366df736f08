/*
 * Estimates how much an export will write, compares that with the room on the drive, and rewords
 * write failures. sourceBytesOf gives the estimate and freeBytesAt the room; spaceProblem takes
 * both as plain numbers and returns a message only when they clash. plainWriteProblem works
 * separately, on error text from a write that has already failed.
 */
#include "export/disk_space.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "util/paths.hpp"

std::uint64_t sourceBytesOf(const std::vector<clipJob>& clips) {
    double total = 0;
    for (const auto& c : clips) {
        const Media& m = *c.m;
        double rate = static_cast<double>(m.BitRate) / 8;  // bytes a second
        // A file of 100 MB lasting 50 seconds counts as 2 MB a second. A clip with neither a bit
        // rate nor a duration adds nothing, so the total can be too low.
        if (rate <= 0 && m.Duration > 0) rate = static_cast<double>(m.Size) / m.Duration;
        if (rate > 0 && c.dur() > 0) total += rate * c.dur();
    }
    return static_cast<std::uint64_t>(total);
}

std::string bytesText(std::uint64_t n) {
    // Units are decimal, so 1 GB is 1e9 bytes. Sizes under 1 KB, zero included, read as 1 KB.
    const double b = static_cast<double>(n);
    if (b >= 1e9) return fmt::format("{:.1f} GB", b / 1e9);
    if (b >= 1e6) return fmt::format("{:.0f} MB", b / 1e6);
    return fmt::format("{:.0f} KB", std::max(1.0, b / 1e3));
}

std::optional<std::string> spaceProblem(std::uint64_t needed, std::uint64_t available, const std::string& folder) {
    // A twentieth more and 16 MB: the estimate is an average rate, and the index comes on top.
    const std::uint64_t want = needed + needed / 20 + (16u << 20);
    // For 1,000,000,000 bytes needed, want is 1,066,777,216. The message names this larger figure,
    // so a user who frees that much passes the check.
    if (available >= want) return std::nullopt;
    return fmt::format("not enough free space in {}: the export needs about {}, and {} are free there; free some "
                       "space or save the export in another folder",
                       folder, bytesText(want), bytesText(available));
}

std::optional<std::uint64_t> freeBytesAt(const std::string& folder) {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing; a value of -1 also
    // means the size is unknown.
    auto info = std::filesystem::space(fsPath(folder), ec);
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return static_cast<std::uint64_t>(info.available);
}

std::optional<std::string> plainWriteProblem(std::string_view text, const std::string& folder) {
    auto has = [&](std::string_view s) { return text.find(s) != std::string_view::npos; };
    // These are case-sensitive searches for the English wording of Unix and Windows, so a
    // translated system message falls through to the end.
    if (has("No space left on device") || has("Disk quota exceeded") || has("There is not enough space on the disk"))
        return fmt::format("the drive of {} is full: free some space there or save the export in another folder",
                           folder);
    if (has("Read-only file system"))
        return fmt::format("{} is on a drive that cannot be written to (it is read-only): save the export in another "
                           "folder",
                           folder);
    // Only a refusal to write where the output goes: a source that cannot be read is another matter.
    if ((has("Permission denied") || has("Access is denied")) && has(folder))
        return fmt::format("Trimora is not allowed to write in {}: save the export in another folder", folder);
    return std::nullopt;
}
