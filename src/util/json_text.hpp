#pragma once
// JSON texts that nlohmann/json refuses although they are valid JSON: a string escape of a
// lone UTF-16 surrogate ("\ud800", which JSON.stringify emits for a cut emoji) and a number
// beyond the double range ("1e400"). Both are grammar, not meaning, so they are rewritten to
// the nearest text the parser takes: the surrogate to "\ufffd", the number to the largest
// double of its sign. Nothing else changes, so a text is valid exactly when its rewrite is.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

// The deepest nesting of arrays and objects any JSON the program reads may have. Far beyond
// what a project, session or ffprobe answer holds; a deeper text would exhaust the stack in
// a copy or dump, and its indented dump grows with the square of the depth.
inline constexpr size_t kMaxJSONDepth = 256;

// The rewritten text; nullopt when there is nothing to rewrite (use the text as it is).
std::optional<std::string> parsableJSONText(std::string_view text);

// Whether arrays and objects nest deeper than `limit` anywhere in `text` (brackets outside
// strings are counted; the text need not be valid). Linear, with no recursion.
bool nestedTooDeeply(std::string_view text, size_t limit = kMaxJSONDepth);

// The one way a JSON text the program reads (requests, project files, session, cache files,
// ffprobe answers) becomes a value: refused as "nested too deeply" before any parsing when
// deeper than kMaxJSONDepth, then rewritten by parsableJSONText and parsed. One value,
// surrounding white space allowed.
Result<nlohmann::json> parseJSONText(std::string_view text);
Result<nlohmann::ordered_json> parseOrderedJSONText(std::string_view text);

// Whether `text` is one valid JSON text (RFC 8259), surrounding white space allowed, nested
// no deeper than kMaxJSONDepth; the reason when it is not.
Status checkJSONText(std::string_view text);
bool isJSONText(std::string_view text);
