#pragma once
// Log lines: "HH:MM:SS message" on the error output, one write per line.
#include <string>

#include <fmt/format.h>

void logRaw(const std::string& message);

template <class... Args>
void logLine(fmt::format_string<Args...> f, Args&&... args) {
    logRaw(fmt::format(f, std::forward<Args>(args)...));
}
