/*
 * Holds the probed sources by id, names the cache files made from them and owns the threads that
 * work for them. Records are handed out as shared pointers to const data, so a reader needs the
 * lock just for the look-up. Background threads report their own end, are joined by a later start
 * or by close, and are all tied to the store's lifetime context.
 */
#include "media/store.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "media/proxy_cache.hpp"
#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

void OneShot::fire() {
    {
        std::lock_guard lk(st_->mu);
        st_->fired = true;
    }
    st_->cv.notify_all();
}

bool OneShot::fired() const {
    std::lock_guard lk(st_->mu);
    return st_->fired;
}

bool OneShot::wait(const Context& ctx) const {
    auto st = st_;
    // The callback holds its own reference to the state, so it stays valid if the OneShot goes
    // away. Taking the mutex before notifying keeps the wake-up from falling between the waiter's
    // check and its sleep, where it would be lost.
    auto reg = ctx.onDone([st] {
        std::lock_guard lk(st->mu);
        st->cv.notify_all();
    });
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->fired || ctx.done(); });
    return st->fired;
}

MediaStore::MediaStore(std::shared_ptr<Tools> t) : tools(std::move(t)) {}

void MediaStore::close() {
    life_.cancel();
    // The threads are moved out under the lock and joined after it is released, because a
    // finishing task takes tasksMu_ to report its end and would otherwise deadlock with the join.
    std::map<std::string, std::jthread> scans;
    std::map<long, std::jthread> tasks;
    {
        std::lock_guard lk(tasksMu_);
        scans.swap(scans_);
        scansEnded_.clear();
        tasks.swap(tasks_);
        tasksEnded_.clear();
    }
    scans.clear();  // joins them; their ffprobe children were killed with life_
    tasks.clear();
}

bool MediaStore::startTask(const Context& stop, std::function<void(const Context&)> fn) {
    std::vector<std::jthread> ended;  // joined after the lock is let go
    std::lock_guard tl(tasksMu_);
    for (long n : tasksEnded_) {
        if (auto it = tasks_.find(n); it != tasks_.end()) {
            ended.push_back(std::move(it->second));
            tasks_.erase(it);
        }
    }
    tasksEnded_.clear();
    // close() cancels life_ before it takes tasksMu_, so a start either sees the cancel here or
    // has its thread in the table before close() swaps it out.
    if (life_.done()) return false;
    long n = ++taskCount_;
    try {
        tasks_.emplace(n, std::jthread([this, n, stop, fn = std::move(fn)] {
                           fn(stop);
                           // Waits until startTask has let go of the lock, so even a task that
                           // ends at once is in tasks_ before its number is listed as ended.
                           std::lock_guard l(tasksMu_);
                           tasksEnded_.push_back(n);
                       }));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

std::shared_ptr<MediaStore> newMediaStore(std::shared_ptr<Tools> tools) {
    return std::make_shared<MediaStore>(std::move(tools));
}

std::shared_ptr<const Media> MediaStore::get(const std::string& id) const {
    std::lock_guard lk(mu);
    auto it = items.find(id);
    return it == items.end() ? nullptr : it->second;
}

std::shared_ptr<const Media> MediaStore::put(Media m) {
    auto shared = std::make_shared<const Media>(std::move(m));
    std::lock_guard lk(mu);
    items[shared->ID] = shared;
    return shared;
}

std::vector<std::shared_ptr<const Media>> MediaStore::all() const {
    std::lock_guard lk(mu);
    std::vector<std::shared_ptr<const Media>> out;
    out.reserve(items.size());
    for (auto& [id, m] : items) out.push_back(m);
    return out;
}

std::string MediaStore::proxyDir() const {
    std::string base = platform::userCacheDir();
    if (base.empty()) base = platform::tempDir();
    return pathText(fsPath(base) / "trimora" / "proxies");
}

void MediaStore::pruneProxies() const {
    std::set<std::string> inUse;
    {
        std::lock_guard lk(mu);
        for (auto& [id, m] : items) inUse.insert(proxyPath(*m));
    }
    pruneProxyCache(proxyDir(), kProxyCacheBytes, inUse);
}

std::string MediaStore::cachePath(const Media& m, std::string_view folder, std::string_view suffix) const {
    // Size and modification time are part of the key, so an edited source gets new names instead
    // of stale cache files. Ten digest bytes make 20 hex digits, then the suffix.
    std::string key = fmt::format("{}|{}|{}", m.Path, m.Size, unixNanos(m.ModTime));
    std::string digest = platform::sha1(key);
    std::string name = hexEncode(reinterpret_cast<const unsigned char*>(digest.data()), 10);
    name += suffix;
    return pathText(fsPath(proxyDir()).parent_path() / fsPath(std::string(folder)) / fsPath(name));
}

std::string MediaStore::proxyPath(const Media& m) const { return cachePath(m, "proxies", ".mp4"); }
