/*
 * Turns the raw bytes of a caption file into UTF-8 text and that text into timed cues. decodeText
 * picks the encoding; parseSRT then unifies the line ends and walks the lines, using
 * matchTimingLine to spot where a cue begins and parseSRTTime to turn its two times into seconds.
 * Cue numbers are not needed, and malformed blocks are dropped rather than reported, so unusable
 * input gives an empty list.
 */
#include "captions/srt_text.hpp"

#include <algorithm>
#include <charconv>

#include "util/strings.hpp"
#include "util/json.hpp"

Json cueJSON(const Cue& c) {
    Json j;
    j["start"] = c.Start;
    j["end"] = c.End;
    j["text"] = c.Text;
    return j;
}

std::string decodeUTF16(std::string_view bytes, ByteOrder order) {
    std::vector<char16_t> units;
    units.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        units.push_back(order == ByteOrder::LittleEndian ? char16_t(a | (b << 8)) : char16_t((a << 8) | b));
    }
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); i++) {
        char32_t u = units[i];
        // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600. The second unit is then skipped, or it would be taken
        // for a lone surrogate.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            i++;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

// Code points of bytes 0x80..0x9F; the five positions the code page leaves undefined map to themselves.
static const char16_t cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string decodeText(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFF\xFE")) {
        return decodeUTF16(bytes.substr(2), ByteOrder::LittleEndian);
    } else if (bytes.starts_with("\xFE\xFF")) {
        return decodeUTF16(bytes.substr(2), ByteOrder::BigEndian);
    }
    // Windows-1252 comes last because it accepts any bytes, while accented text in that encoding
    // is rarely valid UTF-8.
    if (validUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char c : bytes) {
        // Outside 0x80..0x9F a Windows-1252 byte equals its Unicode code point.
        if (c >= 0x80 && c <= 0x9F) appendUtf8(out, cp1252High[c - 0x80]);
        else appendUtf8(out, c);
    }
    return out;
}

static bool isDigit(char c) { return c >= '0' && c <= '9'; }
static bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

static size_t digitRun(std::string_view s, size_t i) {
    size_t j = i;
    while (j < s.size() && isDigit(s[j])) j++;
    return j - i;
}

// One time of the timing pattern, (?:\d+:)?\d{1,2}:\d{1,2}[,.]\d{1,3}, at `i`. The greedy
// fraction stops at three digits; `fracMustEnd` demands that no digit follows it, which is
// what the start time needs to be followed by white space or the arrow.
static bool matchTime(std::string_view s, size_t i, bool withHours, bool fracMustEnd, size_t& end) {
    if (withHours) {
        size_t n = digitRun(s, i);
        if (n == 0 || i + n >= s.size() || s[i + n] != ':') return false;
        i += n + 1;
    }
    // Minutes must end in a colon and seconds in a comma or dot, with one or two digits each.
    for (std::string_view seps : {std::string_view(":"), std::string_view(",.")}) {
        size_t n = digitRun(s, i);
        if (n < 1 || n > 2) return false;
        i += n;
        if (i >= s.size() || seps.find(s[i]) == std::string_view::npos) return false;
        i++;
    }
    size_t n = digitRun(s, i);
    // A start of 00:00:01,2345 is refused, while the same text as an end time is read up to
    // 00:00:01,234.
    if (n < 1 || (fracMustEnd && n > 3)) return false;
    end = i + std::min<size_t>(n, 3);
    return true;
}

// Both times are tried with hours and then without, which stands in for the pattern's optional
// group. Text after the end time is ignored. The results are views into `line`, set only on a
// match, so they last no longer than its buffer.
bool matchTimingLine(std::string_view line, std::string_view& start, std::string_view& end) {
    for (bool h1 : {true, false}) {
        size_t e1;
        if (!matchTime(line, 0, h1, true, e1)) continue;
        size_t i = e1;
        while (i < line.size() && isPatternSpace(line[i])) i++;
        if (line.substr(i, 3) != "-->") continue;
        i += 3;
        while (i < line.size() && isPatternSpace(line[i])) i++;
        for (bool h2 : {true, false}) {
            size_t e2;
            if (!matchTime(line, i, h2, false, e2)) continue;
            start = line.substr(0, e1);
            end = line.substr(i, e2 - i);
            return true;
        }
    }
    return false;
}

double parseSRTTime(std::string_view t) {
    std::string s(t);
    if (auto c = s.find(','); c != std::string::npos) s[c] = '.';
    std::string clock = s, frac;
    if (auto d = s.find('.'); d != std::string::npos) {
        clock = s.substr(0, d);
        frac = s.substr(d + 1);
    }
    // Pieces accumulate in floating point so an absurd hour count cannot overflow.
    double total = 0;
    // 01:02:03 runs 1, then 1 * 60 + 2 = 62, then 62 * 60 + 3 = 3723.
    for (auto& piece : split(clock, ":")) {
        double v = 0;
        std::from_chars(piece.data(), piece.data() + piece.size(), v);
        total = total * 60 + v;
    }
    double f = 0;
    if (!frac.empty()) {
        // The digits are a decimal fraction, not a count of milliseconds: "5" is 0.5 s and "05" is
        // 0.05 s.
        std::string fs = "0." + frac;
        std::from_chars(fs.data(), fs.data() + fs.size(), f);
    }
    return total + f;
}

std::vector<Cue> parseSRT(std::string_view text) {
    std::string norm;
    norm.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r') {
            norm += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') i++;
        } else {
            norm += text[i];
        }
    }

    std::vector<Cue> out;
    bool open = false;
    Cue cur;
    std::vector<std::string> lines;
    // Ends the current block, keeping it only if it has text and a positive duration. The reset
    // runs in either case, so nothing carries over into the next cue.
    auto close = [&] {
        if (open && !lines.empty() && cur.End > cur.Start) {
            cur.Text = join(lines, "\n");
            out.push_back(std::move(cur));
        }
        open = false;
        cur = Cue{};
        lines.clear();
    };

    size_t pos = 0;
    // With <= the text after the last line break is handled too, even when it is empty; pos then
    // becomes size + 1 and the loop ends.
    while (pos <= norm.size()) {
        size_t nl = norm.find('\n', pos);
        if (nl == std::string::npos) nl = norm.size();
        std::string_view line = trimView(std::string_view(norm).substr(pos, nl - pos));
        pos = nl + 1;

        std::string_view a, b;
        if (matchTimingLine(line, a, b)) {
            // A number right before a timing line is the next cue's, written without a blank line.
            if (!lines.empty() && isDigits(lines.back())) lines.pop_back();
            close();
            open = true;
            cur.Start = parseSRTTime(a);
            cur.End = parseSRTTime(b);
        } else if (line.empty()) {
            close();
        } else if (open) {
            // Lines outside an open cue, such as a cue number after a blank line, are ignored.
            lines.emplace_back(line);
        }
    }
    // The last cue may have no blank line after it.
    close();
    std::stable_sort(out.begin(), out.end(), [](const Cue& x, const Cue& y) { return x.Start < y.Start; });
    return out;
}

