#pragma once
// Route table by method and path pattern ("{id}" matches one segment). GET routes also
// answer HEAD; a path matched only by other methods gets 405 with Allow.
#include <string>
#include <vector>

#include "http/http.hpp"

class Router {
public:
    void add(const std::string& method, const std::string& pattern, http::Handler h);
    // Used for GET/HEAD paths no route takes.
    void setFallback(http::Handler h) { fallback_ = std::move(h); }
    void serve(http::ResponseWriter& w, http::Request& r) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        http::Handler handler;
    };
    static bool match(const Route& route, const std::vector<std::string>& segs, http::Request& r);
    std::vector<Route> routes_;
    http::Handler fallback_;
};
