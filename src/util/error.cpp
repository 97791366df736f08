/*
 * Builds the message texts of errors; wrapping puts a prefix before the text and keeps the cause
 * attached.
 */
#include "util/error.hpp"

#include <fmt/format.h>

Error formattedError(fmt::string_view f, fmt::format_args args) { return Error(fmt::vformat(f, args)); }

Error wrap(std::string_view prefix, const Error& cause) {
    return Error::withCause(fmt::format("{}: {}", prefix, cause.message()), cause);
}

Error systemError(std::string_view op, std::string_view path, const std::error_code& ec) {
    std::string msg = ec.message();
    // Only a lone capital is lowered: "Permission denied" becomes "permission denied", but a
    // message starting with "RPC" keeps its case.
    if (msg.size() > 1 && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg[1] >= 'A' && msg[1] <= 'Z'))
        msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
    return errorf("{} {}: {}", op, path, msg);
}
