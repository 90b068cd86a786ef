// A small keyed list with its own lock for the managers' object lists: entries keep their
// order, a key may repeat (a look-up finds the first), and readers get copies, so nobody holds
// the lock while using what they found.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vq {

template <class K, class V>
class TLockedKeyedList {
 public:
  using Entries = std::vector<std::pair<K, V>>;

  // The value of the first entry with the key, or a default value.
  V Find(const K& key) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const auto& [k, v] : entries_) {
      if (k == key) return v;
    }
    return V{};
  }
  std::vector<V> Values() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::vector<V> values;
    values.reserve(entries_.size());
    for (const auto& entry : entries_) values.push_back(entry.second);
    return values;
  }
  size_t Count() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return entries_.size();
  }
  // Replaces the first entry with the key, or appends one.
  void SetFirstOrAppend(const K& key, V value) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& entry : entries_) {
      if (entry.first == key) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(key, std::move(value));
  }
  // Runs f on the entries under the lock (re-entrant: f may call the look-ups).
  template <class F>
  decltype(auto) Locked(F&& f) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return f(entries_);
  }

 private:
  mutable std::recursive_mutex lock_;
  Entries entries_;
};

}  // namespace vq
