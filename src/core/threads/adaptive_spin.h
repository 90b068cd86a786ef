// A spin that is worth it only while the waits it stands in for are short.
//
// Sleeping on a futex and being woken costs two system calls and a context switch on each
// side, and waking a thread whose CPU has gone idle costs more (on a virtual machine the
// halted vCPU must be scheduled again: tens of microseconds). A waiter that expects its event
// within a few microseconds does better to watch for it busily. TVqAdaptiveSpin learns how long
// the waits of one kind (a channel's answers, say) have lately lasted and spins only when they
// were shorter than its ceiling, for about twice that long: while the traffic is quick and
// recent a waiter spins; once the waits grow long (a slow peer, a quiet link) it goes straight
// to sleep, so an idle process spins nowhere.
//
// Threading: any thread; the learned length is one atomic value shared by the waiters of one
// kind. The spin runs on real time on purpose: it bounds CPU use, not a rule of the system, so
// a test's manual clock does not drive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vq {

class TVqAdaptiveSpin {
 public:
  using Nanoseconds = std::chrono::nanoseconds;

  // ceiling: the longest a waiter ever spins, and the longest recent wait still worth a spin.
  explicit constexpr TVqAdaptiveSpin(Nanoseconds ceiling)
      : ceiling_ns_(ceiling.count()), recent_ns_(ceiling.count() / 4) {}

  // How long the next waiter should spin: 0 when the recent waits were longer than the ceiling.
  Nanoseconds Budget() const {
    const int64_t recent = recent_ns_.load(std::memory_order_relaxed);
    if (recent > ceiling_ns_) return Nanoseconds(0);
    return Nanoseconds(recent * 2 < ceiling_ns_ ? recent * 2 : ceiling_ns_);
  }

  // Spins until ready() returns true or the budget is spent; true when ready() did.
  template <class Ready>
  bool Spin(Ready&& ready) const {
    const Nanoseconds budget = Budget();
    if (budget.count() == 0) return ready();
    const auto end = std::chrono::steady_clock::now() + budget;
    for (int i = 1;; ++i) {
      if (ready()) return true;
      Pause();
      if (i % 16 == 0 && std::chrono::steady_clock::now() >= end) return ready();
    }
  }

  // Records how long one wait lasted, from its start to its event, whether it was spun through
  // or slept through. A smoothed value, so one slow wait does not end the spinning at once, and
  // a wait far beyond the ceiling counts only up to twice the ceiling, so a quiet spell is
  // forgotten again after a few quick waits.
  void Record(Nanoseconds waited) {
    int64_t sample = waited.count() < 0 ? 0 : waited.count();
    if (sample > 2 * ceiling_ns_) sample = 2 * ceiling_ns_;
    int64_t recent = recent_ns_.load(std::memory_order_relaxed);
    // Lost updates between racing waiters only drop a sample.
    recent_ns_.store(recent + (sample - recent) / 4, std::memory_order_relaxed);
  }

  Nanoseconds Recent() const { return Nanoseconds(recent_ns_.load(std::memory_order_relaxed)); }

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

 private:
  const int64_t ceiling_ns_;
  std::atomic<int64_t> recent_ns_;
};

// A TVqAdaptiveSpin for the waiters of one kind, of whom only a few spin at a time: on a machine
// of two or three cores more spinners would take the CPU from the very thread that brings their
// event (and from every busy thread under load).
//
// Threading: any thread.
class TVqSpinGate {
 public:
  using Nanoseconds = TVqAdaptiveSpin::Nanoseconds;

  constexpr TVqSpinGate(Nanoseconds ceiling, int max_spinners) : spin_(ceiling), max_spinners_(max_spinners) {}

  // Spins as TVqAdaptiveSpin::Spin when the recent waits allow it and a spinner's place is
  // free; false at once otherwise (ready() not asked).
  template <class Ready>
  bool Spin(Ready&& ready) {
    if (spin_.Budget().count() == 0) return false;
    if (spinners_.fetch_add(1, std::memory_order_acq_rel) >= max_spinners_) {
      spinners_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    const bool got = spin_.Spin(ready);
    spinners_.fetch_sub(1, std::memory_order_release);
    return got;
  }

  void Record(Nanoseconds waited) { spin_.Record(waited); }
  Nanoseconds Budget() const { return spin_.Budget(); }
  int Spinners() const { return spinners_.load(std::memory_order_relaxed); }

 private:
  TVqAdaptiveSpin spin_;
  const int max_spinners_;
  std::atomic<int> spinners_{0};
};

}  // namespace vq
