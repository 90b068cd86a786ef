// The dead-lock registry of instrumented locks and the polling over it: a pass dumps the state
// document of every lock held longer than the threshold (once per stretch above it). The
// service links the polling but never starts it; whoever starts it sets interval and threshold.
#pragma once

#include <cstdint>

namespace vq {

class TVqCriticalSection;
class TVqMREWSynchronizer;

// Called by the locks' constructors and destructors. Thread-safe; waits while a pass runs.
void RegisterCriticalSection(TVqCriticalSection* ALock);
void UnregisterCriticalSection(TVqCriticalSection* ALock);
void RegisterMREWSynchronizer(TVqMREWSynchronizer* ALock);
void UnregisterMREWSynchronizer(TVqMREWSynchronizer* ALock);

// How many locks of each kind are registered now.
int RegisteredCriticalSectionCount();
int RegisteredMREWSynchronizerCount();

// Interval of the passes (ms) and the threshold (seconds a lock may be held). Both 0 at start.
void SetDeadLockDetection(uint32_t AIntervalInMSec, double AThresholdInSec);

// One pass over each registry; each schedules its next pass on the delayed-procedure thread
// when an interval is set and that thread runs.
void DeadLockPollCSList();
void DeadLockPollMREWList();
// Write a lock's document to the dump folder as "CS-DL_<hex>" / "MREW-DL_<hex>".
void NotifyCSDeadLock(TVqCriticalSection* ALock);
void NotifyMREWDeadLock(TVqMREWSynchronizer* ALock);

// Removes both polling procedures from the delayed-procedure thread (a shut-down step).
void StopDeadLockDetection();

}  // namespace vq
