#pragma once
// Command-line options with the conventions users of Go-style tools know: one or two
// dashes, "=value" or the next argument, bare switches or "=true"/"=false", parsing
// stops at the first non-option.
#include <string>
#include <vector>

struct Options {
    std::string addr = "127.0.0.1:0";
    bool noBrowser = false;
    bool defaultBrowser = false;
    std::string ffmpeg;
    std::string ffprobe;
    bool keepAlive = false;
};

struct ParseOutcome {
    enum Kind { Run, Help, Bad } kind = Run;
    std::string problem;  // for Bad: the line printed before the usage
};

ParseOutcome parseOptions(const std::vector<std::string>& args, Options& out);
std::string usageText(const std::string& program);
