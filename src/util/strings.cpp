/*
 * Offers small text helpers for trimming, splitting, number parsing, UTF-8 and byte encodings.
 * They work on bytes and ASCII ranges, so the locale does not change their results. The number
 * parsers report failure by returning false and then leave `out` untouched.
 */
#include "util/strings.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into the caller's text and is valid only as long as that is.
std::string_view trimView(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

// Changes ASCII letters only; the bytes of multi-byte UTF-8 characters pass through untouched.
std::string toLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// substr stops at the end of `s`, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view x) { return s.size() >= x.size() && s.substr(s.size() - x.size()) == x; }

std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    // find() matches an empty separator at every position without advancing, which would loop
    // forever.
    if (sep.empty()) {
        out.emplace_back(s);
        return out;
    }
    size_t pos = 0;
    for (;;) {
        size_t i = s.find(sep, pos);
        if (i == std::string_view::npos) {
            // The rest is added even when empty: "a,,b" gives "a", "", "b", "a," ends with an
            // empty piece, and an empty text gives one empty piece.
            out.emplace_back(s.substr(pos));
            return out;
        }
        out.emplace_back(s.substr(pos, i - pos));
        pos = i + sep.size();
    }
}

std::vector<std::string> fields(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isSpace(s[i])) i++;
        size_t j = i;
        while (j < s.size() && !isSpace(s[j])) j++;
        // Trailing white space leaves `j` equal to `i`, and nothing is added.
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool parseDouble(std::string_view s, double& out) {
    s = trimView(s);
    if (s.empty()) return false;
    // from_chars does not accept a leading plus sign.
    if (s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Requiring `p` at the end refuses "12x". from_chars also reads "inf" and "nan", hence the
    // finite test.
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// Unlike parseDouble this does not trim, so " 5" is refused. A value outside the 64-bit range
// fails through `ec`.
bool parseInt64(std::string_view s, long long& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    out = v;
    return true;
}

// 2.5 gives 3 and -2.5 gives -3. The rounded value must fit a long long, since the cast is
// undefined otherwise.
long long roundHalfAway(double v) { return static_cast<long long>(std::round(v)); }

bool validUtf8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) { i++; continue; }
        int len;
        unsigned cp;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // Refuses a sequence cut off by the end of the text before its missing bytes are read.
        if (i + len > n) return false;
        for (int k = 1; k < len; k++) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses code points written longer than needed, such as C0 80 for zero, and those beyond
        // U+10FFFF.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        // Surrogates are not characters in UTF-8: ED A0 80 decodes to 0xD800 and is refused.
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += len;
    }
    return true;
}

std::string hexEncode(const unsigned char* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        // High half first, so byte 0xAF becomes "af".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string percentEncode(std::string_view s, std::string_view alsoKeep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Judges single bytes, so a non-ASCII character becomes several escapes: "é" in UTF-8
        // gives %C3%A9. With "/" in `alsoKeep`, slashes stay as they are.
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || alsoKeep.find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The lead byte marks the length and each further byte carries six bits: U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}
