/*
 * Turns command-line arguments into an Options value and builds the matching usage text, both from
 * one table of flags. parseOptions looks each name up in the table, checks or fetches its value
 * and hands it to the entry's setter; usageText walks the same table, so a new entry reaches both.
 * Setters run as the arguments are read, so after a Bad or Help outcome the options before that
 * point are already stored.
 */
#include "app/options.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "util/quote.hpp"

namespace {

struct Flag {
    std::string name;
    bool isBool;
    std::string help;
    // Display only: the value in force when the flag is absent is the initializer in Options, so
    // the two must be changed together.
    std::string def;  // shown in usage when non-empty (text options only)
    std::function<void(Options&, const std::string&)> set;
};

const std::vector<Flag>& flags() {
    static const std::vector<Flag> f = {
        {"addr", false, "address to listen on", "127.0.0.1:0", [](Options& o, const std::string& v) { o.addr = v; }},
        {"default-browser", true, "open in the default web browser instead of an Edge/Chrome app window", "",
         [](Options& o, const std::string& v) { o.defaultBrowser = v == "true"; }},
        {"ffmpeg", false, "path to ffmpeg (default: next to this program, then PATH)", "",
         [](Options& o, const std::string& v) { o.ffmpeg = v; }},
        {"ffprobe", false, "path to ffprobe (default: next to this program, then PATH)", "",
         [](Options& o, const std::string& v) { o.ffprobe = v; }},
        {"keep-alive", true, "keep running after the editor window is closed", "",
         [](Options& o, const std::string& v) { o.keepAlive = v == "true"; }},
        {"no-browser", true, "do not open the editor window automatically", "",
         [](Options& o, const std::string& v) { o.noBrowser = v == "true"; }},
    };
    return f;
}

// The boolean spellings strconv.ParseBool accepts.
bool parseBool(const std::string& v, bool& out) {
    static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
    // The comma operator stores the result and then returns true for "recognized"; with no match
    // in either list, out is left untouched.
    for (auto* y : yes)
        if (v == y) return out = true, true;
    for (auto* n : no)
        if (v == n) return out = false, true;
    return false;
}

}  // namespace

ParseOutcome parseOptions(const std::vector<std::string>& args, Options& out) {
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // A lone "-" or a plain word ends the options; what follows is neither read nor reported.
        if (a.size() < 2 || a[0] != '-') break;
        size_t dashes = 1;
        if (a[1] == '-') {
            dashes = 2;
            if (a.size() == 2) break;  // "--" ends the options
        }
        std::string name = a.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return {ParseOutcome::Bad, "bad flag syntax: " + a};
        bool hasValue = false;
        std::string value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            // "-addr=" gives an empty value that still counts as given, so the next argument is
            // not taken.
            hasValue = true;
        }
        auto it = std::find_if(flags().begin(), flags().end(), [&](const Flag& f) { return f.name == name; });
        if (it == flags().end()) {
            if (name == "help" || name == "h") return {ParseOutcome::Help, ""};
            return {ParseOutcome::Bad, "flag provided but not defined: -" + name};
        }
        if (it->isBool) {
            // A switch never consumes the next argument: "-no-browser false" sets it to true, then
            // the loop stops at "false".
            bool b = true;
            if (hasValue && !parseBool(value, b))
                return {ParseOutcome::Bad,
                        fmt::format("invalid boolean value {} for -{}: parse error", goQuote(value), name)};
            // Spellings such as "T" or "1" are reduced to "true" here because the setters compare
            // with that word alone.
            it->set(out, b ? "true" : "false");
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return {ParseOutcome::Bad, "flag needs an argument: -" + name};
            // Taken whatever it looks like: "-ffmpeg -addr" stores "-addr" as the path.
            value = args[++i];
        }
        it->set(out, value);
    }
    return {};
}

std::string usageText(const std::string& program) {
    std::string s = fmt::format("Usage of {}:\n", program);
    for (auto& f : flags()) {
        s += "  -" + f.name;
        if (!f.isBool) s += " string";
        s += "\n    \t" + f.help;
        if (!f.def.empty()) s += " (default " + goQuote(f.def) + ")";
        s += "\n";
    }
    return s;
}
