#pragma once
// The access guard in front of every request: host allow-list, token exchange,
// cookie, API key, origin.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "http/http.hpp"

struct GuardConfig {
    // The launch token: printed and put in the launch page, traded at "/?t=" for the cookie
    // and the key. It never travels in a cookie, so no other port of the host learns it.
    std::string token;
    // The cookie's own secret. Browsers send it to every port of the host, so it opens
    // nothing but the page's files; the API needs the key beside it.
    std::string session;
    // The API credential: handed to the page in the redirect's fragment, never in a cookie
    // (cookies reach every port of the host), so a page of another loopback port lacks it.
    std::string key;
    std::string cookie;                        // its name: "trimora_<port>"
    std::optional<std::set<std::string>> hostOK;  // absent: no host check
};

enum class GuardVerdict { Pass, ForbiddenHost, ExchangeToken, Expired, MissingKey, ForbiddenOrigin };

GuardVerdict guardRequest(const GuardConfig& g, const http::Request& r);

// Equal only for the same length; otherwise every byte is compared without an early exit.
bool constantTimeEqual(std::string_view presented, std::string_view token);

// Framing and referrer headers carried by every reply of ours (the server adds them to each).
http::Headers securityHeaders();

// Answers the request for every verdict but Pass; returns true when it did.
bool answerGuard(GuardVerdict v, const GuardConfig& g, http::ResponseWriter& w);

extern const std::string_view kExpiredPage;
