#pragma once
// JSON helpers shared by every record: members "omitted when empty" go through putOmitEmpty.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_fwd.hpp"

template <class T>
bool isEmptyValue(const T& v) {
    if constexpr (std::is_same_v<T, bool>) return !v;
    else if constexpr (std::is_arithmetic_v<T>) return v == T{};
    else return v.empty();
}

// Sets j[key] = v unless v is empty text, zero, false or an empty list.
template <class T>
void putOmitEmpty(Json& j, const char* key, const T& v) {
    if (!isEmptyValue(v)) j[key] = v;
}

// The one reader of a request's or a file's members: j[key] into `out` when present (a null
// member counts as missing and keeps `out`). Strict where the library converts silently: text
// must be a string, a flag true or false, a number a number, and a whole number an integer
// that fits (20.5 or 1e10 is not 20). A wrong type throws std::invalid_argument naming the key.
void getOptional(const nlohmann::json& j, const char* key, std::string& out);
void getOptional(const nlohmann::json& j, const char* key, bool& out);
void getOptional(const nlohmann::json& j, const char* key, double& out);
void getOptional(const nlohmann::json& j, const char* key, int& out);
void getOptional(const nlohmann::json& j, const char* key, long long& out);
// The member `key` unless absent or null; and the error for one of the wrong type.
const nlohmann::json* presentMember(const nlohmann::json& j, const char* key);
[[noreturn]] void badMemberType(const char* key, const char* want);
// Other types (lists, records) through the library; its type errors are std::exceptions too.
template <class T>
void getOptional(const nlohmann::json& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    out = it->template get<T>();
}
