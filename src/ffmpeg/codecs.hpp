#pragma once
// The fixed table of encoders an export may use; every list built from it keeps its order.
#include <string>
#include <vector>

#include "util/json_fwd.hpp"

struct Codec {
    std::string Name;
    std::string Label;
    std::string Kind;    // "video" or "audio"
    std::string Family;  // matches the container table's families
    bool HW = false;
    int DefQ = 0;
    int MaxQ = 0;
};

const std::vector<Codec>& codecTable();
// First row named `name`, or nullptr.
const Codec* codecByName(const std::string& name);
Json codecJSON(const Codec& c);
