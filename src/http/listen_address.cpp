/*
 * Splits a listen address into host and port text without resolving anything.
 */
#include "http/listen_address.hpp"

#include "util/strings.hpp"

namespace http {

Result<ListenAddress> parseListenAddress(const std::string& addr) {
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:0" gives
    // "[::1]" and "0".
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return failf("listen tcp {}: missing port in address", addr);
    ListenAddress a{addr.substr(0, colon), addr.substr(colon + 1)};
    if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
    if (a.host.empty()) {
        long long p = 0;
        if (!a.port.empty() && (!parseInt64(a.port, p) || p < 0 || p > 65535))
            return failf("listen tcp {}: invalid port", addr);
    }
    return a;
}

}  // namespace http
