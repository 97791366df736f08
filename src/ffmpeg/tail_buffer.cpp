#include "ffmpeg/tail_buffer.hpp"

size_t tailBuffer::write(std::string_view data) {
    std::lock_guard lk(mu_);
    if (data.size() >= max_) {
        buf_.assign(data.substr(data.size() - max_));
        return data.size();
    }
    buf_.append(data);
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
    return data.size();
}

std::string tailBuffer::string() const {
    std::lock_guard lk(mu_);
    return buf_;
}

std::string lastLines(std::string_view text, size_t n) {
    if (n == 0) return "";
    // Walk back over n line feeds; everything after the n-th one from the end is kept.
    size_t end = text.size();
    size_t found = 0;
    while (end > 0) {
        size_t i = text.rfind('\n', end - 1);
        if (i == std::string_view::npos) break;
        if (++found == n) return std::string(text.substr(i + 1));
        end = i;
    }
    return std::string(text);
}
