#include <gtest/gtest.h>

#include <optional>
#include <string>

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
        EXPECT_EQ(parsableJSONText(c.in), c.out);
        EXPECT_EQ(isJSONText(c.in), c.valid);
    }
}

}  // namespace
