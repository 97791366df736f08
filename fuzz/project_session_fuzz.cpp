// libFuzzer target: the readers of files the program finds on disk or is sent whole — project
// files (open), the project of a save request (made into the saved document and dumped) and
// the session document (stored and served as received when valid). None may crash, and none
// may accept a text nested deeper than the limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/project.hpp"
#include "util/json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool deep = nestedTooDeeply(text);

    if (checkJSONText(text) && deep) std::abort();

    if (auto doc = readProject(text, "/nonexistent-trimora-fuzz/p.trimora")) {
        if (deep) std::abort();
        (void)doc->dump(2);
    }

    if (auto parsed = parseJSONText(text)) {
        if (deep) std::abort();
        if (auto saved = projectDocument(*parsed, "/nonexistent-trimora-fuzz/p.trimora")) (void)saved->dump(2);
    }
    return 0;
}
