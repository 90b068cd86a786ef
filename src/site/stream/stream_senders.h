// The stream writer's send path: the pool of senders that serves every binding, the room
// poller that watches the links without room, and the stand-ins for senders that wait.
//
// No binding owns a thread. The senders serve the bindings that have packets queued, one
// packet at a time in turn, so a binding is served by at most one sender and its packets stay
// in order. Every send is a write that never waits, on plain and TLS links alike: what the link
// does not take (the whole packet, back at the queue's front, or the rest of it, which the link
// holds and sends before anything else) waits for the link's room on the room poller, which
// hands the binding back to the pool once the link can take bytes again. Meanwhile its packets
// queue and drop by the rules, and a binding whose link has taken no packet for a while says
// once in the log that its peer stopped reading: such a peer costs its queue and no thread, and
// holds up no other stream. Its link stays until its own keep-alive, or its peer, ends it.
//
// Only a session whose link cannot be watched is sent to with sends that wait; while a sender
// waits so, the pool starts a stand-in, at most MaxStandIns of them (the cap is logged, at most
// once a minute; past it the pool is short until a wait ends). Stand-ins end once they have
// been idle for a while; the supervisor joins them and drops the sessions whose waiting send
// passed its deadline.
//
// Ownership: the writer holds the pool, and the pool its threads and the room poller; the
// bindings outlive it. Threading: SendOwn on a writing thread, the rest on the senders, the
// room poller's thread and the supervisor; the pool's lock comes after every other lock.
// Terminate then JoinAll end it: a sender still waiting on a link has that session
// disconnected so the wait ends. Failures: a send that raises is logged and counted, and the
// binding goes on with its next packet; a stand-in that cannot start is logged and the pool
// goes on one short.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/transport/room_poller.h"
#include "comm/transport/try_write.h"
#include "site/stream/stream_bindings.h"
#include "site/stream/stream_writer_options.h"

namespace vq {

class TVqStreamSenders {
 public:
  TVqStreamSenders(TVqStreamBindings& bindings, TVqStreamWriterCounters& counters,
                   const TVqStreamWriterOptions& options);

  // Hands a binding marked ready (TVqStreamBindings::MarkReady) to the pool.
  void PushReady(TVqStreamBindingPtr b);
  // The writing thread's send of a packet TVqStreamBindings::TakeIdle let through, without
  // waiting for the link.
  void SendOwn(const TVqStreamBindingPtr& b, IVqDataPtr packet, bool data);

  // The supervisor's turn: unless the pool has ended, waits (process clock) up to wait_ms for a
  // sender to end, then gives the bindings whose waiting send has passed deadline_ms (each
  // once) and the threads of the senders that have ended. False once the pool has ended.
  bool Sweep(uint64_t wait_ms, uint64_t deadline_ms, std::vector<TVqStreamBindingPtr>& stalled,
             std::vector<std::thread>& finished);

  // Ends the pool: senders stop taking bindings and the supervisor's sweeps end.
  void Terminate();
  // After Terminate and once the supervisor is joined: waits for every sender, disconnecting
  // the sessions senders still wait on, and stops the room poller.
  void JoinAll();

 private:
  // One thread of the pool; under the pool's lock.
  struct Sender {
    std::thread thread;
    TVqStreamBindingPtr waiting;  // the binding whose send waits for its link, null when none
    uint64_t wait_started = 0;
    bool stalled = false;  // its waiting send passed the deadline (logged once)
    bool done = false;     // the thread has returned; join will not block
  };

  void Attempted(const TVqStreamBindingPtr& b, TVqTryWrite result, IVqDataPtr packet, bool data);
  void SendFailed(const TVqStreamBindingPtr& b, const std::exception& e);
  bool WaitForRoom(const TVqStreamBindingPtr& b);
  void OnRoom(const TVqStreamBindingPtr& b);
  void StartSender();
  void RunSender(Sender& self);
  void Serve(const TVqStreamBindingPtr& b, Sender& self);
  void WaitingFor(Sender& self, const TVqStreamBindingPtr& b);
  size_t MaxStandIns() const;
  void DoneWaiting(Sender& self);
  bool AnyDone() const;

  TVqStreamBindings& bindings_;
  TVqStreamWriterCounters& counters_;
  const TVqStreamWriterOptions options_;
  const size_t pool_size_;
  // Waits for room on the bindings' links; stopped first (its calls reach what follows).
  std::unique_ptr<TVqRoomPoller> room_;
  std::mutex pool_lock_;  // after any other; guards what follows
  std::condition_variable pool_cv_;
  std::condition_variable supervisor_cv_;
  std::deque<TVqStreamBindingPtr> ready_;
  std::list<Sender> senders_;
  size_t free_senders_ = 0;  // senders not waiting for a link
  bool terminated_ = false;
  uint64_t cap_logged_ms_ = 0;  // when the stand-ins' cap was last logged (0: never)
};

}  // namespace vq
