// The push messages of one account on their way to the push service: the communicator builds
// one message per device token (push service HTTP v1 form) and queues it on the account's
// sender thread, which posts it with the service account's access token (one token shared by
// every account's sender) and reads the v1 answer.
//
// What an answer does: "UNREGISTERED", or "INVALID_ARGUMENT" that names the device token,
// removes that device; any other "INVALID_ARGUMENT" (a fault of the message itself) is logged
// and the device kept. A passing trouble of the service (5xx, "UNAVAILABLE", "INTERNAL", 429 or
// "QUOTA_EXCEEDED", and an answer that never came) is tried again after a pause that starts at
// 1 s and doubles up to 60 s, or, when the answer has a "Retry-After", after exactly that (the
// back-off does not grow on such an answer), for as long as the message is younger than 10
// minutes (counted from its queueing): an alarm older
// than that is no longer worth a phone's attention, and is given up and reported (untried, when
// it reaches its turn that old). 401 drops the access token and tries once more with a new one.
//
// Messages wait per device: the later messages of a device wait behind its message that waits
// out a pause, so each device gets its messages in their order, while the account's other
// devices are served meanwhile (a 429 is the service's rate for one device). Of the devices
// that may be served, the one whose next message was queued first goes first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/threads/thread.h"
#include "push/push_service_account.h"
#include "push/push_token.h"

namespace vq {

// Messages waiting per device at most (the one being sent or waiting out a pause included),
// and per account over all its devices; more are dropped (and counted in the log).
inline constexpr int32_t kPushSenderQueueLimit = 100;
inline constexpr int32_t kPushSenderAccountQueueLimit = 1000;
// The pause before the second try of a message; it doubles up to the longest.
inline constexpr int64_t kPushSendFirstRetryMs = 1000;
inline constexpr int64_t kPushSendMaxRetryMs = 60 * 1000;
// A message not delivered within this time of its queueing is given up.
inline constexpr int64_t kPushMessageMaxAgeMs = 10 * 60 * 1000;
// The push service refuses messages whose notification and data exceed 4096 bytes; title and
// body are cut so that the message's "data" and "notification" stay within this.
inline constexpr size_t kPushPayloadMaxBytes = 4000;

enum TPMDeliverError : uint8_t { mdeUnknow, mdeNotRegistered, mdeUnavailable };
using TPMOnDeliverFailed = std::function<void(const std::string& device_token, TPMDeliverError error)>;

struct TPMMessage {
  std::string DeviceToken;  // the one device the message is addressed to
  std::string JSONMessage;  // the whole request body
  int64_t QueuedTickMs = 0;  // set by the queue: the message's age counts from here
};

// Where the communicator queues its messages: the sender thread, or a test's recorder.
class IVqPushMessageQueue {
 public:
  virtual ~IVqPushMessageQueue() = default;
  // Never blocks; a full queue (the device's or the account's) drops the message.
  virtual void AddMessage(TPMMessage message) = 0;
  // Messages done with so far: delivered, reported, or dropped for want of a token.
  virtual uint64_t GetHandledCount() const { return 0; }
};
using IVqPushMessageQueuePtr = std::shared_ptr<IVqPushMessageQueue>;

// How the sender treats one answer of the send endpoint.
enum class TVqPushSendOutcome : uint8_t { Delivered, NotRegistered, Retry, Unauthenticated, Failed };
struct TVqPushSendResult {
  TVqPushSendOutcome Outcome = TVqPushSendOutcome::Failed;
  std::string ErrorCode;  // the v1 error code ("UNREGISTERED", "UNAVAILABLE", ...), if any
};
// Reads the v1 answer: the FCM error code of "error"."details" when there is one, else
// "error"."status", else the HTTP status alone. "INVALID_ARGUMENT" is NotRegistered only when
// the answer names the token (a field violation of "message.token", or a message about the
// registration token). Any bytes are safe.
TVqPushSendResult ClassifyPushSendAnswer(long http_status, const std::string& body);

// The message bodies of one notification, {"message":{["data"],["notification"],"token","apns"}}:
// title and body go to "notification" when `header_in_notification` (iOS), otherwise after the
// members of "data" (when there is a data object). Made once, then one text per device token.
// Body, then title, are cut at a UTF-8 character boundary when "data" and "notification"
// together would exceed kPushPayloadMaxBytes.
class TVqPushMessageText {
 public:
  TVqPushMessageText(const std::string& title, const std::string& body, const nlohmann::ordered_json* data,
                     bool header_in_notification);
  std::string For(const std::string& token) const;

 private:
  std::string prefix_, suffix_;
};

// One message body (TVqPushMessageText for a single token).
std::string CreatePushJSONMessage(const std::string& token, const std::string& title, const std::string& body,
                                  const nlohmann::ordered_json* data, bool header_in_notification);

// TVqFireBaseCommunicator: one account's way to the push service.
class TVqFireBaseCommunicator {
 public:
  // A null queue sends nothing (the gateway has no push service account).
  explicit TVqFireBaseCommunicator(IVqPushMessageQueuePtr queue);
  // Ends the sender thread (its current message finishes; queued ones are dropped).
  ~TVqFireBaseCommunicator();
  TVqFireBaseCommunicator(const TVqFireBaseCommunicator&) = delete;
  TVqFireBaseCommunicator& operator=(const TVqFireBaseCommunicator&) = delete;

  // Queues one message per token; builds text only, never waits for the network.
  void Send(const std::string& title, const std::string& body, const std::vector<std::string>& device_tokens,
            const nlohmann::ordered_json* data, bool header_in_notification);

 private:
  IVqPushMessageQueuePtr queue_;
};

// The account's sender thread "FireBase Sender Thread", started, taking its access tokens from
// `tokens` (shared by the accounts of one service account); null without a valid manager.
// The callback runs on that thread.
IVqPushMessageQueuePtr CreatePushSenderThread(TPMServiceTokenMgrPtr tokens, TPMOnDeliverFailed on_deliver_failed);

}  // namespace vq
