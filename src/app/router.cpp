#include "app/router.hpp"

#include <algorithm>
#include <map>

#include "util/strings.hpp"

void Router::add(const std::string& method, const std::string& pattern, http::Handler h) {
    routes_.push_back({method, split(pattern, "/"), std::move(h)});
}

bool Router::match(const Route& route, const std::vector<std::string>& segs, http::Request& r) {
    if (route.segments.size() != segs.size()) return false;
    // Filled aside: a route that fails on a later segment leaves the request's parameters alone.
    std::map<std::string, std::string> params;
    for (size_t i = 0; i < segs.size(); i++) {
        const auto& p = route.segments[i];
        if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
            if (segs[i].empty()) return false;
            params[p.substr(1, p.size() - 2)] = segs[i];
        } else if (p != segs[i]) {
            return false;
        }
    }
    for (auto& [k, v] : params) r.pathParams[k] = std::move(v);
    return true;
}

void Router::serve(http::ResponseWriter& w, http::Request& r) const {
    auto segs = split(r.path, "/");
    std::vector<std::string> allowed;
    for (auto& route : routes_) {
        if (!match(route, segs, r)) continue;
        bool methodOK = route.method == r.method || (route.method == "GET" && r.method == "HEAD");
        if (methodOK) {
            route.handler(w, r);
            return;
        }
        allowed.push_back(route.method);
        if (route.method == "GET") allowed.push_back("HEAD");
    }
    // The static files are the catch-all GET route: every GET or HEAD that no route of its
    // method takes lands there (a GET of a POST-only path is a missing file, not a 405).
    if (r.method == "GET" || r.method == "HEAD") {
        fallback_(w, r);
        return;
    }
    allowed.push_back("GET");
    allowed.push_back("HEAD");
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    w.header().emplace("Allow", join(allowed, ", "));
    http::plainError(w, 405, "Method Not Allowed");
}
