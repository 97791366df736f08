#pragma once
#include <map>
#include <string>
#include <string_view>

namespace http {

// Adds the decoded name=value pairs of a query string ("a=1&b=x+y") to `out` in order; a
// name without "=" gets the empty value, empty parts are skipped.
void parseQuery(std::string_view raw, std::multimap<std::string, std::string>& out);

}  // namespace http
