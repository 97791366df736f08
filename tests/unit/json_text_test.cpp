/*
 * Checks the text-level handling of JSON that comes before nlohmann's parser: repairing valid text
 * the parser would refuse, judging validity and limiting depth. One table feeds each text to both
 * the rewriter and the validity check. A second compares the depth scan with the parse and check
 * functions, which must refuse the same texts, and a last case sends a repairable text through the
 * whole path.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json_text.hpp"

namespace {

TEST(JsonText, ValidTextsTheParserRefusesAreRewrittenMinimally) {
    struct Case {
        const char* name;
        std::string in;
        std::optional<std::string> out;  // nullopt: unchanged
        bool valid;
    } cases[] = {
        {"plain", R"({"a":[1,2.5,-3e2,"x"]})", std::nullopt, true},
        {"a proper pair stays", R"(["\ud83d\ude00"])", std::nullopt, true},
        {"lone high surrogate", R"(["a\ud800b"])", R"(["a\ufffdb"])", true},
        {"lone low surrogate", R"(["\uDC00"])", R"(["\ufffd"])", true},
        {"high then high", R"(["\ud800\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])", true},
        {"high at the end of the string", R"({"k":"\ud800"})", R"({"k":"\ufffd"})", true},
        {"escaped backslash is no escape", R"(["\\ud800"])", std::nullopt, true},
        {"number beyond double range", R"({"n":1e400})", R"({"n":1.7976931348623157e308})", true},
        {"negative one", R"([-1.5E+999])", R"([-1.7976931348623157e308])", true},
        {"underflow is just zero", R"([1e-400])", std::nullopt, true},
        {"digits inside a string are text", R"(["1e400"])", std::nullopt, true},
        {"bare number", "1e400", "1.7976931348623157e308", true},
        {"cut off", R"({"a":"\ud800)", R"({"a":"\ufffd)", false},
        {"invalid escape", R"(["\x"])", std::nullopt, false},
        {"trailing comma", R"([1,])", std::nullopt, false},
        {"two values", "{} {}", std::nullopt, false},
        {"leading zero stays invalid", "[01e400]", "[01.7976931348623157e308]", false},
        {"bad hex after a high surrogate", R"(["\ud800\uZZZZ"])", R"(["\ufffd\uZZZZ"])", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two answers are independent: a cut-off text can be rewritten and still be invalid.
        // Optionals are compared, so handing back a copy of an unchanged text fails where nullopt
        // is expected.
        EXPECT_EQ(parsableJSONText(c.in), c.out);
        EXPECT_EQ(isJSONText(c.in), c.valid);
    }
}

TEST(JsonText, NestingBeyondTheLimitIsRefusedBeforeParsing) {
    auto deep = [](size_t n, char open, char close) { return std::string(n, open) + std::string(n, close); };
    const size_t L = kMaxJSONDepth;
    // Depth is counted on raw characters, so the rows need not be valid JSON. If stray closers
    // took the count to -1000, they would hide the next 1000 openers.
    struct Case {
        const char* name;
        std::string text;
        bool tooDeep;
    } cases[] = {
        {"at the limit", deep(L, '[', ']'), false},
        {"one past", deep(L + 1, '[', ']'), true},
        {"objects count too", std::string(L + 1, '{'), true},
        {"unclosed counts as open", std::string(L + 1, '['), true},
        {"brackets inside strings are text", "[\"" + std::string(100000, '[') + "\"]", false},
        {"an escaped quote keeps the string open", R"(["\"[[[[[[["])", false},
        {"siblings do not add up", [] {
             // 2002 brackets open in all, but never more than 3 at once.
             std::string t = "[";
             for (int i = 0; i < 1000; i++) t += "[[]],";
             return t + "[]]";
         }(), false},
        {"stray closers do not go below zero", std::string(1000, ']') + deep(L + 1, '[', ']'), true},
        {"70,000 deep", deep(70000, '[', ']'), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nestedTooDeeply(c.text), c.tooDeep);
        auto parsed = parseJSONText(c.text);
        auto checked = checkJSONText(c.text);
        if (c.tooDeep) {
            ASSERT_FALSE(parsed);
            // Some of these texts are also unbalanced. Getting the depth message and not a syntax
            // error shows that depth is checked first.
            EXPECT_NE(parsed.error().message().find("nested too deeply"), std::string::npos) << parsed.error().message();
            ASSERT_FALSE(checked);
            EXPECT_NE(checked.error().message().find("nested too deeply"), std::string::npos);
            EXPECT_FALSE(parseOrderedJSONText(c.text));
        }
    }
    // Within the limit the rewrite still applies.
    auto v = parseJSONText(R"({"a":[1e400,"\ud800"]})");
    ASSERT_TRUE(v);
    // These bytes are U+FFFD in UTF-8, put in place of the lone surrogate. Either element of the
    // array would make the parser refuse the unrepaired text.
    EXPECT_EQ((*v)["a"][1], "\xef\xbf\xbd");
}

}  // namespace
