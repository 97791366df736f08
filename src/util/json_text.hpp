#pragma once
// JSON texts that nlohmann/json refuses although they are valid JSON: a string escape of a
// lone UTF-16 surrogate ("\ud800", which JSON.stringify emits for a cut emoji) and a number
// beyond the double range ("1e400"). Both are grammar, not meaning, so they are rewritten to
// the nearest text the parser takes: the surrogate to "\ufffd", the number to the largest
// double of its sign. Nothing else changes, so a text is valid exactly when its rewrite is.
#include <optional>
#include <string>
#include <string_view>

// The rewritten text; nullopt when there is nothing to rewrite (use the text as it is).
std::optional<std::string> parsableJSONText(std::string_view text);

// Whether `text` is one valid JSON text (RFC 8259), surrounding white space allowed.
bool isJSONText(std::string_view text);
