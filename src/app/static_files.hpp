#pragma once
#include <string>

#include "http/http.hpp"

// Serves the built-in editor page ("/" is index.html); `diskRoot` non-empty serves that
// folder instead (development). Every reply carries "Cache-Control: no-cache".
void serveStatic(const std::string& diskRoot, http::ResponseWriter& w, http::Request& r);
