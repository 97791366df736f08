#pragma once
#include <string>

#include "util/error.hpp"

namespace http {

// An address to listen on, as the command line gives it: "127.0.0.1:0", "[::1]:0", ":8080",
// "localhost:0".
struct ListenAddress {
    std::string host;  // brackets removed; empty: every interface, IPv6 and IPv4
    std::string port;  // as written; empty means any free port
};

// Refuses an address without a port, and an out-of-range or non-numeric port beside an empty
// host (a named host's port is checked when the name is resolved).
Result<ListenAddress> parseListenAddress(const std::string& addr);

}  // namespace http
