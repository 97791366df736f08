#pragma once
// A plan of ffmpeg passes as data, and the one place that runs such plans: groups one after
// another, the passes of a group side by side up to a bound of children, every child tied to the
// run's cancellation, progress weighted by what each pass stands for.
#include <cstddef>
#include <string>
#include <vector>

#include "ffmpeg/tools.hpp"
#include "jobs/jobs.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

struct Pass {
    std::vector<std::string> args;  // ffmpeg's whole argument list, its output included
    double weight = 0;              // seconds of the progress bar; its ffmpeg's output time fills them
    int group = 0;                  // passes of one group may run at once; groups run in ascending order
    std::string step;               // shown while it is the earliest unfinished pass ("" leaves the text)
    std::string label;              // put before its error ("clip 2"); empty for none
};

// A text file (a concat list, subtitles) that a later pass reads.
struct PlannedFile {
    std::string path;
    std::string text;
};

Status writePlannedFiles(const std::vector<PlannedFile>& files);

// Where the bar stands: `done` of `total` seconds were finished before these passes.
struct PassProgress {
    JobCtl& ctl;
    double done = 0;
    double total = 0;
};

// Runs `passes` group by group, in list order within a group, at most `maxChildren` at once.
// The first failure, or `ctx` ending, stops the rest: nothing more starts and every running child
// is killed before this returns. The error is the first failing pass's, under its label.
Status runPasses(const Context& ctx, const Tools& tools, const std::vector<Pass>& passes, size_t maxChildren,
                 PassProgress progress);
