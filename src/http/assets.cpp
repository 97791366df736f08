/*
 * Picks the Content-Type for a path from its extension alone, ignoring case.
 */
#include "http/assets.hpp"

#include <string>

#include "util/strings.hpp"

std::string_view contentTypeFor(std::string_view path) {
    auto dot = path.rfind('.');
    // The last dot counts and stays in the text, so "app.min.JS" compares as ".js"; without a dot
    // the text is empty and the generic binary type is returned.
    std::string ext = dot == std::string_view::npos ? "" : toLower(path.substr(dot));
    if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}
