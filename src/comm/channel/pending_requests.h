// The pending outgoing requests of one channel and the waiter of each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "comm/channel/channel_errors.h"
#include "comm/transport/vq_socket.h"
#include "core/clock.h"
#include "data/messages/comm_errors.h"
#include "data/messages/error_document.h"
#include "data/vq_data.h"

namespace vq {

inline std::exception_ptr NotConnectedError() {
  return std::make_exception_ptr(CreateVqCommNotConnectedException());
}

// One outgoing request waiting for its answer. The first answer wins; any thread.
class TRequestData {
 public:
  void SetResponse(bool success, const IVqDataPtr& document) {
    if (answered_.exchange(true)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (success) {
      response_ = document ? document : CreateVqData();
    } else {
      error_ = CreateExceptionFromErrorDocument(*document);
    }
    set_ = true;
    cv_.notify_all();
  }

  void Disconnect() {
    if (answered_.exchange(true)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = NotConnectedError();
    set_ = true;
    cv_.notify_all();
  }

  // False when no answer came within the time; raises the answer's error.
  bool GetResponse(IVqDataPtr& response, uint32_t timeout_ms) {
    response = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!set_) {
      if (timeout_ms == 0) return false;
      if (timeout_ms == kInfiniteTimeout) {
        cv_.wait(lock, [&] { return set_; });
      } else if (!Clock().WaitFor(cv_, lock, timeout_ms, [&] { return set_; })) {
        return false;
      }
    }
    if (error_) {
      std::exception_ptr e = std::move(error_);
      error_ = nullptr;
      std::rethrow_exception(e);
    }
    response = response_;
    return true;
  }

 private:
  std::atomic<bool> answered_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
  IVqDataPtr response_;
  std::exception_ptr error_;
};
using TRequestDataPtr = std::shared_ptr<TRequestData>;

// The pending outgoing requests of one channel, at most kMaxPendingRequests; ids count up from
// 0 per channel, wrapping, skipping ids still pending. Any thread.
class TRequests {
 public:
  uint32_t AddRequest(const TRequestDataPtr& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (disconnected_) {
      request->Disconnect();
      RaiseVqCommNotConnected();
    }
    if (list_.size() >= kMaxPendingRequests) {
      throw EVqCommTCPChannelTooManyRequests("Request count limit exceeds (" + std::to_string(list_.size()) + ")");
    }
    uint32_t id = next_id_++;
    while (list_.count(id)) id = next_id_++;
    list_.emplace(id, request);
    return id;
  }

  TRequestDataPtr ExtractRequest(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = list_.find(id);
    if (it == list_.end()) return nullptr;
    TRequestDataPtr r = std::move(it->second);
    list_.erase(it);
    return r;
  }

  void Disconnect() {
    std::map<uint32_t, TRequestDataPtr> list;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      disconnected_ = true;
      list.swap(list_);
    }
    for (auto it = list.rbegin(); it != list.rend(); ++it) it->second->Disconnect();
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_.size();
  }

 private:
  std::mutex mutex_;
  bool disconnected_ = false;
  uint32_t next_id_ = 0;
  std::map<uint32_t, TRequestDataPtr> list_;
};

}  // namespace vq
