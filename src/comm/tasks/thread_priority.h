// Which of the process's threads the kernel serves first when the CPUs are short. Logins go
// ahead of video: the threads that serve logged-in links (the link poller's) run at a lower
// priority than the rest, and the links in their login read on threads that never did.
//
// Linux lets a thread lower its own priority (raise its nice value) but not take it back, and a
// new thread starts at its creator's. So a thread once lowered stays so, and so does every thread
// it starts (a pool worker it made among them): the threads a login runs on are started only by
// threads still at the process's own priority (AtProcessPriority), never taken from the pool,
// whose idle workers may have been started by a lowered thread. Nice values only weigh threads
// against each other while they wait for a CPU: with CPUs to spare, a lowered thread runs as
// soon as it has work.
#pragma once

namespace vq {

// How far the link poller's threads lower themselves (nice steps): under a full CPU a login's
// thread then gets about three times the share of one that relays video.
inline constexpr int kLinkReaderNiceSteps = 5;

// The nice value the process started with (read before main).
int ProcessNice();
// Whether the calling thread runs at the process's own priority (it never lowered itself and
// was started by a thread that had not).
bool AtProcessPriority();
// Lowers the calling thread to `steps` nice values below the process's own, for good; nothing
// where it already is that low. A refusal of the system is logged once a process.
void LowerCurrentThreadPriority(int steps);

}  // namespace vq
