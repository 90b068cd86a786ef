// The subscribers of a manager's notifications: added without a duplicate test (a subscriber
// added twice is called twice), removed one entry at a time, and called from a snapshot, so
// a subscriber may subscribe or unsubscribe from within its call and no lock is held while
// it runs.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

namespace vq {

template <class T>
class TSubscriberList {
 public:
  void Add(const T& subscriber) {
    std::lock_guard<std::mutex> g(lock_);
    items_.push_back(subscriber);
  }
  // Removes the first equal entry, if any.
  void Remove(const T& subscriber) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find(items_.begin(), items_.end(), subscriber);
    if (it != items_.end()) items_.erase(it);
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    items_.clear();
  }
  std::vector<T> Snapshot() const {
    std::lock_guard<std::mutex> g(lock_);
    return items_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<T> items_;
};

}  // namespace vq
