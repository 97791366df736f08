#pragma once
// Keeps the end of a child's error output, where ffmpeg puts the reason it failed.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

class tailBuffer {
public:
    explicit tailBuffer(size_t max) : max_(max) {}

    // Appends; always takes all of `data`.
    size_t write(std::string_view data);
    std::string string() const;

private:
    mutable std::mutex mu_;
    size_t max_;
    std::string buf_;
};

// The last `n` pieces of `text` split at "\n", joined again.
std::string lastLines(std::string_view text, size_t n);
