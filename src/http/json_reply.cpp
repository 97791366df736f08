#include "http/json_reply.hpp"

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

Result<nlohmann::json> readJSONValue(const http::Request& r) {
    if (trimView(r.body).empty()) return failf("unexpected end of JSON input");
    try {
        // The stream reader stops after the first complete value, leaving what follows unread.
        std::istringstream in(r.body);
        nlohmann::json j;
        in >> j;
        return j;
    } catch (const nlohmann::json::exception& e) {
        return failf("{}", e.what());
    }
}
