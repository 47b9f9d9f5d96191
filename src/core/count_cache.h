// Totals of list pages remembered between requests: counting a large table for every page costs
// more than the page itself. Writers call Changed() after their change is committed; a reader
// takes Generation() before it counts and stores its count under that generation, so a count
// that raced with a write is never served after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tamri {

class CountCache {
 public:
  uint64_t Generation() const { return generation_.load(); }
  void Changed() { generation_.fetch_add(1); }
  std::optional<int64_t> Get(const std::string& key, uint64_t generation) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    if (it == counts_.end() || it->second.first != generation) return std::nullopt;
    return it->second.second;
  }
  void Put(const std::string& key, uint64_t generation, int64_t count) {
    std::lock_guard lock(mu_);
    // Bounded: many distinct filters (time ranges) start the map over.
    if (counts_.size() >= kMaxEntries) counts_.clear();
    counts_[key] = {generation, count};
  }

 private:
  static constexpr size_t kMaxEntries = 10000;
  std::atomic<uint64_t> generation_{0};
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::pair<uint64_t, int64_t>> counts_;
};

}  // namespace tamri
