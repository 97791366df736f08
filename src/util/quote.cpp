/*
 * Builds a quoted, escaped copy of a text that may hold arbitrary bytes. Each step decodes one
 * UTF-8 sequence and keeps or escapes it as a whole; a byte that starts no valid sequence is
 * escaped alone.
 */
#include "util/quote.hpp"

#include <fmt/format.h>

#include "util/strings.hpp"

namespace {
// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, unsigned& cp) {
    if (!validUtf8(s.substr(i, 1)) && static_cast<unsigned char>(s[i]) < 0x80) return 0;
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The lead byte only suggests a length; validUtf8 then rejects bad continuation bytes,
    // overlong forms and surrogates.
    if (len == 0 || i + len > s.size() || !validUtf8(s.substr(i, len))) return 0;
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xE9.
    for (size_t k = 1; k < len; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}
}  // namespace

std::string goQuote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned cp = 0;
        size_t len = decodeRune(s, i, cp);
        if (len == 0) {
            // Advancing by one byte lets valid text right after a bad byte still be decoded.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            i++;
            continue;
        }
        if (len > 1) {
            // Printable non-ASCII is kept as is; only a few invisible ones are escaped.
            if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || (cp >= 0x80 && cp < 0xA0))
                out += cp > 0xFFFF ? fmt::format("\\U{:08x}", cp) : fmt::format("\\u{:04x}", cp);
            else
                out.append(s.substr(i, len));
            i += len;
            continue;
        }
        char c = s[i++];
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // Control characters without a short escape, and DEL, are written in hex: byte 27
                // becomes \x1b.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}
