// Interlocked values: 32-bit cells changed only through atomic operations (embedded by value,
// no allocation), a reference-counted holder of any value behind an owner-aware reentrant
// spin lock, and the connect/disconnect race settler TVqCommunicationState.
//
// Every operation of the cells is one sequentially consistent atomic operation and never
// loops. Add and Sub answer with the value BEFORE, Increment and Decrement with the value
// AFTER; arithmetic wraps modulo 2^32.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/exception.h"
#include "platform/os_thread.h"

namespace vq {

VQ_DECLARE_EXCEPTION(ELockException, Exception);

class TVqInterlockedBoolean {
 public:
  TVqInterlockedBoolean() = default;
  explicit TVqInterlockedBoolean(bool value) : FValue(value ? 1 : 0) {}
  TVqInterlockedBoolean(const TVqInterlockedBoolean& other) : FValue(other.FValue.load()) {}
  TVqInterlockedBoolean& operator=(const TVqInterlockedBoolean& other) {
    FValue.store(other.FValue.load());
    return *this;
  }

  bool GetValue() const { return FValue.load() != 0; }
  void SetValue(bool value) { Exchange(value); }
  // Stores value; returns the value before.
  bool Exchange(bool value) { return FValue.exchange(value ? 1 : 0) != 0; }
  // Stores exchange only when the current value equals comperand; returns the value before.
  bool CompareExchange(bool exchange, bool comperand) {
    int32_t expected = comperand ? 1 : 0;
    FValue.compare_exchange_strong(expected, exchange ? 1 : 0);
    return expected != 0;
  }
  bool SetTrue() { return Exchange(true); }
  bool Reset() { return Exchange(false); }
  operator bool() const { return GetValue(); }
  bool operator!() const { return !GetValue(); }

 private:
  std::atomic<int32_t> FValue{0};
};

class TVqInterlockedInteger {
 public:
  TVqInterlockedInteger() = default;
  explicit TVqInterlockedInteger(int32_t value) : FValue(value) {}
  TVqInterlockedInteger(const TVqInterlockedInteger& other) : FValue(other.FValue.load()) {}
  TVqInterlockedInteger& operator=(const TVqInterlockedInteger& other) {
    FValue.store(other.FValue.load());
    return *this;
  }

  int32_t GetValue() const { return FValue.load(); }
  void SetValue(int32_t value) { FValue.exchange(value); }
  int32_t Add(int32_t value) { return FValue.fetch_add(value); }
  int32_t Sub(int32_t value) { return FValue.fetch_sub(value); }
  int32_t Increment() { return static_cast<int32_t>(static_cast<uint32_t>(FValue.fetch_add(1)) + 1u); }
  int32_t Decrement() { return static_cast<int32_t>(static_cast<uint32_t>(FValue.fetch_sub(1)) - 1u); }
  int32_t Exchange(int32_t value) { return FValue.exchange(value); }
  int32_t CompareExchange(int32_t exchange, int32_t comperand) {
    FValue.compare_exchange_strong(comperand, exchange);
    return comperand;
  }
  operator int32_t() const { return GetValue(); }

 private:
  std::atomic<int32_t> FValue{0};
};

class TVqInterlockedCardinal {
 public:
  TVqInterlockedCardinal() = default;
  explicit TVqInterlockedCardinal(uint32_t value) : FValue(value) {}
  TVqInterlockedCardinal(const TVqInterlockedCardinal& other) : FValue(other.FValue.load()) {}
  TVqInterlockedCardinal& operator=(const TVqInterlockedCardinal& other) {
    FValue.store(other.FValue.load());
    return *this;
  }

  uint32_t GetValue() const { return FValue.load(); }
  void SetValue(uint32_t value) { FValue.exchange(value); }
  uint32_t Add(int32_t value) { return FValue.fetch_add(static_cast<uint32_t>(value)); }
  uint32_t Sub(int32_t value) { return FValue.fetch_sub(static_cast<uint32_t>(value)); }
  uint32_t Increment() { return FValue.fetch_add(1) + 1u; }
  uint32_t Decrement() { return FValue.fetch_sub(1) - 1u; }
  uint32_t Exchange(uint32_t value) { return FValue.exchange(value); }
  uint32_t CompareExchange(uint32_t exchange, uint32_t comperand) {
    FValue.compare_exchange_strong(comperand, exchange);
    return comperand;
  }
  operator uint32_t() const { return GetValue(); }

 private:
  std::atomic<uint32_t> FValue{0};
};

// An enumeration kept as its ordinal in one interlocked 32-bit cell.
template <typename T>
  requires std::is_enum_v<T>
class TVqInterlockedEnum {
 public:
  TVqInterlockedEnum() = default;
  explicit TVqInterlockedEnum(T value) : FValue(static_cast<int32_t>(value)) {}

  T GetValue() const { return static_cast<T>(FValue.GetValue()); }
  void SetValue(T value) { FValue.SetValue(static_cast<int32_t>(value)); }
  T Exchange(T value) { return static_cast<T>(FValue.Exchange(static_cast<int32_t>(value))); }
  T CompareExchange(T exchange, T comperand) {
    return static_cast<T>(
        FValue.CompareExchange(static_cast<int32_t>(exchange), static_cast<int32_t>(comperand)));
  }
  operator T() const { return GetValue(); }

 private:
  TVqInterlockedInteger FValue;
};

// ---- TVqInterlockedValue<T> ------------------------------------------------------------------

// A shared holder of one value behind its own reentrant spin lock. Any thread may call any
// operation; a thread holding Lock may call the others (and Lock again) without blocking
// itself, so Lock/Unlock make several operations one. Suits short regions only: waiters spin,
// then yield.
template <typename T>
class IVqInterlockedValue {
 public:
  virtual ~IVqInterlockedValue() = default;
  virtual T GetValue() = 0;
  virtual void SetValue(const T& value) = 0;
  // True when the value equals T's default (empty text, null pointer, zero GUID, ...).
  virtual bool GetIsEmpty() = 0;
  // Stores value; returns the old one.
  virtual T Exchange(const T& value) = 0;
  // Stores exchange when the value equals comperand; returns the old value either way.
  virtual T CompareExchange(const T& exchange, const T& comperand) = 0;
  // Exchange with T's default; returns the old value.
  virtual T Clear() = 0;
  virtual void Lock() = 0;
  // Raises ELockException when the calling thread does not hold the lock.
  virtual void Unlock() = 0;
};
template <typename T>
using IVqInterlockedValuePtr = std::shared_ptr<IVqInterlockedValue<T>>;

namespace interlocked_detail {
// T's default equality: == where T has it; callables (no ==) are equal only when both are
// empty.
template <typename T>
bool Equal(const T& a, const T& b) {
  if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else if constexpr (std::is_constructible_v<bool, const T&>) {
    return !static_cast<bool>(a) && !static_cast<bool>(b);
  } else {
    return false;
  }
}
}  // namespace interlocked_detail

template <typename T>
class TVqInterlockedValue final : public IVqInterlockedValue<T> {
 public:
  TVqInterlockedValue() = default;
  explicit TVqInterlockedValue(T value) : FValue(std::move(value)) {}

  static IVqInterlockedValuePtr<T> Create() { return std::make_shared<TVqInterlockedValue<T>>(); }
  static IVqInterlockedValuePtr<T> Create(T value) {
    return std::make_shared<TVqInterlockedValue<T>>(std::move(value));
  }

  T GetValue() override {
    Guard g(*this);
    return FValue;
  }
  void SetValue(const T& value) override {
    T old;
    {
      Guard g(*this);
      old = std::exchange(FValue, value);
    }
    // old is released here, outside the lock: its destructor may do anything.
  }
  bool GetIsEmpty() override { return interlocked_detail::Equal(GetValue(), T{}); }
  T Exchange(const T& value) override {
    Guard g(*this);
    return std::exchange(FValue, value);
  }
  T CompareExchange(const T& exchange, const T& comperand) override {
    Guard g(*this);
    T old = FValue;
    if (interlocked_detail::Equal(FValue, comperand)) FValue = exchange;
    return old;
  }
  T Clear() override { return Exchange(T{}); }

  void Lock() override {
    const uint32_t me = platform::CurrentThreadId();
    if (FOwner.load(std::memory_order_relaxed) == me) {
      ++FLockCount;
      return;
    }
    FWaiting.fetch_add(1, std::memory_order_relaxed);
    for (unsigned spins = 0;; ++spins) {
      uint32_t expected = 0;
      if (FOwner.compare_exchange_weak(expected, me, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        FWaiting.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      if (spins >= 64) std::this_thread::yield();
    }
  }
  // Threads inside Lock that do not hold the value (a momentary value, for tests that wait
  // until one is held back).
  int WaitingLockers() const { return FWaiting.load(std::memory_order_relaxed); }
  void Unlock() override {
    if (FOwner.load(std::memory_order_relaxed) != platform::CurrentThreadId()) {
      throw ELockException("Lock not owned by the calling thread");
    }
    if (FLockCount > 0) {
      --FLockCount;
      return;
    }
    FOwner.store(0, std::memory_order_release);
  }

 private:
  struct Guard {
    explicit Guard(TVqInterlockedValue& v) : v_(v) { v_.Lock(); }
    ~Guard() { v_.Unlock(); }
    TVqInterlockedValue& v_;
  };

  std::atomic<uint32_t> FOwner{0};  // thread ID of the holder; 0 when free
  int32_t FLockCount = 0;           // re-entries beyond the first Lock; owner only
  std::atomic<int> FWaiting{0};     // threads inside Lock that do not own it
  T FValue{};
};

// ---- TVqCommunicationState ---------------------------------------------------------------------

// Settles the race between a connect that completes and a disconnect requested meanwhile:
// a connect path calls SetConnected once the channel is up and gives up on false; a
// disconnect path calls SetDisconnected, closes the channel only when the connection was
// established and runs the rest of its teardown only when the result is false (first call).
// Both marks live in one word changed by single atomic operations: with two words, two
// disconnects at once (a logout and the reader that saw the peer's close) could each get one
// half, the first call told the link was down and the later one that it was up, so neither
// ran the teardown that tells the owner.
class TVqCommunicationState {
 public:
  // Marks the connection established; false when a disconnect was already requested.
  bool SetConnected() { return (FMarks.fetch_or(kConnected) & kDisconnected) == 0; }
  // Marks a disconnect; connection_established receives whether it was connected (true for
  // one call at most after each SetConnected). Returns whether a disconnect had been requested
  // before (false for the first call).
  bool SetDisconnected(bool& connection_established) {
    const uint32_t before = FMarks.exchange(kDisconnected);
    connection_established = (before & kConnected) != 0;
    return (before & kDisconnected) != 0;
  }
  bool SetDisconnected() {
    bool ignored;
    return SetDisconnected(ignored);
  }
  bool IsConnected() const { return (FMarks.load() & kConnected) != 0; }
  bool IsDisconnected() const { return (FMarks.load() & kDisconnected) != 0; }

 private:
  static constexpr uint32_t kConnected = 1;
  static constexpr uint32_t kDisconnected = 2;
  std::atomic<uint32_t> FMarks{0};
};

}  // namespace vq
