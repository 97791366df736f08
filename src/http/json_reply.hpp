#pragma once
// The one shape of every API reply: JSON on success, {"error": ...} on failure.
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

void writeJSON(http::ResponseWriter& w, const Json& value);
void writeErrorData(http::ResponseWriter& w, int status, std::string_view message, const Json& extra);
void writeError(http::ResponseWriter& w, int status, std::string_view message);

// Decodes the first JSON value of the body (at most 20 MiB were read); trailing bytes are ignored.
Result<nlohmann::json> readJSONValue(const http::Request& r);

// Decodes the body into `target` through its fromJSON(const nlohmann::json&, T&).
// Members the record lacks are ignored; missing ones keep their empty values.
template <class T>
Status readJSON(const http::Request& r, T& target) {
    auto v = readJSONValue(r);
    if (!v) return fail(v.error());
    try {
        fromJSON(*v, target);
    } catch (const std::exception& e) {
        return fail(Error(e.what()));
    }
    return ok();
}
