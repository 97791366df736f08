/*
 * Keeps the folder of finished preview copies under a byte cap by deleting those unused longest. A
 * file's modification time is the record of its use, so touchProxy moves a copy to the end of the
 * order in which pruneProxyCache removes them.
 */
#include "media/proxy_cache.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

void pruneProxyCache(const std::string& dir, std::uintmax_t cap, const std::set<std::string>& inUse) {
    struct Entry {
        fs::path path;
        std::uintmax_t size;
        fs::file_time_type used;
    };
    std::vector<Entry> entries;
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fsPath(dir), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = pathText(it->path().filename());
        if (!endsWith(name, ".mp4") || endsWith(name, ".part.mp4")) continue;
        std::error_code fe;
        if (!it->is_regular_file(fe)) continue;
        Entry e{it->path(), it->file_size(fe), it->last_write_time(fe)};
        if (fe) continue;
        total += e.size;
        // Files in use count towards the total but cannot be removed. With a cap of 10, 7 in use
        // and others of 2 and 3, the total is 12; if the 2 is older it goes, and 10 fits.
        if (!inUse.contains(pathText(e.path))) entries.push_back(std::move(e));
    }
    if (total <= cap) return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
    for (auto& e : entries) {
        if (total <= cap) break;
        std::error_code re;
        if (fs::remove(e.path, re)) {
            total -= e.size;
            logLine("removed the preview copy {} to keep the cache small", goQuote(pathText(e.path)));
        }
    }
}

void touchProxy(const std::string& path) {
    std::error_code ec;
    fs::last_write_time(fsPath(path), fs::file_time_type::clock::now(), ec);
}
