#pragma once
// Log lines: "HH:MM:SS message" on the error output, one write per line.
#include <string>

#include <fmt/core.h>

void logRaw(const std::string& message);
// Formats out of line (log.cpp), so only fmt/core.h reaches the files that log.
void logFormatted(fmt::string_view f, fmt::format_args args);

template <class... Args>
void logLine(fmt::format_string<Args...> f, Args&&... args) {
    logFormatted(f, fmt::make_format_args(args...));
}
