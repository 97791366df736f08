#pragma once
// Chapters of a joined export: one per clip, on the output's timeline, handed to ffmpeg as an
// ffmetadata file given as one more input.
#include <string>
#include <vector>

#include "export/records.hpp"
#include "ffmpeg/tools.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

struct Chapter {
    double start = 0;
    double end = 0;
    std::string title;
};

// Whether a joined export to `ext` (with its dot, any case) carries chapters.
bool wantsChapters(const ExportRequest& req, const std::string& ext, size_t clipCount);

// The clips laid end to end, each `lengths[i]` long; titled by the clip's name, else the
// source's file name without its extension.
std::vector<Chapter> clipChapters(const std::vector<clipJob>& clips, const std::vector<double>& lengths);

// The ffmetadata text (";FFMETADATA1" and one [CHAPTER] block per chapter, millisecond base).
// A title ending in a backslash is left out: addChapters gives it on the command line.
std::string ffmetadata(const std::vector<Chapter>& chapters);

// Writes the chapters to `dir`/chapters.txt and adds that file to `args` (a command line
// without its output) as the input the output's chapters come from.
Status addChapters(std::vector<std::string>& args, const std::string& dir, const std::vector<Chapter>& chapters);

// A media file's duration by ffprobe; `fallback` when it cannot be read.
double mediaDuration(const Context& ctx, const Tools& tools, const std::string& path, double fallback);
