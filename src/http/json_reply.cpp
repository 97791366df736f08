#include "http/json_reply.hpp"

#include <optional>

#include "util/json_text.hpp"
#include "util/strings.hpp"

static void setJSONType(http::ResponseWriter& w) {
    w.header().erase("Content-Type");
    w.header().emplace("Content-Type", "application/json");
}

void writeJSON(http::ResponseWriter& w, const Json& value) {
    setJSONType(w);
    w.write(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    w.write("\n");
}

void writeErrorData(http::ResponseWriter& w, int status, std::string_view message, const Json& extra) {
    Json body;
    body["error"] = std::string(message);
    if (extra.is_object())
        for (auto& [k, v] : extra.items()) body[k] = v;
    setJSONType(w);
    w.writeHeader(status);
    w.write(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    w.write("\n");
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
    writeErrorData(w, status, message, Json());
}

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of `s` ends, found by bracket and string structure only; none
// when the input ends inside it. A value cut off by the body limit is thus refused without
// the parser, whose error for a megabytes-long token would hold several copies of it.
std::optional<size_t> firstValueEnd(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && jsonSpace(s[i])) i++;
    if (i == s.size()) return std::nullopt;
    if (s[i] != '{' && s[i] != '[' && s[i] != '"') {
        while (i < s.size() && !jsonSpace(s[i]) && std::string_view("{}[],:\"").find(s[i]) == std::string_view::npos) i++;
        return i;
    }
    int depth = 0;
    bool inString = false;
    for (; i < s.size(); i++) {
        char c = s[i];
        if (inString) {
            if (c == '\\') i++;
            else if (c == '"') {
                inString = false;
                if (depth == 0) return i + 1;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            depth++;
        } else if (c == '}' || c == ']') {
            if (--depth <= 0) return i + 1;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<nlohmann::json> readJSONValue(const http::Request& r) {
    // Like a stream decoder: the first complete value counts, what follows stays unread.
    auto end = firstValueEnd(r.body);
    if (!end) return failf("unexpected end of JSON input");
    // Valid JSON the parser would refuse (lone surrogate escapes, numbers beyond double range)
    // is decoded as its nearest parsable text; the handlers judge the values. Nesting deeper
    // than any request needs is refused before any parsing.
    return parseJSONText(std::string_view(r.body).substr(0, *end));
}
