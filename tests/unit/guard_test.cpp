/*
 * Checks guardRequest, which takes a configuration and a request and returns one verdict. The
 * tests show the order of its checks: host, launch token, session cookie, key, then origin, with
 * the first failure deciding the answer. The token only leads to an exchange; after that the
 * cookie admits the page, and API calls need the key too. The comparison function and the fixed
 * page for expired links are checked on their own.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/guard.hpp"

namespace {

// The three values have the same length and differ in content, so a case that passes one in place
// of another fails on the value and not on its size.
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kKey = "fedcba9876543210fedcba9876543210";
const std::string kSession = "00112233445566778899aabbccddeeff";

GuardConfig loopback() {
    GuardConfig g;
    g.token = kToken;
    g.key = kKey;
    g.session = kSession;
    // Browsers do not keep cookies apart by port, so the name carries the port to tell two
    // instances on one host from each other.
    g.cookie = "trimora_5000";
    // Entries are compared with the port included: "localhost" alone and "localhost:5001" are both
    // refused.
    g.hostOK = std::set<std::string>{"127.0.0.1:5000", "localhost:5000", "[::1]:5000"};
    return g;
}

// Builds a request that carries the right key unless told otherwise. An empty cookie, origin or
// token leaves that part out, while std::nullopt leaves out the key header, so a missing key can
// be told from a wrong one.
http::Request req(std::string method, std::string path, std::string host, std::string cookie = "",
                  std::string origin = "", std::string t = "", std::optional<std::string> key = kKey) {
    http::Request r;
    if (key) r.headers.emplace("X-Trimora-Key", *key);
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers.emplace("Host", host);
    if (!cookie.empty()) r.headers.emplace("Cookie", cookie);
    if (!origin.empty()) r.headers.emplace("Origin", origin);
    if (!t.empty()) r.query.emplace("t", t);
    return r;
}

TEST(Guard, DecisionsInOrder) {
    const std::string good = "trimora_5000=" + kSession;
    struct Case {
        const char* name;
        http::Request r;
        bool hostCheck;
        GuardVerdict want;
    } cases[] = {
        {"loopback ip", req("GET", "/api/info", "127.0.0.1:5000", good), true, GuardVerdict::Pass},
        {"localhost", req("GET", "/api/info", "localhost:5000", good), true, GuardVerdict::Pass},
        {"ipv6", req("GET", "/api/info", "[::1]:5000", good), true, GuardVerdict::Pass},
        {"foreign name", req("GET", "/", "evil.example:5000", good), true, GuardVerdict::ForbiddenHost},
        {"rebinding name", req("GET", "/", "127.0.0.1.nip.io:5000", good), true, GuardVerdict::ForbiddenHost},
        {"missing port", req("GET", "/", "localhost", good), true, GuardVerdict::ForbiddenHost},
        {"other port", req("GET", "/", "localhost:5001", good), true, GuardVerdict::ForbiddenHost},
        {"any host off loopback", req("GET", "/api/info", "192.0.2.1:5000", good), false, GuardVerdict::Pass},
        {"token exchange", req("GET", "/", "127.0.0.1:5000", "", "", kToken), true, GuardVerdict::ExchangeToken},
        {"host checked before token", req("GET", "/", "evil:5000", "", "", kToken), true, GuardVerdict::ForbiddenHost},
        {"token one digit longer", req("GET", "/", "127.0.0.1:5000", "", "", kToken + "0"), true, GuardVerdict::Expired},
        {"token one digit shorter", req("GET", "/", "127.0.0.1:5000", "", "", kToken.substr(1)), true, GuardVerdict::Expired},
        {"token on another path", req("GET", "/app.js", "127.0.0.1:5000", "", "", kToken), true, GuardVerdict::Expired},
        {"no cookie", req("GET", "/style.css", "127.0.0.1:5000"), true, GuardVerdict::Expired},
        {"wrong cookie", req("GET", "/", "127.0.0.1:5000", "trimora_5000=" + std::string(32, 'f')), true, GuardVerdict::Expired},
        {"cookie of another port", req("GET", "/", "127.0.0.1:5000", "trimora_5001=" + kSession), true, GuardVerdict::Expired},
        {"the launch token is no cookie", req("GET", "/", "127.0.0.1:5000", "trimora_5000=" + kToken), true, GuardVerdict::Expired},
        // Another port's page set a cookie of the same name for a longer path: sent first.
        {"any cookie of the name admits", req("GET", "/api/info", "127.0.0.1:5000", "trimora_5000=junk; " + good), true, GuardVerdict::Pass},
        {"in a second Cookie header too", [&] {
             auto r = req("GET", "/api/info", "127.0.0.1:5000", "trimora_5000=junk");
             // The second header has to be kept beside the first. If it were dropped, only the
             // junk value would remain and the verdict would be Expired.
             r.headers.emplace("Cookie", good);
             return r;
         }(), true, GuardVerdict::Pass},
        {"none of them matches", req("GET", "/", "127.0.0.1:5000", "trimora_5000=junk; trimora_5000=" + kKey), true, GuardVerdict::Expired},
        {"the cookie's secret opens no exchange", req("GET", "/", "127.0.0.1:5000", "", "", kSession), true, GuardVerdict::Expired},
        {"nor does the key", req("GET", "/", "127.0.0.1:5000", "", "", kKey), true, GuardVerdict::Expired},
        {"the key alone admits nothing", req("GET", "/api/info", "127.0.0.1:5000"), true, GuardVerdict::Expired},
        {"cookie among others", req("GET", "/", "127.0.0.1:5000", "a=b; " + good + "; c=d"), true, GuardVerdict::Pass},
        {"post same origin", req("POST", "/api/session", "127.0.0.1:5000", good, "http://127.0.0.1:5000"), true, GuardVerdict::Pass},
        {"post without origin", req("POST", "/api/session", "127.0.0.1:5000", good), true, GuardVerdict::Pass},
        {"post null origin", req("POST", "/api/session", "127.0.0.1:5000", good, "null"), true, GuardVerdict::ForbiddenOrigin},
        {"post other port", req("POST", "/api/export", "127.0.0.1:5000", good, "http://127.0.0.1:5001"), true, GuardVerdict::ForbiddenOrigin},
        {"post other host", req("POST", "/api/export", "127.0.0.1:5000", good, "http://localhost:5000"), true, GuardVerdict::ForbiddenOrigin},
        {"get ignores origin", req("GET", "/api/info", "127.0.0.1:5000", good, "http://evil"), true, GuardVerdict::Pass},
        {"origin over https", req("POST", "/api/export", "127.0.0.1:5000", good, "https://127.0.0.1:5000"), true, GuardVerdict::ForbiddenOrigin},
        {"origin ending in the host", req("POST", "/api/export", "127.0.0.1:5000", good, "http://evil.com//127.0.0.1:5000"), true, GuardVerdict::ForbiddenOrigin},
        {"origin with a path", req("POST", "/api/export", "127.0.0.1:5000", good, "http://127.0.0.1:5000/"), true, GuardVerdict::ForbiddenOrigin},
        {"api without key", req("GET", "/api/info", "127.0.0.1:5000", good, "", "", std::nullopt), true, GuardVerdict::MissingKey},
        {"api with a wrong key", req("GET", "/api/info", "127.0.0.1:5000", good, "", "", std::string(32, 'f')), true, GuardVerdict::MissingKey},
        {"api with the token as key", req("GET", "/api/info", "127.0.0.1:5000", good, "", "", kToken), true, GuardVerdict::MissingKey},
        {"api key one digit short", req("GET", "/api/info", "127.0.0.1:5000", good, "", "", kKey.substr(1)), true, GuardVerdict::MissingKey},
        {"key checked before origin", req("POST", "/api/export", "127.0.0.1:5000", good, "http://evil", "", std::nullopt), true, GuardVerdict::MissingKey},
        {"cookie checked before key", req("GET", "/api/info", "127.0.0.1:5000", "", "", "", std::nullopt), true, GuardVerdict::Expired},
        {"static files need no key", req("GET", "/app.js", "127.0.0.1:5000", good, "", "", std::nullopt), true, GuardVerdict::Pass},
    };
    for (auto& c : cases) {
        // A fresh configuration for each case keeps the reset below from reaching the cases after
        // it.
        auto g = loopback();
        if (!c.hostCheck) g.hostOK.reset();
        EXPECT_EQ(guardRequest(g, c.r), c.want) << c.name;
    }
}

// An event stream opened by a browser page cannot set request headers, so /api/events may carry
// the key as the query value k. The cookie is needed as before.
TEST(Guard, KeyAsQueryValueWhereNoHeaderCanBeSet) {
    auto g = loopback();
    const std::string good = "trimora_5000=" + kSession;
    auto r = req("GET", "/api/events", "127.0.0.1:5000", good, "", "", std::nullopt);
    r.query.emplace("k", kKey);
    EXPECT_EQ(guardRequest(g, r), GuardVerdict::Pass);
    // A header, when present, is the one that counts.
    r.headers.emplace("X-Trimora-Key", "bad");
    // The correct k is still in the query, yet the wrong header decides. The query value is a
    // substitute for an absent header, not a second try.
    EXPECT_EQ(guardRequest(g, r), GuardVerdict::MissingKey);
}

// Checks the answers only, not the time taken. A longer and an empty input must come out unequal,
// as must values that differ in one digit at either end, so neither a common prefix nor a common
// suffix is enough.
TEST(Guard, ConstantTimeEqual) {
    EXPECT_TRUE(constantTimeEqual(kToken, kToken));
    EXPECT_FALSE(constantTimeEqual(kToken + "0", kToken));
    EXPECT_FALSE(constantTimeEqual("", kToken));
    std::string last = kToken;
    last.back() = 'e';
    EXPECT_FALSE(constantTimeEqual(last, kToken));
    std::string first = kToken;
    first.front() = '1';
    EXPECT_FALSE(constantTimeEqual(first, kToken));
}

TEST(Guard, ExpiredPageIsTheFixedDocument) {
    // The size is in bytes, so an edit that changes the length of the page has to change this
    // number as well.
    EXPECT_EQ(kExpiredPage.size(), 238u);
    EXPECT_NE(kExpiredPage.find("<title>Trimora</title>"), std::string_view::npos);
    EXPECT_NE(kExpiredPage.find("This Trimora link has expired"), std::string_view::npos);
    // The page is meant to stand alone: it has no script, and the next check rules out links and
    // style sheets, whose requests would come without a valid cookie and be answered as expired
    // too.
    EXPECT_EQ(kExpiredPage.find("<script"), std::string_view::npos);
    EXPECT_EQ(kExpiredPage.find("href"), std::string_view::npos);
}

}  // namespace
