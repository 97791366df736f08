#pragma once
// The JSON types by name only, for headers that declare functions taking or returning JSON;
// the files that build or read JSON include util/json.hpp.
#include <nlohmann/json_fwd.hpp>

using Json = nlohmann::ordered_json;
