#pragma once
// In-memory cache of rendered frames with a byte limit, evicting first-in first-out by
// insertion (reading an entry does not make it newer).
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class byteCache {
public:
    explicit byteCache(size_t max) : max_(max) {}

    // The stored bytes, shared (never copied), or nullptr.
    std::shared_ptr<const std::string> get(const std::string& key) const;
    // Stores unless the key is present (the first value stays), then evicts the oldest
    // entries while the total is above the limit.
    void put(const std::string& key, std::shared_ptr<const std::string> value);

    size_t size() const;
    size_t count() const;

private:
    mutable std::mutex mu_;
    size_t max_;
    size_t size_ = 0;
    std::deque<std::string> order_;
    std::unordered_map<std::string, std::shared_ptr<const std::string>> items_;
};
