#pragma once
// Temporary things a run puts on disk (staging folders beside outputs, temporary folders, part
// files in the cache) carry the run's tag in their names, and the run notes every folder it
// puts them in. A run that is killed cannot clean up after itself; the next start removes what
// it left: only names of our own kinds carrying a dead run's tag, only in the folders that run
// noted. Runs that still live (another Trimora) are left alone.
#include <string>

namespace leftovers {

// This run's tag: a few random hex digits, the same for the whole process.
const std::string& runTag();

// Starts this run's record in `recordDir` (made if missing) and removes the leftovers of
// ended runs whose records are there. Folders noted before are written to the record then.
void begin(const std::string& recordDir);

// Notes that this run is about to put temporary things in `folder`.
void noteFolder(const std::string& folder);

// Whether `name` is a temporary thing of ours carrying `tag`: a folder made by makeTempDir
// ("<prefix><tag>-<random>", prefix from the known few) or a part file ("<stem>.<tag>.part.<ext>").
bool isLeftoverOf(const std::string& name, const std::string& tag);

// Removes the leftovers of ended runs recorded in `recordDir`, with their records.
void removeEndedRuns(const std::string& recordDir);

}  // namespace leftovers
