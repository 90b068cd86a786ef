// Runs a step when the scope ends, also when a call inside raises: the render states a drawing
// routine changed go back whatever happens to it.
#pragma once

#include <utility>

namespace vq {

template <class F>
class Finally {
 public:
  explicit Finally(F f) : FStep(std::move(f)) {}
  ~Finally() { FStep(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F FStep;
};

}  // namespace vq
