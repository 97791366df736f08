/*
 * Records where this run puts temporary things and clears away what ended runs left behind. Each
 * run holds a file named after its tag, "<tag>.run", with one folder per line; that the file is
 * held marks the run as alive. begin first sweeps the records of ended runs, then opens this run's
 * record and writes out the folders noted so far, while noteFolder appends later ones. The
 * process-wide Ledger, guarded by its mutex, joins the two, so they may be called in either order.
 */
#include "fs/leftovers.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/platform.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"
#include "platform/random.hpp"
#include "util/strings.hpp"

namespace leftovers {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordSuffix = ".run";

// Prefixes of the folders makeTempDir makes; nothing else is ever taken for ours.
constexpr std::string_view kTempPrefixes[] = {".trimora-tmp-", "trimora-chapters-", "trimora-gif-",
                                              "trimora-captions-"};

// folders holds what was noted even while record is null, before begin or after it failed. mu
// guards both members.
struct Ledger {
    std::mutex mu;
    std::set<std::string> folders;
    std::unique_ptr<platform::HeldFile> record;

    static Ledger& get() {
        static auto* l = new Ledger();  // never destroyed: staging may still be noted late at exit
        return *l;
    }
};

// Upper-case digits are refused, and so is an empty text: an empty tag would otherwise match names
// that belong to no run.
bool isHex(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Looks at the folder's direct entries without descending. A folder that is gone or unreadable
// ends the loop at once.
void removeLeftoversIn(const std::string& folder, const std::string& tag) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(fsPath(folder), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = pathText(it->path().filename());
        if (!isLeftoverOf(name, tag)) continue;
        std::error_code re;
        // remove_all returns the largest possible count on failure, so the count alone would
        // report a failed removal as done.
        if (fs::remove_all(it->path(), re) > 0 && !re)
            logLine("removed {}, left by an earlier run that did not end normally", goQuote(pathText(it->path())));
    }
}

}  // namespace

const std::string& runTag() {
    static const std::string tag = randomHex(4);
    return tag;
}

// With tag "1a2b", ".trimora-tmp-1a2b-09fc" and "clip.1a2b.part.mp4" match; "trimora-gif-1a2b"
// lacks the dash and random digits and does not.
bool isLeftoverOf(const std::string& name, const std::string& tag) {
    if (!isHex(tag)) return false;
    for (std::string_view prefix : kTempPrefixes) {
        if (!startsWith(name, prefix)) continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        if (rest.size() > tag.size() + 1 && startsWith(rest, tag) && rest[tag.size()] == '-' &&
            isHex(rest.substr(tag.size() + 1)))
            return true;
    }
    // The last mark in the name counts. Something must stand before it, and what follows may hold
    // no further dot or separator, so "clip.1a2b.part.mp4.txt" is left alone.
    const std::string mark = "." + tag + ".part.";
    auto at = name.rfind(mark);
    return at != std::string::npos && at > 0 && name.find_first_of("./\\", at + mark.size()) == std::string::npos;
}

void removeEndedRuns(const std::string& recordDir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(fsPath(recordDir), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = pathText(it->path().filename());
        if (!endsWith(name, kRecordSuffix)) continue;
        std::string tag = name.substr(0, name.size() - kRecordSuffix.size());
        // The tag comes from a file name, so it is checked before anything is deleted by it. This
        // run's own record is passed over.
        if (!isHex(tag) || tag == runTag()) continue;
        auto text = platform::readUnheldFile(pathText(it->path()));
        if (!text) continue;  // its run still lives
        for (auto& folder : split(*text, "\n"))
            if (!folder.empty()) removeLeftoversIn(folder, tag);
        // The record goes last: if this run is killed during the sweep, the next start still finds
        // the record and repeats the work.
        std::error_code re;
        fs::remove(it->path(), re);
    }
}

void begin(const std::string& recordDir) {
    if (auto made = platform::makePrivateDir(recordDir); !made) {
        logLine("could not keep a record of temporary files: {}", made.error().message());
        return;
    }
    removeEndedRuns(recordDir);
    auto& l = Ledger::get();
    std::lock_guard lk(l.mu);
    // A second call sweeps again but keeps the record already held.
    if (l.record) return;
    auto rec = platform::holdNewFile(pathText(fsPath(recordDir) / fsPath(runTag() + std::string(kRecordSuffix))));
    if (!rec) {
        logLine("could not keep a record of temporary files: {}", rec.error().message());
        return;
    }
    l.record = std::move(*rec);
    for (auto& f : l.folders) (void)l.record->append(f + "\n");
}

void noteFolder(const std::string& folder) {
    std::error_code ec;
    // A later run may start in another working folder, so a relative path would mean nothing to
    // it. Normalising also makes two spellings of a folder one entry.
    auto abs = fs::absolute(fsPath(folder), ec);
    std::string path = ec ? folder : pathText(abs.lexically_normal());
    // A line break in a folder's name would split its line; such a folder is not noted.
    if (path.empty() || path.find_first_of("\r\n") != std::string::npos) return;
    auto& l = Ledger::get();
    std::lock_guard lk(l.mu);
    // A folder already noted is not written twice. Without a record it waits in the set until
    // begin writes it.
    if (!l.folders.insert(path).second || !l.record) return;
    (void)l.record->append(path + "\n");
}

}  // namespace leftovers
