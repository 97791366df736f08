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

// Reads j[key] into out when present and of a fitting type; missing keys keep `out` empty.
template <class T>
void getOptional(const nlohmann::json& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    try {
        out = it->template get<T>();
    } catch (const nlohmann::json::exception&) {
        throw;  // a wrong type is a decoding error for the caller to report
    }
}
