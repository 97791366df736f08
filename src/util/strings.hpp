#pragma once
#include <string>
#include <string_view>
#include <vector>

std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
std::string toLower(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// Splits at every occurrence of `sep` (empty pieces kept).
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits at runs of white space, dropping empty fields.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Lenient decimal parse: whole text (trimmed) must be a finite number.
bool parseDouble(std::string_view s, double& out);
bool parseInt64(std::string_view s, long long& out);
// Round half away from zero.
long long roundHalfAway(double v);
bool validUtf8(std::string_view s);
// Appends the code point `cp` (at most U+10FFFF) encoded as UTF-8.
void appendUtf8(std::string& out, char32_t cp);
std::string hexEncode(const unsigned char* data, size_t n);
// `s` with every byte but letters, digits, "-._~" and those in `alsoKeep` as %XX.
std::string percentEncode(std::string_view s, std::string_view alsoKeep);
