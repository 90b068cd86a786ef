// Rate and average meters over a sliding window of the 32-bit millisecond tick count of the
// injectable clock. Every meter has its own lock; any thread may add samples and read results.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vq {

// Keeps every sample of the window and reports the rate per second of the sample values.
// Owned by its creator. A sample costs the same however many the window holds: a link's meter
// sees every frame of every camera, thousands in its window.
class TVqSpeedMeter {
 public:
  explicit TVqSpeedMeter(int32_t AMeasuringIntervalInMilliSecs);

  // Adds a sample and returns the new rate per second.
  double Add(double AValue);
  // Add's rate as an int32_t, held at its largest value: a burst within a tick or two (many
  // frames taken in one read) gives rates beyond it, whose plain conversion is undefined.
  int32_t AddInt32(double AValue);
  // The rate Add would give, without keeping the sample (the window is still trimmed).
  double Test(double AValue);
  // The last computed rate.
  double GetValue();
  // True once more than 3000 ms have passed since the first Add. Reads without the lock.
  bool IsValid() const;
  // Restarts the window; the last rate and the first-sample tick stay.
  void Reset();

 private:
  struct TItem {
    uint32_t Tick;
    double Value;
  };
  double AddLocked(double AValue);

  // Drops the samples before FHead from the vector once they are half of it, and sums the
  // rest anew, so the running sum's rounding cannot build up.
  void Compact();

  int32_t FMeasuringIntervalInMilliSecs;
  // Oldest first; the window starts at FHead (entries before it have left it and wait for
  // Compact), and the window's first entry only marks the span's start.
  std::vector<TItem> FItems;
  size_t FHead = 0;
  double FSum = 0;  // the values of the window's entries after its first
  double FValue = 0;
  std::atomic<uint32_t> FFirstTick{0};
  std::mutex FLock;
};

// A meter fed with integer samples.
class IVqIntegerMeter {
 public:
  virtual ~IVqIntegerMeter() = default;
  // Adds one sample. Thread-safe.
  virtual void Add(int32_t AValue) = 0;
};
using IVqIntegerMeterPtr = std::shared_ptr<IVqIntegerMeter>;

class IVqAverageSpeedMeter : public IVqIntegerMeter {
 public:
  // The sum per second over the window; 0 until the window has been covered once.
  virtual double GetAverageSpeedInSec() = 0;
};
using IVqAverageSpeedMeterPtr = std::shared_ptr<IVqAverageSpeedMeter>;

// Sums samples into 128 ms buckets; reports only once its window has filled.
class TVqAverageSpeedMeter final : public IVqAverageSpeedMeter {
 public:
  enum class TPhase : uint8_t { mpInitializing, mpRunning };

  explicit TVqAverageSpeedMeter(int32_t AMeasuringIntervalInMilliSecs);

  void Add(int32_t AValue) override;
  double GetAverageSpeedInSec() override;
  // The number of live buckets.
  int32_t GetCount();
  // Reads the phase without the lock.
  bool IsInitializing() const { return FPhase.load(std::memory_order_relaxed) == TPhase::mpInitializing; }
  void Reset();

 private:
  struct TDataItem {
    uint32_t Tick;
    int32_t Value;
  };
  void RemoveExpired();
  void TrimHead();

  std::atomic<TPhase> FPhase{TPhase::mpInitializing};
  std::vector<TDataItem> FItems;
  std::mutex FLock;
  int32_t FHeadIndex = 0;
  int32_t FMeasuringIntervalInMilliSecs;
  int32_t FMaxCount;
  int64_t FMeasuredSum = 0;
};

// Keeps fixed-point samples (units of 1/16384) of the window and reports their average,
// maximum and minimum. Owned by its creator.
class TVqMovingAverageMeter {
 public:
  explicit TVqMovingAverageMeter(int32_t AMeasuringIntervalInMilliSecs);

  void Add(double AValue);
  double GetAverage();
  double GetMax();
  double GetMin();

 private:
  struct TDataItem {
    uint32_t Tick;
    int64_t Value;
  };
  void RemoveExpired();

  std::vector<TDataItem> FItems;  // oldest first
  size_t FHead = 0;               // dead entries before this index
  std::mutex FLock;
  int32_t FMeasuringIntervalInMilliSecs;
  int64_t FMeasuredSum = 0;
};

}  // namespace vq
