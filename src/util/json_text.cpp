/*
 * Parses JSON text into nlohmann values, or only checks it, after two left-to-right scans made
 * before the library sees it. The first scan counts bracket depth and refuses a text that nests
 * too far; the second builds a rewritten copy only if something needs rewriting, and otherwise the
 * caller's text is used directly. Both scans track little more than whether they are inside a
 * string and leave the rest of the grammar to the library.
 */
#include "util/json_text.hpp"

#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape starting at s[i] (the backslash); -1 when it is not one.
int escapeUnit(std::string_view s, size_t i) {
    // The length test comes first because callers may pass an `i` past the end, as the look for a
    // second surrogate does.
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = i + 2; k < i + 6; k++) {
        int h = hexValue(s[k]);
        if (h < 0) return -1;
        // Shifts in one hex digit at a time: "d83d" goes 13, 216, 3459, 55357, which is 0xD83D.
        v = v * 16 + h;
    }
    return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the JSON number at s[i], 0 when none starts there.
size_t numberLength(std::string_view s, size_t i) {
    size_t j = i;
    if (j < s.size() && s[j] == '-') j++;
    if (j >= s.size() || !isDigit(s[j])) return 0;
    // A leading zero ends the integer part, so "012" yields length 1 and the scan goes on at "12".
    if (s[j] == '0') j++;
    else
        while (j < s.size() && isDigit(s[j])) j++;
    if (j < s.size() && s[j] == '.') {
        if (j + 1 >= s.size() || !isDigit(s[j + 1])) return 0;
        j++;
        while (j < s.size() && isDigit(s[j])) j++;
    }
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) k++;
        if (k >= s.size() || !isDigit(s[k])) return 0;
        while (k < s.size() && isDigit(s[k])) k++;
        j = k;
    }
    return j - i;
}

}  // namespace

std::optional<std::string> parsableJSONText(std::string_view s) {
    std::optional<std::string> out;
    size_t copied = 0;  // s[0, copied) is in `out` already
    // Calls must come with rising `from`: each one first copies the untouched stretch since the
    // last replacement. The output is created on the first call, so a text with nothing to rewrite
    // is never copied.
    auto replace = [&](size_t from, size_t len, std::string_view with) {
        if (!out) out.emplace();
        out->append(s.substr(copied, from - copied));
        out->append(with);
        copied = from + len;
    };
    bool inString = false;
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if (inString) {
            if (c == '"') {
                inString = false;
                i++;
            } else if (c == '\\') {
                int u = escapeUnit(s, i);
                if (u >= 0xD800 && u <= 0xDBFF) {
                    int next = escapeUnit(s, i + 6);
                    if (next >= 0xDC00 && next <= 0xDFFF) {
                        i += 12;  // a proper pair
                        continue;
                    }
                    replace(i, 6, "\\ufffd");
                    i += 6;
                } else if (u >= 0xDC00 && u <= 0xDFFF) {
                    replace(i, 6, "\\ufffd");
                    i += 6;
                } else {
                    i += u >= 0 ? 6 : 2;
                }
            } else {
                i++;
            }
        } else if (c == '"') {
            inString = true;
            i++;
        } else if (c == '-' || isDigit(c)) {
            size_t n = numberLength(s, i);
            if (n == 0) {
                i++;
                continue;
            }
            // strtod needs a terminating null, which a view does not promise.
            std::string token(s.substr(i, n));
            double v = std::strtod(token.c_str(), nullptr);
            // Only overflow gives infinity; a number too small for a double, such as 1e-400, is
            // left as it is.
            if (std::isinf(v)) replace(i, n, c == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308");
            i += n;
        } else {
            i++;
        }
    }
    // Adds what follows the last replacement: for "[1e400,2]" `copied` is 6, so ",2]" is appended.
    if (out) out->append(s.substr(copied));
    return out;
}

bool nestedTooDeeply(std::string_view s, size_t limit) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (inString) {
            if (c == '\\') i++;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Exactly `limit` open levels pass; with 256, the 257th opening bracket returns true
            // at once.
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Either closing bracket ends a level, matched or not. The test for a depth above zero
            // keeps a stray one from wrapping the unsigned count.
            depth--;
        }
    }
    return false;
}

namespace {

Error tooDeep() { return errorf("nested too deeply (more than {} levels)", kMaxJSONDepth); }

template <class J>
Result<J> parseLimited(std::string_view text) {
    if (nestedTooDeeply(text)) return fail(tooDeep());
    auto fixed = parsableJSONText(text);
    // The view may point into `fixed`, which therefore has to live until parsing is over.
    std::string_view t = fixed ? std::string_view(*fixed) : text;
    try {
        return J::parse(t.begin(), t.end());
    } catch (const nlohmann::json::exception& e) {
        // The parser's message quotes the offending token, which may be megabytes long.
        return failf("{}", std::string_view(e.what()).substr(0, 200));
    }
}

}  // namespace

Result<nlohmann::json> parseJSONText(std::string_view text) { return parseLimited<nlohmann::json>(text); }
// Keeps object keys in the order of the text, where parseJSONText gives them sorted.
Result<nlohmann::ordered_json> parseOrderedJSONText(std::string_view text) {
    return parseLimited<nlohmann::ordered_json>(text);
}

Status checkJSONText(std::string_view text) {
    if (nestedTooDeeply(text)) return fail(tooDeep());
    auto fixed = parsableJSONText(text);
    std::string_view t = fixed ? std::string_view(*fixed) : text;
    // accept() checks the grammar without building a value or throwing, so no try block is needed.
    if (!nlohmann::json::accept(t.begin(), t.end())) return failf("not valid JSON");
    return ok();
}

bool isJSONText(std::string_view text) { return checkJSONText(text).has_value(); }
