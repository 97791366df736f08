// libFuzzer target: any bytes through decodeText and parseSRT must give valid UTF-8 and
// well-formed, sorted cues. Build and run with fuzz/run.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "captions/srt_text.hpp"
#include "util/strings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string text = decodeText(bytes);
    if (!validUtf8(text)) std::abort();
    auto cues = parseSRT(text);
    for (size_t i = 0; i < cues.size(); i++) {
        const Cue& c = cues[i];
        if (!(c.End > c.Start) || c.Text.empty()) std::abort();
        if (trimView(c.Text) != c.Text) std::abort();
        if (i > 0 && cues[i - 1].Start > c.Start) std::abort();
    }
    return 0;
}
