#include "push/push_sender.h"

#include <atomic>
#include <utility>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/log_text.h"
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

class TPMSenderThread final : public TVqThread, public IVqPushMessageQueue {
 public:
  TPMSenderThread(TVqPushServiceAccountPtr account, TPMOnDeliverFailed on_deliver_failed)
      : account_(std::move(account)),
        send_uri_(account_->SendUri()),
        token_mgr_(account_, kPushAccessTokenLiveMin, &stopping_),
        on_deliver_failed_(std::move(on_deliver_failed)) {}

  ~TPMSenderThread() override {
    StopThread();
    std::lock_guard<std::mutex> g(lock_);
    if (!queue_.empty()) DebugPrintFmt("[PM] %zu queued push messages dropped at stop", queue_.size());
  }

  void AddMessage(TPMMessage message) override {
    size_t waiting;
    uint64_t dropped;
    {
      std::lock_guard<std::mutex> g(lock_);
      waiting = queue_.size();
      if (waiting < static_cast<size_t>(kPushSenderQueueLimit) && !Terminated()) {
        queue_.push_back(std::move(message));
        wake_.notify_one();
        return;
      }
      dropped = ++dropped_;
      // Once per burst of drops, not once per message.
      const uint64_t now = Clock().TickMs();
      if (now - last_drop_log_ < 2000 && dropped > 1) return;
      last_drop_log_ = now;
    }
    DebugPrintFmt("[PM] Push message queue full (%zu waiting); %llu messages dropped so far", waiting,
                  static_cast<unsigned long long>(dropped));
  }

 protected:
  void Execute() override {
    SetCurrentThreadName("FireBase Sender Thread");
    while (true) {
      TPMMessage message;
      {
        std::unique_lock<std::mutex> lock(lock_);
        wake_.wait(lock, [this] { return Terminated() || !queue_.empty(); });
        if (Terminated()) return;
        message = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        ProcessItem(message);
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
      handled_.fetch_add(1);
    }
  }

  uint64_t GetHandledCount() const override { return handled_.load(); }

  void TerminatedSet() override {
    stopping_.store(true);
    std::lock_guard<std::mutex> g(lock_);
    wake_.notify_all();
  }

 private:
  void ProcessItem(const TPMMessage& message) {
    if (!http_) {
      TVqPushHttpOptions options;
      options.CAFile = account_->CAFile;
      options.Cancel = &stopping_;
      http_ = std::make_unique<TVqPushHttpClient>(std::move(options));
    }
    bool refreshed = false;
    int64_t retry_ms = kPushSendFirstRetryMs;
    for (int32_t attempt = 1;; ++attempt) {
      std::string token;
      // No token: dropped; the token manager logged why and when it asks again.
      if (!token_mgr_.GetToken(token)) return;
      TVqPushSendResult result;
      try {
        const TVqPushHttpResponse response = http_->Post(
            send_uri_, {"Content-Type: application/json", "Authorization: Bearer " + token}, message.JSONMessage);
        result = ClassifyPushSendAnswer(response.Status, response.Body);
        if (result.Outcome != TVqPushSendOutcome::Delivered) {
          DebugPrintFmt("[PM] Push service answered HTTP %ld %s for device %s", response.Status,
                        result.ErrorCode.c_str(), SecretPrefix(message.DeviceToken).c_str());
        }
      } catch (const std::exception& e) {
        DebugPrintFmt("[PM] Push message not delivered: %s", e.what());
        result.Outcome = TVqPushSendOutcome::Retry;
      }
      switch (result.Outcome) {
        case TVqPushSendOutcome::Delivered:
          return;
        case TVqPushSendOutcome::NotRegistered:
          Report(message.DeviceToken, mdeNotRegistered);
          return;
        case TVqPushSendOutcome::Unauthenticated:
          token_mgr_.Invalidate();
          if (refreshed) {
            Report(message.DeviceToken, mdeUnknow);
            return;
          }
          refreshed = true;
          continue;
        case TVqPushSendOutcome::Retry:
          if (attempt >= kPushSendAttempts) {
            Report(message.DeviceToken, mdeUnavailable);
            return;
          }
          if (!Pause(retry_ms)) return;
          retry_ms *= 2;
          continue;
        case TVqPushSendOutcome::Failed:
          Report(message.DeviceToken, mdeUnknow);
          return;
      }
    }
  }

  // Waits on the process clock; false when the thread is told to end meanwhile.
  bool Pause(int64_t ms) {
    std::unique_lock<std::mutex> lock(lock_);
    Clock().WaitFor(wake_, lock, static_cast<uint64_t>(ms), [this] { return Terminated(); });
    return !Terminated();
  }

  void Report(const std::string& device_token, TPMDeliverError error) {
    if (on_deliver_failed_) on_deliver_failed_(device_token, error);
  }

  const TVqPushServiceAccountPtr account_;
  const std::string send_uri_;
  std::atomic<bool> stopping_{false};  // a request under way is abandoned once set
  TPMServiceTokenMgr token_mgr_;  // this thread's only
  const TPMOnDeliverFailed on_deliver_failed_;
  std::unique_ptr<TVqPushHttpClient> http_;  // made on the thread at the first message
  std::mutex lock_;                          // the queue and the drop count
  std::condition_variable wake_;
  std::deque<TPMMessage> queue_;
  uint64_t dropped_ = 0;
  uint64_t last_drop_log_ = 0;
  std::atomic<uint64_t> handled_{0};
};

}  // namespace

TVqPushSendResult ClassifyPushSendAnswer(long http_status, const std::string& body) {
  TVqPushSendResult result;
  if (http_status >= 200 && http_status < 300) {
    result.Outcome = TVqPushSendOutcome::Delivered;
    return result;
  }
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object()) {
    auto error = doc.find("error");
    if (error != doc.end() && error->is_object()) {
      auto details = error->find("details");
      if (details != error->end() && details->is_array()) {
        for (const auto& detail : *details) {
          if (!detail.is_object()) continue;
          const std::string code = ReadString(detail, "errorCode");
          if (!code.empty()) {
            result.ErrorCode = code;
            break;
          }
        }
      }
      if (result.ErrorCode.empty()) result.ErrorCode = ReadString(*error, "status");
    }
  }
  // Only the code's own characters reach the log.
  if (result.ErrorCode.size() > 40 ||
      result.ErrorCode.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") != std::string::npos) {
    result.ErrorCode.clear();
  }
  const std::string& code = result.ErrorCode;
  if (code == "UNREGISTERED" || code == "INVALID_ARGUMENT") {
    result.Outcome = TVqPushSendOutcome::NotRegistered;
  } else if (http_status == 401 || code == "UNAUTHENTICATED") {
    result.Outcome = TVqPushSendOutcome::Unauthenticated;
  } else if (code == "UNAVAILABLE" || code == "INTERNAL" || (code.empty() && (http_status == 500 || http_status == 503))) {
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
  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  if (data) {
    nlohmann::ordered_json& fields = head["data"] = *data;
    if (!header_in_notification) {
      fields["title"] = title;
      fields["body"] = body;
    }
  }
  if (header_in_notification) {
    head["notification"]["title"] = title;
    head["notification"]["body"] = body;
  }
  // Only the token differs between the devices: the text around it is made once.
  std::string head_text = head.dump(-1, ' ', false, kReplace);
  head_text.pop_back();  // the closing brace; the token and the APNs block follow
  prefix_ = "{\"message\":" + head_text + (head.empty() ? "" : ",") + "\"token\":";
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

IVqPushMessageQueuePtr CreatePushSenderThread(TVqPushServiceAccountPtr account, TPMOnDeliverFailed on_deliver_failed) {
  if (!account) return nullptr;
  auto thread = std::make_shared<TPMSenderThread>(std::move(account), std::move(on_deliver_failed));
  thread->Start();
  return thread;
}

}  // namespace vq
