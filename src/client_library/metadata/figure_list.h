// A list of figures keyed by an integer ID, in the order added; duplicate IDs are kept (lookups
// find the first). Owns its figures.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vq {

template <class F>
class TVqFigureList {
 public:
  void Add(int32_t id, std::unique_ptr<F> figure) {
    FIDs.push_back(id);
    FFigures.push_back(std::move(figure));
  }
  int32_t Count() const { return static_cast<int32_t>(FFigures.size()); }
  // nullptr outside 0 .. Count() - 1.
  F* At(int32_t index) const {
    return index >= 0 && index < Count() ? FFigures[static_cast<size_t>(index)].get() : nullptr;
  }
  int32_t IDAt(int32_t index) const { return index >= 0 && index < Count() ? FIDs[static_cast<size_t>(index)] : -1; }
  int32_t IndexOf(int32_t id) const {
    for (size_t i = 0; i < FIDs.size(); ++i) {
      if (FIDs[i] == id) return static_cast<int32_t>(i);
    }
    return -1;
  }
  F* ByID(int32_t id) const { return At(IndexOf(id)); }
  template <class Base>
  std::vector<Base*> Pointers() const {
    std::vector<Base*> r;
    r.reserve(FFigures.size());
    for (const auto& f : FFigures) r.push_back(f.get());
    return r;
  }

 private:
  std::vector<int32_t> FIDs;
  std::vector<std::unique_ptr<F>> FFigures;
};

}  // namespace vq
