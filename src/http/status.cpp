/*
 * Turns a status code into its standard reason phrase; codes Beast does not know become plain
 * "Status".
 */
#include <boost/beast/http/status.hpp>

#include "http/http.hpp"

namespace http {

std::string statusText(int status) {
    namespace bhttp = boost::beast::http;
    auto known = bhttp::int_to_status(static_cast<unsigned>(status));
    return known == bhttp::status::unknown ? "Status" : std::string(bhttp::obsolete_reason(known));
}

}  // namespace http
