#pragma once
#include <string>
#include <string_view>

// A text in double quotes with backslash escapes, as messages write %q.
std::string goQuote(std::string_view s);
