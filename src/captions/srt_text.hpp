#pragma once
// SRT text: encoding detection and tolerant parsing into sorted cues (no file access).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_fwd.hpp"

struct Cue {
    double Start = 0;  // seconds from the start of the source
    double End = 0;    // always greater than Start
    std::string Text;  // trimmed lines joined by "\n"; never empty
};

Json cueJSON(const Cue& c);

enum class ByteOrder { LittleEndian, BigEndian };

// File bytes -> UTF-8 text: BOMs, UTF-16 with BOM, valid UTF-8 as is, else Windows-1252.
std::string decodeText(std::string_view bytes);
// 16-bit units in the given order; an odd last byte is ignored, lone surrogates become U+FFFD.
std::string decodeUTF16(std::string_view bytes, ByteOrder order);

// Cues sorted by start (stable), without empty or zero-length ones.
std::vector<Cue> parseSRT(std::string_view text);
// A time as the timing pattern matched it ("01:02:03,5", "2:03.250") -> seconds.
double parseSRTTime(std::string_view t);
// Matches the start of a timing line; fills the two time texts.
bool matchTimingLine(std::string_view line, std::string_view& start, std::string_view& end);
bool isDigits(std::string_view s);
