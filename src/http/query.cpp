/*
 * Splits a raw query string into pairs and decodes each side.
 */
#include "http/query.hpp"

#include "http/http.hpp"
#include "util/strings.hpp"

namespace http {

void parseQuery(std::string_view raw, std::multimap<std::string, std::string>& out) {
    for (auto& part : split(raw, "&")) {
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string k = eq == std::string::npos ? part : part.substr(0, eq);
        std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
        // Decoding comes after splitting, so an encoded "%26" or "%3D" stays part of its text.
        out.emplace(percentDecode(k, true), percentDecode(v, true));
    }
}

}  // namespace http
