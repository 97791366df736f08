/*
 * Reads optional members of a JSON object with strict type checks. Each reader looks its key up
 * through presentMember, leaves the output alone when nothing is found, and on a wrong type throws
 * through badMemberType before the output is touched.
 */
#include "util/json.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

using nj = nlohmann::json;

void badMemberType(const char* key, const char* want) {
    throw std::invalid_argument(fmt::format("{:?} must be {}", key, want));
}

// The result points into j, so it holds only while j is unchanged. A j that is not an object gives
// nullptr.
const nj* presentMember(const nj& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

namespace {

template <class Int>
void getWhole(const nj& j, const char* key, Int& out) {
    auto v = presentMember(j, key);
    if (!v) return;
    // Must be tested first: is_number_integer is true for unsigned values too, and one above the
    // int64 range would turn negative in the branch below.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        // For int, 2147483647 passes and 2147483648 throws.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) badMemberType(key, "an integer in range");
        out = static_cast<Int>(u);
    } else if (v->is_number_integer()) {
        auto i = v->get<std::int64_t>();
        if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
            badMemberType(key, "an integer in range");
        out = static_cast<Int>(i);
    } else {
        badMemberType(key, "an integer");
    }
}

}  // namespace

void getOptional(const nj& j, const char* key, std::string& out) {
    if (auto v = presentMember(j, key)) {
        if (!v->is_string()) badMemberType(key, "a string");
        out = v->get<std::string>();
    }
}

void getOptional(const nj& j, const char* key, bool& out) {
    if (auto v = presentMember(j, key)) {
        if (!v->is_boolean()) badMemberType(key, "true or false");
        out = v->get<bool>();
    }
}

void getOptional(const nj& j, const char* key, double& out) {
    if (auto v = presentMember(j, key)) {
        // Whole numbers pass too: 3 is read as 3.0.
        if (!v->is_number()) badMemberType(key, "a number");
        out = v->get<double>();
    }
}

void getOptional(const nj& j, const char* key, int& out) { getWhole(j, key, out); }
void getOptional(const nj& j, const char* key, long long& out) { getWhole(j, key, out); }
