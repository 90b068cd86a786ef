// The pending outgoing requests of one channel and the waiter (or completion) of each.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/channel/channel_errors.h"
#include "comm/channel/request_completion.h"
#include "comm/transport/vq_socket.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/delayed_process_thread.h"
#include "core/threads/one_shot_signal.h"
#include "data/messages/comm_errors.h"
#include "data/messages/error_document.h"
#include "data/vq_data.h"

namespace vq {

inline std::exception_ptr NotConnectedError() {
  return std::make_exception_ptr(CreateVqCommNotConnectedException());
}

inline std::exception_ptr TimeoutError() {
  try {
    RaiseVqCommTimeout();
  } catch (...) {
    return std::current_exception();
  }
}

// One outgoing request waiting for its answer: a thread blocked in GetResponse, or a completion
// called once. The first answer wins; any thread.
class TRequestData {
 public:
  TRequestData() = default;
  explicit TRequestData(TVqRequestCompletion completion) : completion_(std::move(completion)) {}

  void SetResponse(bool success, const IVqDataPtr& document) {
    if (answered_.exchange(true)) return;
    if (success) {
      Finish(document ? document : CreateVqData(), nullptr);
    } else {
      Finish(nullptr, CreateExceptionFromErrorDocument(*document));
    }
  }
  void Disconnect() { Fail(NotConnectedError()); }
  void Expire() { Fail(TimeoutError()); }

  // False when no answer came within the time; raises the answer's error. Not for requests
  // with a completion. spin: the waits of this kind, when the waiter may spin first.
  bool GetResponse(IVqDataPtr& response, uint32_t timeout_ms, TVqSpinGate* spin = nullptr) {
    response = nullptr;
    if (!ready_.Wait(timeout_ms, spin)) return false;
    if (error_) {
      std::exception_ptr e = std::move(error_);
      error_ = nullptr;
      std::rethrow_exception(e);
    }
    response = response_;
    return true;
  }

  // The tick of the process clock at which an asynchronous request times out.
  uint64_t deadline_ms = 0;
  // An asynchronous request sent now and then: its answer takes the channel's time-out call
  // back when no other timed request waits (TRequests::ExtractRequest).
  bool occasional = false;

 private:
  void Fail(std::exception_ptr error) {
    if (!answered_.exchange(true)) Finish(nullptr, std::move(error));
  }
  // Runs once, on the thread that won `answered_`.
  void Finish(IVqDataPtr response, std::exception_ptr error) {
    if (completion_) {
      // Released right after the call: what the completion holds (a request to answer, a
      // link) must not live on in a map entry or a timer.
      TVqRequestCompletion completion = std::move(completion_);
      completion_ = nullptr;
      try {
        completion(response, error);
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      } catch (...) {
        DebugPrint("TRequestData: unknown exception in a request's completion");
      }
      return;
    }
    // Written before the signal, read by the waiter only after it: no lock between the two.
    // Waiter and answerer each hold a reference to this object.
    response_ = std::move(response);
    error_ = std::move(error);
    ready_.Set();
  }

  std::atomic<bool> answered_{false};
  TVqRequestCompletion completion_;  // touched only by the winner of answered_
  TVqOneShotSignal ready_;  // the answer (response_ or error_) is there
  IVqDataPtr response_;
  std::exception_ptr error_;
};
using TRequestDataPtr = std::shared_ptr<TRequestData>;

// The pending outgoing requests of one channel, at most kMaxPendingRequests; ids count up from
// 0 per channel, wrapping, skipping ids still pending. Any thread.
//
// Asynchronous requests carry a deadline. One call of the process's delayed-procedure thread
// waits for the earliest; it expires what is due and waits for the next. A request with an
// earlier deadline than the one waited for replaces that call, so a channel has at most one
// call waiting, and none once it is disconnected. The call stays when its requests are answered
// (the next request of a stream finds it armed), except after an occasional request's answer.
class TRequests : public std::enable_shared_from_this<TRequests> {
 public:
  ~TRequests() { Disarm(); }

  uint32_t AddRequest(const TRequestDataPtr& request) { return Add(request, false); }
  // An asynchronous request, due at request->deadline_ms (UINT64_MAX: never). Raises without
  // calling its completion; EVqCommNotConnected also when no delayed-procedure thread runs
  // (the runtime has ended), as nothing could time the request out.
  uint32_t AddTimedRequest(const TRequestDataPtr& request) { return Add(request, true); }

  TRequestDataPtr ExtractRequest(uint32_t id) {
    TRequestDataPtr r;
    std::shared_ptr<TProc> timer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = list_.find(id);
      if (it == list_.end()) return nullptr;
      r = std::move(it->second.request);
      const bool timed = it->second.timed;
      RemoveLocked(it);
      // The last timed request of a quiet link is gone: its call would only fire for nothing.
      if (timed && r->occasional && deadlines_.empty()) timer = TakeTimerLocked();
    }
    Withdraw(timer);
    return r;
  }

  void Disconnect() {
    std::map<uint32_t, Entry> list;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      disconnected_ = true;
      list.swap(list_);
      deadlines_.clear();
    }
    Disarm();
    for (auto it = list.rbegin(); it != list.rend(); ++it) it->second.request->Disconnect();
  }

  // Fails every asynchronous request whose deadline has come (the delayed-procedure call).
  void ExpireDue() {
    std::vector<TRequestDataPtr> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      armed_ms_ = kNotArmed;
      const uint64_t now = Clock().TickMs();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        auto entry = list_.find(deadlines_.begin()->second);
        due.push_back(std::move(entry->second.request));
        RemoveLocked(entry);
      }
      if (!deadlines_.empty()) ArmLocked(deadlines_.begin()->first);
    }
    for (const TRequestDataPtr& r : due) r->Expire();
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_.size();
  }

 private:
  static constexpr uint64_t kNotArmed = UINT64_MAX;

  using Deadlines = std::multimap<uint64_t, uint32_t>;
  struct Entry {
    TRequestDataPtr request;
    bool timed = false;
    Deadlines::iterator deadline;
  };
  using List = std::map<uint32_t, Entry>;
  // A link that relays calls adds and removes an entry per call: the tree nodes of the last
  // few are kept for the next ones instead of being freed and allocated again.
  static constexpr size_t kSpareNodes = 4;

  // Takes an entry (its request already moved out) and its deadline out of the tables. mutex_ held.
  void RemoveLocked(List::iterator it) {
    if (spare_entries_.capacity() == 0) {
      spare_entries_.reserve(kSpareNodes);
      spare_deadlines_.reserve(kSpareNodes);
    }
    if (it->second.timed) {
      auto deadline = deadlines_.extract(it->second.deadline);
      if (spare_deadlines_.size() < kSpareNodes) spare_deadlines_.push_back(std::move(deadline));
    }
    auto entry = list_.extract(it);
    entry.mapped().request = nullptr;
    if (spare_entries_.size() < kSpareNodes) spare_entries_.push_back(std::move(entry));
  }

  uint32_t Add(const TRequestDataPtr& request, bool asynchronous) {
    // A request without a time limit needs no timer.
    const bool timed = asynchronous && request->deadline_ms != kNotArmed;
    std::lock_guard<std::mutex> lock(mutex_);
    if (disconnected_) {
      if (!asynchronous) request->Disconnect();
      RaiseVqCommNotConnected();
    }
    if (list_.size() >= kMaxPendingRequests) {
      throw EVqCommTCPChannelTooManyRequests("Request count limit exceeds (" + std::to_string(list_.size()) + ")");
    }
    if (timed && request->deadline_ms < armed_ms_ && !ArmLocked(request->deadline_ms)) RaiseVqCommNotConnected();
    uint32_t id = next_id_++;
    while (list_.count(id)) id = next_id_++;
    List::iterator it;
    if (!spare_entries_.empty()) {
      List::node_type node = std::move(spare_entries_.back());
      spare_entries_.pop_back();
      node.key() = id;
      it = list_.insert(std::move(node)).position;
    } else {
      it = list_.emplace(id, Entry{}).first;
    }
    Entry& entry = it->second;
    entry.request = request;
    entry.timed = timed;
    if (timed) {
      if (!spare_deadlines_.empty()) {
        Deadlines::node_type deadline = std::move(spare_deadlines_.back());
        spare_deadlines_.pop_back();
        deadline.key() = request->deadline_ms;
        deadline.mapped() = id;
        entry.deadline = deadlines_.insert(std::move(deadline));
      } else {
        entry.deadline = deadlines_.emplace(request->deadline_ms, id);
      }
    }
    return id;
  }

  // Replaces the waiting delayed-procedure call by one at deadline_ms; false when there is no
  // delayed-procedure thread. mutex_ held.
  bool ArmLocked(uint64_t deadline_ms) {
    TVqDelayedProcessThread* thread = DelayedProcessThread();
    if (thread == nullptr) return false;
    if (timer_) thread->RemoveAnonymProc(timer_);
    std::weak_ptr<TRequests> weak = weak_from_this();
    timer_ = std::make_shared<TProc>([weak] {
      if (auto self = weak.lock()) self->ExpireDue();
    });
    const uint64_t now = Clock().TickMs();
    const uint64_t delay = deadline_ms > now ? deadline_ms - now : 0;
    if (!thread->AddAnonymProc(static_cast<uint32_t>(std::min<uint64_t>(delay, UINT32_MAX)), timer_)) {
      timer_ = nullptr;
      armed_ms_ = kNotArmed;
      return false;
    }
    armed_ms_ = deadline_ms;
    return true;
  }

  // The waiting call, taken out of the channel (mutex_ held); Withdraw it after the lock.
  std::shared_ptr<TProc> TakeTimerLocked() {
    armed_ms_ = kNotArmed;
    return std::move(timer_);
  }

  // Takes a call back from the delayed-procedure thread, which never wakes it.
  static void Withdraw(const std::shared_ptr<TProc>& timer) {
    if (!timer) return;
    if (TVqDelayedProcessThread* thread = DelayedProcessThread()) thread->RemoveAnonymProc(timer);
  }

  void Disarm() {
    std::shared_ptr<TProc> timer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      timer = TakeTimerLocked();
    }
    Withdraw(timer);
  }

  std::mutex mutex_;
  bool disconnected_ = false;
  uint32_t next_id_ = 0;
  List list_;
  Deadlines deadlines_;  // asynchronous requests: deadline -> id
  std::vector<List::node_type> spare_entries_;  // empty nodes kept for the next entries
  std::vector<Deadlines::node_type> spare_deadlines_;
  uint64_t armed_ms_ = kNotArmed;                // the deadline the waiting call is for
  std::shared_ptr<TProc> timer_;                 // identifies that call
};

}  // namespace vq
