/*
 * Turns caption bytes into cues, and a result without any into an error.
 */
#include "captions/srt.hpp"

Result<std::vector<Cue>> parseSRTFile(std::string_view bytes, std::string_view name) {
    auto cues = parseSRT(decodeText(bytes));
    if (cues.empty()) return failf("no captions found in {} - is it an .srt file?", name);
    return cues;
}
