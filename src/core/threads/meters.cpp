/*
 * Measures rates and averages over a sliding window of millisecond ticks. Each meter appends
 * samples to a vector, moves a head index past expired ones while taking their values off a
 * running sum, and erases the dead front part only now and then, so adding stays cheap. The speed
 * meter divides by the time its samples really span, the average speed meter by its full interval,
 * and the moving average by the number of samples. Expiry runs inside calls, under the meter's
 * lock; there is no timer.
 */
#include "core/threads/meters.h"

#include <algorithm>
#include <cstdint>

#include "core/clock.h"
#include "core/threads/clock_wait.h"

namespace vq {

namespace {

constexpr uint32_t kStartMarkAgeMs = 600000;

}  // namespace

// ---- TVqSpeedMeter ----

TVqSpeedMeter::TVqSpeedMeter(int32_t AMeasuringIntervalInMilliSecs)
    : FMeasuringIntervalInMilliSecs(AMeasuringIntervalInMilliSecs) {
  // A zero-valued mark keeps FItems from being empty, which AddLocked relies on when it reads
  // back(). Dated ten minutes back, it makes the first rate small: a first sample of 600 gives 600
  // * 1000 / 600000 = 1.
  FItems.push_back({threads::NowTick32() - kStartMarkAgeMs, 0});
}

double TVqSpeedMeter::AddLocked(double AValue) {
  uint32_t now = threads::NowTick32();
  if (FFirstTick.load(std::memory_order_relaxed) == 0) {
    // Zero stands for no sample yet, so a real tick of 0 is stored as the value just before it.
    FFirstTick.store(now == 0 ? 0xFFFFFFFFu : now, std::memory_order_relaxed);
  }
  if (now == FItems.back().Tick) ++now;  // never two samples on one tick
  // At least one entry stays to mark the start. With a 1000 ms window, 100 added first and 50
  // added 200 ms later, the old mark is dropped, the 100 becomes the new mark and leaves the sum,
  // and the rate is 50 * 1000 / 200 = 250.
  while (FItems.size() - FHead > 1 && TickDiff(now, FItems[FHead].Tick) >= FMeasuringIntervalInMilliSecs) {
    ++FHead;
    FSum -= FItems[FHead].Value;  // the new first entry only marks the span's start
  }
  if (FItems.size() - FHead == 1) FSum = 0;  // nothing left to round
  Compact();
  FItems.push_back({now, AValue});
  FSum += AValue;
  int32_t elapsed = TickDiff(now, FItems[FHead].Tick);
  if (elapsed <= 0) elapsed = 1;
  FValue = FSum * 1000 / elapsed;
  return FValue;
}

void TVqSpeedMeter::Compact() {
  // Both limits must be met, which spreads the cost of erasing over many samples: a head of 64 is
  // cut from 100 entries but waits when there are 200.
  if (FHead < 64 || FHead < FItems.size() / 2) return;
  FItems.erase(FItems.begin(), FItems.begin() + static_cast<std::ptrdiff_t>(FHead));
  FHead = 0;
  FSum = 0;
  for (size_t i = 1; i < FItems.size(); ++i) FSum += FItems[i].Value;
}

double TVqSpeedMeter::Add(double AValue) {
  std::lock_guard<std::mutex> guard(FLock);
  return AddLocked(AValue);
}

int32_t TVqSpeedMeter::AddInt32(double AValue) {
  return static_cast<int32_t>(std::clamp(Add(AValue), double(INT32_MIN), double(INT32_MAX)));
}

double TVqSpeedMeter::Test(double AValue) {
  std::lock_guard<std::mutex> guard(FLock);
  double result = AddLocked(AValue);
  // Undoes only the sample itself. The trimming stays, and so does FValue, so GetValue then
  // returns this trial rate.
  FSum -= FItems.back().Value;
  FItems.pop_back();
  return result;
}

double TVqSpeedMeter::GetValue() {
  std::lock_guard<std::mutex> guard(FLock);
  return FValue;
}

bool TVqSpeedMeter::IsValid() const {
  uint32_t first = FFirstTick.load(std::memory_order_relaxed);
  return first != 0 && TickDiff(threads::NowTick32(), first) > 3000;
}

void TVqSpeedMeter::Reset() {
  std::lock_guard<std::mutex> guard(FLock);
  FItems.clear();
  FHead = 0;
  FSum = 0;
  FItems.push_back({threads::NowTick32() - kStartMarkAgeMs, 0});
}

// ---- TVqAverageSpeedMeter ----

TVqAverageSpeedMeter::TVqAverageSpeedMeter(int32_t AMeasuringIntervalInMilliSecs)
    : FMeasuringIntervalInMilliSecs(AMeasuringIntervalInMilliSecs),
      FMaxCount(AMeasuringIntervalInMilliSecs / 128 + 1) {
  // FMaxCount is the interval in 128 ms buckets plus one, for example 1000 / 128 + 1 = 8. The
  // lower bound of 1 keeps a negative count from turning into a huge size.
  FItems.reserve(static_cast<size_t>(std::max(FMaxCount, 1)));
}

void TVqAverageSpeedMeter::Add(int32_t AValue) {
  std::lock_guard<std::mutex> guard(FLock);
  FMeasuredSum += AValue;
  // Clearing the low seven bits rounds down to a multiple of 128, so tick 1000 falls in bucket
  // 896.
  uint32_t bucket = threads::NowTick32() & ~uint32_t{0x7F};
  // The index test comes first: it keeps back() off an empty vector and stops a bucket that has
  // already expired from being reused.
  if (FHeadIndex < static_cast<int32_t>(FItems.size()) && FItems.back().Tick == bucket) {
    FItems.back().Value += AValue;
    return;
  }
  FItems.push_back({bucket, AValue});
  RemoveExpired();
}

void TVqAverageSpeedMeter::RemoveExpired() {
  uint32_t now = threads::NowTick32();
  const int32_t count = static_cast<int32_t>(FItems.size());
  while (FHeadIndex < count) {
    const TDataItem& head = FItems[static_cast<size_t>(FHeadIndex)];
    if (count - FHeadIndex <= FMaxCount && TickDiff(now, head.Tick) <= FMeasuringIntervalInMilliSecs) break;
    FMeasuredSum -= head.Value;
    // The first bucket to leave shows that the window has been filled, and from then on
    // GetAverageSpeedInSec reports a rate.
    FPhase.store(TPhase::mpRunning, std::memory_order_relaxed);
    ++FHeadIndex;
  }
  if (FHeadIndex > 64 && FHeadIndex > count / 4) TrimHead();
}

void TVqAverageSpeedMeter::TrimHead() {
  FItems.erase(FItems.begin(), FItems.begin() + FHeadIndex);
  FHeadIndex = 0;
}

double TVqAverageSpeedMeter::GetAverageSpeedInSec() {
  std::lock_guard<std::mutex> guard(FLock);
  RemoveExpired();
  // RemoveExpired has to run first, as it may be what switches the phase. The divisor is the whole
  // interval: a sum of 500 over 2000 ms gives 250 per second.
  if (FPhase.load(std::memory_order_relaxed) != TPhase::mpRunning || FMeasuringIntervalInMilliSecs == 0) return 0;
  return static_cast<double>(FMeasuredSum * 1000) / FMeasuringIntervalInMilliSecs;
}

int32_t TVqAverageSpeedMeter::GetCount() {
  std::lock_guard<std::mutex> guard(FLock);
  return static_cast<int32_t>(FItems.size()) - FHeadIndex;
}

void TVqAverageSpeedMeter::Reset() {
  std::lock_guard<std::mutex> guard(FLock);
  FMeasuredSum = 0;
  FItems.clear();
  FHeadIndex = 0;
  FPhase.store(TPhase::mpInitializing, std::memory_order_relaxed);
}

// ---- TVqMovingAverageMeter ----

TVqMovingAverageMeter::TVqMovingAverageMeter(int32_t AMeasuringIntervalInMilliSecs)
    : FMeasuringIntervalInMilliSecs(AMeasuringIntervalInMilliSecs) {}

void TVqMovingAverageMeter::Add(double AValue) {
  // Truncation toward zero keeps the running sum exact in units of 1/16384.
  const int64_t v = static_cast<int64_t>(AValue * 16384.0);
  std::lock_guard<std::mutex> guard(FLock);
  // Samples are whole numbers here (1.5 is held as 24576), so subtracting one on expiry cancels
  // its addition exactly and no rounding error builds up.
  FMeasuredSum += v;
  FItems.push_back({threads::NowTick32(), v});
  RemoveExpired();
}

void TVqMovingAverageMeter::RemoveExpired() {
  const uint32_t now = threads::NowTick32();
  // A sample exactly as old as the interval still counts; it goes one millisecond later.
  while (FHead < FItems.size() && TickDiff(now, FItems[FHead].Tick) > FMeasuringIntervalInMilliSecs) {
    FMeasuredSum -= FItems[FHead].Value;
    ++FHead;
  }
  // Compact lazily so a long window does not shift the array on every expiry.
  if (FHead == FItems.size()) {
    FItems.clear();
    FHead = 0;
  } else if (FHead > 64 && FHead > FItems.size() / 2) {
    FItems.erase(FItems.begin(), FItems.begin() + static_cast<std::ptrdiff_t>(FHead));
    FHead = 0;
  }
}

double TVqMovingAverageMeter::GetAverage() {
  std::lock_guard<std::mutex> guard(FLock);
  RemoveExpired();
  const size_t n = FItems.size() - FHead;
  if (n == 0) return 0;
  return static_cast<double>(FMeasuredSum) / static_cast<double>(n) / 16384.0;
}

double TVqMovingAverageMeter::GetMax() {
  std::lock_guard<std::mutex> guard(FLock);
  RemoveExpired();
  if (FHead == FItems.size()) return 0;
  // Starts from a live sample rather than 0, so the maximum of only negative samples comes out
  // right; GetMin does the same for positive ones.
  int64_t best = FItems[FHead].Value;
  for (size_t i = FHead; i < FItems.size(); ++i) best = std::max(best, FItems[i].Value);
  return static_cast<double>(best) / 16384.0;
}

double TVqMovingAverageMeter::GetMin() {
  std::lock_guard<std::mutex> guard(FLock);
  RemoveExpired();
  if (FHead == FItems.size()) return 0;
  int64_t best = FItems[FHead].Value;
  for (size_t i = FHead; i < FItems.size(); ++i) best = std::min(best, FItems[i].Value);
  return static_cast<double>(best) / 16384.0;
}

}  // namespace vq
