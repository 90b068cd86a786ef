// When keep-alive rounds of connections and sessions run: their delays, and the scheduler every
// round goes through.
//
// Ownership: the process-wide scheduler a test may install. Threading: any thread; a round runs
// on the scheduler's thread. Failures: none; without the delayed-procedure thread no round runs.
#pragma once

#include <cstdint>
#include <functional>

namespace vq {

// Where keep-alive rounds are scheduled: the process-wide delayed-procedure thread unless a
// test installs its own (nullptr restores the default).
using TVqKeepAliveScheduler = std::function<void(uint32_t delay_ms, std::function<void()> proc)>;
void SetKeepAliveScheduler(TVqKeepAliveScheduler scheduler);
// Schedules one keep-alive round (connections and sessions). On the delayed-procedure thread
// a round comes due on a whole second of the thread's tick (KeepAliveDelayOnGrid), so the
// rounds of many links share its wake-ups: an idle gateway with hundreds of phones wakes it
// about once a second instead of once per round.
void ScheduleKeepAliveRound(uint32_t delay_ms, std::function<void()> proc);

// The grid keep-alive rounds come due on, and the delay that puts a round drawn delay_ms after
// now_ms on it: at most one grid step earlier, never later (a keep-alive may come a little
// early, never late).
inline constexpr uint32_t kKeepAliveGridMs = 1000;
uint32_t KeepAliveDelayOnGrid(uint64_t now_ms, uint32_t delay_ms);

// The keep-alive delay of a connection: 25000-34999 ms towards a mobile peer, 55000-64999 ms
// otherwise.
uint32_t KeepAliveDelayMs(bool mobile);
// Keep-alive of a session: a channel noop every 25-35 s.
uint32_t SessionKeepAliveDelayMs();

}  // namespace vq
