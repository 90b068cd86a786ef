#include "push/push_sender.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/log_text.h"
#include "core/threads/clock_wait.h"
#include "push/push_errors.h"
#include "push/push_http.h"
#include "push/push_token.h"

namespace vq {
namespace {

nlohmann::ordered_json APNsPayload() {
  nlohmann::ordered_json apns;
  apns["headers"]["apns-priority"] = "5";
  auto& aps = apns["payload"]["aps"];
  aps["mutable_content"] = "0";
  aps["time_to_live"] = "86400";
  aps["content_available"] = "1";
  return apns;
}

std::string ReadString(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Drops at least `excess` bytes from the end of `text`, never leaving part of a UTF-8 character.
void CutUTF8(std::string& text, size_t excess) {
  size_t keep = excess >= text.size() ? 0 : text.size() - excess;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
}

// The account's messages wait per device: a device whose first message waits out a retry (a
// 429 is about one device: the service's rate per device) rests, and the next device's first
// message is served meanwhile; a device's own messages go in their order, one after another.
// Among the devices that may be served, the one whose first message was queued first goes.
class TPMSenderThread final : public TVqThread, public IVqPushMessageQueue {
 public:
  TPMSenderThread(TPMServiceTokenMgrPtr tokens, TPMOnDeliverFailed on_deliver_failed)
      : tokens_(std::move(tokens)),
        send_uri_(tokens_->Account()->SendUri()),
        on_deliver_failed_(std::move(on_deliver_failed)) {}

  ~TPMSenderThread() override {
    StopThread();
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [token, device] : devices_) {
      if (device.unlogged_drops > 0) LogDeviceDrops(device);
    }
    if (unlogged_drops_ > 0) LogAccountDrops();
    if (waiting_ > 0) DebugPrintFmt("[PM] %zu queued push messages dropped at stop", waiting_);
  }

  void AddMessage(TPMMessage message) override {
    std::lock_guard<std::mutex> g(lock_);
    if (Terminated()) return;
    auto [it, added] = devices_.try_emplace(message.DeviceToken);
    Device& device = it->second;
    if (added) device.token = message.DeviceToken;
    if (device.messages.size() >= static_cast<size_t>(kPushSenderQueueLimit)) {
      ++dropped_;
      // The first drop of a burst is told at once; the burst's count once the device has room.
      if (++device.unlogged_drops == 1) {
        DebugPrintFmt("[PM] Push message queue full for device %s (%zu waiting); new messages to it are dropped "
                      "until there is room",
                      SecretPrefix(device.token).c_str(), device.messages.size());
      }
      return;
    }
    if (waiting_ >= static_cast<size_t>(kPushSenderAccountQueueLimit)) {
      if (added) devices_.erase(it);
      ++dropped_;
      if (++unlogged_drops_ == 1) {
        DebugPrintFmt("[PM] Push message queue full for the account (%zu waiting); new messages are dropped until "
                      "there is room",
                      waiting_);
      }
      return;
    }
    message.QueuedTickMs = threads::NowTickMs();
    device.messages.push_back(Queued{std::move(message), next_order_++});
    ++waiting_;
    // A device with messages already is served, resting or ready: its new one waits its turn.
    if (device.messages.size() == 1) {
      ready_.emplace(device.messages.front().order, &device);
      wake_.notify_one();
    }
  }

 protected:
  void Execute() override {
    SetCurrentThreadName("FireBase Sender Thread");
    std::unique_lock<std::mutex> lock(lock_);
    while (!Terminated()) {
      const uint64_t now = Clock().TickMs();
      while (!resting_.empty() && resting_.begin()->first <= now) {
        Device* rested = resting_.begin()->second;
        resting_.erase(resting_.begin());
        ready_.emplace(rested->messages.front().order, rested);
      }
      const auto woken = [this] { return Terminated() || !ready_.empty(); };
      if (ready_.empty()) {
        if (resting_.empty()) {
          wake_.wait(lock, woken);
        } else {
          Clock().WaitUntil(wake_, lock, resting_.begin()->first, woken);
        }
        continue;
      }
      Device& device = *ready_.begin()->second;
      ready_.erase(ready_.begin());
      // Only this thread takes a device's first message or its retry state, or erases it.
      const TPMMessage message = device.messages.front().message;
      lock.unlock();
      int64_t rest_ms = 0;
      bool stopped = false;
      try {
        stopped = !TryOnce(device, message, rest_ms);
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
      lock.lock();
      if (stopped) return;
      if (rest_ms > 0) {
        resting_.emplace(Clock().TickMs() + static_cast<uint64_t>(rest_ms), &device);
        continue;
      }
      Done(device);
    }
  }

  uint64_t GetHandledCount() const override { return handled_.load(); }

  void TerminatedSet() override {
    stopping_.store(true);
    std::lock_guard<std::mutex> g(lock_);
    wake_.notify_all();
  }

 private:
  struct Queued {
    TPMMessage message;
    uint64_t order = 0;  // of its queueing, over all devices of the account
  };
  struct Device {
    std::string token;
    std::deque<Queued> messages;  // oldest first: the first is the one being sent or resting
    // The first message's tries and the rest before its next one (this thread only).
    int32_t attempts = 0;
    int64_t pause_ms = kPushSendFirstRetryMs;
    uint64_t unlogged_drops = 0;  // of the current burst, not yet counted in the log
  };

  void LogDeviceDrops(Device& device) {
    DebugPrintFmt("[PM] %llu push messages to device %s dropped while its queue was full (%llu since the start)",
                  static_cast<unsigned long long>(std::exchange(device.unlogged_drops, 0)),
                  SecretPrefix(device.token).c_str(), static_cast<unsigned long long>(dropped_));
  }
  void LogAccountDrops() {
    DebugPrintFmt("[PM] %llu push messages dropped while the account's queue was full (%llu since the start)",
                  static_cast<unsigned long long>(std::exchange(unlogged_drops_, 0)),
                  static_cast<unsigned long long>(dropped_));
  }

  // lock_ held: the device's first message is done with (delivered, reported or given up).
  void Done(Device& device) {
    device.messages.pop_front();
    --waiting_;
    device.attempts = 0;
    device.pause_ms = kPushSendFirstRetryMs;
    if (device.unlogged_drops > 0) LogDeviceDrops(device);
    if (unlogged_drops_ > 0) LogAccountDrops();
    handled_.fetch_add(1);
    if (device.messages.empty()) {
      devices_.erase(device.token);
    } else {
      ready_.emplace(device.messages.front().order, &device);
    }
  }

  // One try of the device's first message (and one more with a new access token after a
  // 401). False when the sender stops meanwhile; `rest_ms` > 0 when the message is to be tried
  // again that much later, 0 when it is done with.
  bool TryOnce(Device& device, const TPMMessage& message, int64_t& rest_ms) {
    rest_ms = 0;
    if (!http_) {
      TVqPushHttpOptions options;
      options.CAFile = tokens_->Account()->CAFile;
      options.Cancel = &stopping_;
      http_ = std::make_unique<TVqPushHttpClient>(std::move(options));
    }
    // It waited behind its device's retries past its life: no longer worth a phone's attention.
    const int64_t age = threads::NowTickMs() - message.QueuedTickMs;
    if (age > kPushMessageMaxAgeMs) {
      DebugPrintFmt("[PM] Push message for device %s given up untried; it is %lld s old",
                    SecretPrefix(message.DeviceToken).c_str(), static_cast<long long>(age / 1000));
      Report(message.DeviceToken, mdeUnavailable);
      return true;
    }
    for (bool refreshed = false;;) {
      std::string token;
      // No token: dropped; the token manager logged why and when it asks again.
      if (!tokens_->GetToken(token, &stopping_)) return !stopping_.load();
      ++device.attempts;
      TVqPushSendResult result;
      int64_t retry_after_ms = 0;
      try {
        const TVqPushHttpResponse response = http_->Post(
            send_uri_, {"Content-Type: application/json", "Authorization: Bearer " + token}, message.JSONMessage);
        result = ClassifyPushSendAnswer(response.Status, response.Body);
        if (result.Outcome != TVqPushSendOutcome::Delivered) {
          DebugPrintFmt("[PM] Push service answered HTTP %ld %s for device %s", response.Status,
                        result.ErrorCode.c_str(), SecretPrefix(message.DeviceToken).c_str());
        }
        // Beyond the message's life a longer wait means the same as this one: give up.
        if (response.RetryAfterS > 0) {
          retry_after_ms = std::min<int64_t>(response.RetryAfterS, kPushMessageMaxAgeMs / 1000 + 1) * 1000;
        }
      } catch (const std::exception& e) {
        // A request abandoned because the sender stops: the message goes with the queue.
        if (stopping_.load()) return false;
        DebugPrintFmt("[PM] Push message not delivered: %s", e.what());
        result.Outcome = TVqPushSendOutcome::Retry;
      }
      switch (result.Outcome) {
        case TVqPushSendOutcome::Delivered:
          return true;
        case TVqPushSendOutcome::NotRegistered:
          Report(message.DeviceToken, mdeNotRegistered);
          return true;
        case TVqPushSendOutcome::Unauthenticated:
          tokens_->Invalidate(token);
          if (refreshed) {
            Report(message.DeviceToken, mdeUnknow);
            return true;
          }
          refreshed = true;
          continue;
        case TVqPushSendOutcome::Retry: {
          // The service's own "Retry-After" is when it takes the device again: a back-off grown
          // past it would only hold the device's alarms back. Without one the back-off grows.
          const int64_t pause = retry_after_ms > 0 ? retry_after_ms : device.pause_ms;
          const int64_t age_then = threads::NowTickMs() + pause - message.QueuedTickMs;
          if (age_then > kPushMessageMaxAgeMs) {
            DebugPrintFmt("[PM] Push message for device %s given up after %d tries; it would be %lld s old",
                          SecretPrefix(message.DeviceToken).c_str(), device.attempts,
                          static_cast<long long>(age_then / 1000));
            Report(message.DeviceToken, mdeUnavailable);
            return true;
          }
          if (retry_after_ms == 0) device.pause_ms = std::min(device.pause_ms * 2, kPushSendMaxRetryMs);
          rest_ms = pause;
          return true;
        }
        case TVqPushSendOutcome::Failed:
          Report(message.DeviceToken, mdeUnknow);
          return true;
      }
    }
  }

  void Report(const std::string& device_token, TPMDeliverError error) {
    if (on_deliver_failed_) on_deliver_failed_(device_token, error);
  }

  const TPMServiceTokenMgrPtr tokens_;
  const std::string send_uri_;
  std::atomic<bool> stopping_{false};  // a request under way is abandoned once set
  const TPMOnDeliverFailed on_deliver_failed_;
  std::unique_ptr<TVqPushHttpClient> http_;  // made on the thread at the first message
  std::mutex lock_;                          // the devices, their queues and the drop counts
  std::condition_variable wake_;
  // Devices with messages waiting; an element stays where it is until this thread erases it.
  std::unordered_map<std::string, Device> devices_;
  std::map<uint64_t, Device*> ready_;         // may be served now, by their first message's order
  std::multimap<uint64_t, Device*> resting_;  // waiting out a retry, by the tick it ends
  size_t waiting_ = 0;                        // messages of every device
  uint64_t next_order_ = 0;
  uint64_t dropped_ = 0;         // since the start
  uint64_t unlogged_drops_ = 0;  // of the account's current burst, not yet counted in the log
  std::atomic<uint64_t> handled_{0};
};

}  // namespace

TVqPushSendResult ClassifyPushSendAnswer(long http_status, const std::string& body) {
  TVqPushSendResult result;
  if (http_status >= 200 && http_status < 300) {
    result.Outcome = TVqPushSendOutcome::Delivered;
    return result;
  }
  bool names_token = false;
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object()) {
    auto error = doc.find("error");
    if (error != doc.end() && error->is_object()) {
      auto details = error->find("details");
      if (details != error->end() && details->is_array()) {
        for (const auto& detail : *details) {
          if (!detail.is_object()) continue;
          const std::string code = ReadString(detail, "errorCode");
          if (!code.empty() && result.ErrorCode.empty()) result.ErrorCode = code;
          auto violations = detail.find("fieldViolations");
          if (violations == detail.end() || !violations->is_array()) continue;
          for (const auto& violation : *violations) {
            if (violation.is_object() && ReadString(violation, "field") == "message.token") names_token = true;
          }
        }
      }
      if (result.ErrorCode.empty()) result.ErrorCode = ReadString(*error, "status");
      if (ReadString(*error, "message").find("registration token") != std::string::npos) names_token = true;
    }
  }
  // Only the code's own characters reach the log.
  if (result.ErrorCode.size() > 40 ||
      result.ErrorCode.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") != std::string::npos) {
    result.ErrorCode.clear();
  }
  const std::string& code = result.ErrorCode;
  if (code == "UNREGISTERED" || (code == "INVALID_ARGUMENT" && names_token)) {
    result.Outcome = TVqPushSendOutcome::NotRegistered;
  } else if (http_status == 401 || code == "UNAUTHENTICATED") {
    result.Outcome = TVqPushSendOutcome::Unauthenticated;
  } else if (code == "UNAVAILABLE" || code == "INTERNAL" || code == "QUOTA_EXCEEDED" || http_status == 429 ||
             (http_status >= 500 && http_status < 600)) {
    result.Outcome = TVqPushSendOutcome::Retry;
  } else {
    result.Outcome = TVqPushSendOutcome::Failed;
  }
  return result;
}

TVqPushMessageText::TVqPushMessageText(const std::string& title, const std::string& body,
                                       const nlohmann::ordered_json* data, bool header_in_notification) {
  // Site texts that are not valid UTF-8 get the replacement character rather than no message.
  constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
  auto make_head = [&](const std::string& t, const std::string& b) {
    nlohmann::ordered_json head = nlohmann::ordered_json::object();
    if (data) {
      nlohmann::ordered_json& fields = head["data"] = *data;
      if (!header_in_notification) {
        fields["title"] = t;
        fields["body"] = b;
      }
    }
    if (header_in_notification) {
      head["notification"]["title"] = t;
      head["notification"]["body"] = b;
    }
    return head.dump(-1, ' ', false, kReplace);
  };
  // The body gives way first, then the title; each cut is by at least the excess, as escaping
  // only ever makes the text longer than its bytes.
  std::string cut_title = title, cut_body = body;
  std::string head_text = make_head(cut_title, cut_body);
  while (head_text.size() > kPushPayloadMaxBytes && !(cut_body.empty() && cut_title.empty())) {
    std::string& text = cut_body.empty() ? cut_title : cut_body;
    CutUTF8(text, head_text.size() - kPushPayloadMaxBytes);
    head_text = make_head(cut_title, cut_body);
  }
  // Only the token differs between the devices: the text around it is made once.
  const bool empty_head = head_text == "{}";
  head_text.pop_back();  // the closing brace; the token and the APNs block follow
  prefix_ = "{\"message\":" + head_text + (empty_head ? "" : ",") + "\"token\":";
  static const std::string kAPNs = APNsPayload().dump();
  suffix_ = ",\"apns\":" + kAPNs + "}}";
}

std::string TVqPushMessageText::For(const std::string& token) const {
  std::string text;
  const std::string quoted = nlohmann::ordered_json(token).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text.reserve(prefix_.size() + quoted.size() + suffix_.size());
  text.append(prefix_).append(quoted).append(suffix_);
  return text;
}

std::string CreatePushJSONMessage(const std::string& token, const std::string& title, const std::string& body,
                                  const nlohmann::ordered_json* data, bool header_in_notification) {
  return TVqPushMessageText(title, body, data, header_in_notification).For(token);
}

TVqFireBaseCommunicator::TVqFireBaseCommunicator(IVqPushMessageQueuePtr queue) : queue_(std::move(queue)) {}

TVqFireBaseCommunicator::~TVqFireBaseCommunicator() = default;

void TVqFireBaseCommunicator::Send(const std::string& title, const std::string& body,
                                   const std::vector<std::string>& device_tokens, const nlohmann::ordered_json* data,
                                   bool header_in_notification) {
  if (device_tokens.empty() || !queue_) return;
  const TVqPushMessageText text(title, body, data, header_in_notification);
  for (const std::string& token : device_tokens) queue_->AddMessage(TPMMessage{token, text.For(token)});
}

IVqPushMessageQueuePtr CreatePushSenderThread(TPMServiceTokenMgrPtr tokens, TPMOnDeliverFailed on_deliver_failed) {
  if (!tokens || !tokens->Valid()) return nullptr;
  auto thread = std::make_shared<TPMSenderThread>(std::move(tokens), std::move(on_deliver_failed));
  thread->Start();
  return thread;
}

}  // namespace vq
