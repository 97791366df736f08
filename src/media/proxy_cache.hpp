#pragma once
// The preview copies on disk, kept under a size cap.
#include <cstdint>
#include <set>
#include <string>

inline constexpr std::uintmax_t kProxyCacheBytes = 2ull << 30;  // 2 GiB

// Removes finished preview copies ("*.mp4", never a part file being written) from `dir`, least
// recently used first, until the rest fit in `cap` bytes. Files named in `inUse` stay whatever
// their size. Use is the modification time, refreshed by touchProxy.
void pruneProxyCache(const std::string& dir, std::uintmax_t cap, const std::set<std::string>& inUse);
// Marks a preview copy as just used.
void touchProxy(const std::string& path);
