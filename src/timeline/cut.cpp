/*
 * Derives the values that several timeline formats share from a cut, and turns media paths into
 * URLs and back. Clips refer to sources by index, so each `c.source` must be a valid index into
 * `t.sources`. The picture source is chosen by the frame rate worked out first, so the two agree.
 * The name helpers work on plain text and do not touch the disk.
 */
#include "timeline/cut.hpp"

#include <cctype>

#include "platform/platform.hpp"
#include "util/strings.hpp"

// Sources that no clip uses matter only if no used video source has a valid rate; then the first
// valid one is taken, and 25 fps if there is none. On a tie the earlier clip's source wins.
Rational cutRate(const Timeline& t) {
    Rational best;
    for (auto& c : t.clips) {
        const TimelineSource& s = t.sources[c.source];
        if (s.hasVideo && s.rate.valid() && (!best.valid() || s.rate.value() > best.value())) best = s.rate;
    }
    if (best.valid()) return best;
    for (auto& s : t.sources)
        if (s.rate.valid()) return s.rate;
    return {25, 1};
}

// Null when no clip shows video at that rate, as in a cut of sound only, so callers must check.
const TimelineSource* cutPicture(const Timeline& t) {
    const Rational rate = cutRate(t);
    for (auto& c : t.clips) {
        const TimelineSource& s = t.sources[c.source];
        if (s.hasVideo && s.rate == rate) return &s;
    }
    return nullptr;
}

// An empty cut counts as single-rate; front() is reached only inside the loop, where a clip
// exists.
bool singleRate(const Timeline& t) {
    for (auto& c : t.clips)
        if (!(t.sources[c.source].rate == t.sources[t.clips.front().source].rate)) return false;
    return true;
}

std::string mediaURL(const std::string& path) { return platform::fileURL(path); }

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string pathFromURL(std::string_view url) {
    std::string_view u = trimView(url);
    if (toLower(u.substr(0, 5)) != "file:") return std::string(u);
    u.remove_prefix(5);
    std::string host;
    if (u.starts_with("//")) {
        u.remove_prefix(2);
        auto slash = u.find('/');
        if (slash == std::string_view::npos) slash = u.size();
        host = toLower(u.substr(0, slash)) == "localhost" ? "" : std::string(u.substr(0, slash));
        u.remove_prefix(slash);
    }
    std::string out;
    for (size_t i = 0; i < u.size(); i++) {
        // A percent sign without two hex digits after it is kept as plain text.
        if (u[i] == '%' && i + 2 < u.size() && hexDigit(u[i + 1]) >= 0 && hexDigit(u[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(u[i + 1]) * 16 + hexDigit(u[i + 2]));
            i += 2;
        } else {
            out += u[i];
        }
    }
    // A share on another machine: //host/share/... as Windows names it.
    if (!host.empty()) return "//" + host + out;
    // "/C:/Films" names a drive.
    if (out.size() >= 3 && out[0] == '/' && std::isalpha(static_cast<unsigned char>(out[1])) &&
        (out[2] == ':' || out[2] == '|'))
        out = std::string(1, out[1]) + ":" + out.substr(3);
    return out;
}

std::string baseName(std::string_view path) {
    auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string clipTitle(const Timeline& t, const TimelineClip& c) {
    return c.name.empty() ? t.sources[c.source].name : c.name;
}

// For "/v/take1.mov" both "take1.mov" and "take1" give "", while "Opening" is kept.
std::string ownName(const std::string& title, const std::string& path) {
    std::string base = baseName(path);
    if (title == base) return "";
    auto dot = base.rfind('.');
    if (dot != std::string::npos && title == base.substr(0, dot)) return "";
    return title;
}
