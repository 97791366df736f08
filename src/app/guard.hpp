#pragma once
// The access guard in front of every request: host allow-list, token exchange,
// cookie, origin.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "http/http.hpp"

struct GuardConfig {
    std::string token;
    std::string cookie;                        // "trimora_<port>"
    std::optional<std::set<std::string>> hostOK;  // absent: no host check
};

enum class GuardVerdict { Pass, ForbiddenHost, ExchangeToken, Expired, ForbiddenOrigin };

GuardVerdict guardRequest(const GuardConfig& g, const http::Request& r);

// Equal only for the same length; otherwise every byte is compared without an early exit.
bool constantTimeEqual(std::string_view presented, std::string_view token);

// Answers the request for every verdict but Pass; returns true when it did.
bool answerGuard(GuardVerdict v, const GuardConfig& g, http::ResponseWriter& w);

extern const std::string_view kExpiredPage;
