#pragma once
// The names, languages and default flags of an export's kept tracks, written the way the
// output's container keeps them.
#include <string>
#include <vector>

#include "export/records.hpp"
#include "media/media.hpp"

// The source's subtitle tracks an output with extension `ext` (with its dot, any case) can keep:
// text tracks, and only where the container takes text (MP4/MOV as mov_text, MKV as it is or as SRT).
std::vector<const Stream*> keptSubtitles(const Media& m, const std::string& ext);

// Language and name of the source track `s` for the output stream `spec` ("a:0"), and with
// `flags` its default flag. Flags are written only where the source chose among the kept tracks
// of a kind: left alone, ffmpeg marks a lone track default, which a written "0" would undo.
std::vector<std::string> trackTagArgs(const Stream& s, const std::string& spec, const std::string& ext, bool flags);

