#include "app/guard.hpp"

const std::string_view kExpiredPage =
    "<!doctype html><title>Trimora</title><body style=\"font:16px "
    "system-ui;padding:40px;background:#16181d;color:#ddd\"><h2>This Trimora link has expired</h2><p>Use the "
    "address shown in the Trimora console window, or restart Trimora.</p></body>";

bool constantTimeEqual(std::string_view presented, std::string_view token) {
    if (presented.size() != token.size()) return false;
    unsigned char acc = 0;
    for (size_t i = 0; i < token.size(); i++)
        acc |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(token[i]);
    return acc == 0;
}

GuardVerdict guardRequest(const GuardConfig& g, const http::Request& r) {
    std::string host = r.header("Host");
    if (g.hostOK && !g.hostOK->contains(host)) return GuardVerdict::ForbiddenHost;

    // Only the launch token opens the exchange: the cookie's secret reaches every port of
    // the host, so a listener that received it must not trade it for the key.
    if (r.path == "/") {
        std::string t = r.queryValue("t");
        if (!t.empty() && !g.token.empty() && constantTimeEqual(t, g.token)) return GuardVerdict::ExchangeToken;
    }

    // Another port's page may set cookies of this name (for a narrower path, which the
    // browser then sends first): any one of them that matches admits.
    bool admitted = false;
    if (!g.session.empty())
        for (const std::string& c : r.cookies(g.cookie)) admitted |= constantTimeEqual(c, g.session);
    if (!admitted) return GuardVerdict::Expired;

    if (r.path.starts_with("/api/")) {
        // Where the page cannot set a header (media, thumbnails, the event stream) it sends a query value.
        std::string k = r.hasHeader("X-Trimora-Key") ? r.header("X-Trimora-Key") : r.queryValue("k");
        if (g.key.empty() || !constantTimeEqual(k, g.key)) return GuardVerdict::MissingKey;
    }

    if (r.method == "POST") {
        std::string origin = r.header("Origin");
        if (!origin.empty() && origin != "http://" + host) return GuardVerdict::ForbiddenOrigin;
    }
    return GuardVerdict::Pass;
}

http::Headers securityHeaders() {
    http::Headers h;
    h.emplace("Content-Security-Policy", "frame-ancestors 'none'");
    h.emplace("X-Frame-Options", "DENY");
    // The key rides in some URLs; no other site may see them.
    h.emplace("Referrer-Policy", "no-referrer");
    return h;
}

bool answerGuard(GuardVerdict v, const GuardConfig& g, http::ResponseWriter& w) {
    switch (v) {
        case GuardVerdict::Pass:
            return false;
        case GuardVerdict::ForbiddenHost:
            http::plainError(w, 403, "forbidden host");
            return true;
        case GuardVerdict::MissingKey:
            http::plainError(w, 403, "missing key");
            return true;
        case GuardVerdict::ForbiddenOrigin:
            http::plainError(w, 403, "forbidden origin");
            return true;
        case GuardVerdict::ExchangeToken:
            w.header().emplace("Set-Cookie", g.cookie + "=" + g.session + "; Path=/; HttpOnly; SameSite=Lax");
            w.header().emplace("Location", "/#k=" + g.key);
            w.writeHeader(302);
            return true;
        case GuardVerdict::Expired:
            w.header().emplace("Content-Type", "text/html; charset=utf-8");
            w.writeHeader(403);
            w.write(kExpiredPage);
            return true;
    }
    return false;
}
