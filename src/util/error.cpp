#include "util/error.hpp"

#include <fmt/format.h>

Error formattedError(fmt::string_view f, fmt::format_args args) { return Error(fmt::vformat(f, args)); }

Error wrap(std::string_view prefix, const Error& cause) {
    return Error::withCause(fmt::format("{}: {}", prefix, cause.message()), cause);
}
