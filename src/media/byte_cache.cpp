/*
 * Values sit in a map and their keys in a queue in order of insertion; a running byte total
 * decides when the front is dropped, and one mutex guards all three.
 */
#include "media/byte_cache.hpp"

std::shared_ptr<const std::string> byteCache::get(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : it->second;
}

void byteCache::put(const std::string& key, std::shared_ptr<const std::string> value) {
    if (!value) return;
    std::lock_guard lk(mu_);
    if (items_.count(key)) return;
    size_ += value->size();
    items_.emplace(key, std::move(value));
    order_.push_back(key);
    // A value bigger than the whole limit is evicted by its own put, after everything older.
    while (size_ > max_ && !order_.empty()) {
        auto it = items_.find(order_.front());
        size_ -= it->second->size();
        items_.erase(it);
        order_.pop_front();
    }
}

size_t byteCache::size() const {
    std::lock_guard lk(mu_);
    return size_;
}

size_t byteCache::count() const {
    std::lock_guard lk(mu_);
    return items_.size();
}
