#include "comm/channel/tcp_channel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "comm/channel/channel_message.h"
#include "comm/channel/spare_datagram.h"
#include "comm/channel/pending_requests.h"
#include "comm/transport/linger_break.h"
#include "comm/transport/socket_errors.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/tick_count.h"
#include "data/messages/error_document.h"

namespace vq {

namespace {

// The waits of the process's threads for their channel answers. A quick link answers in a few
// tens of microseconds, about what a sleep and a wake-up cost on their own (more on a virtual
// machine, where the woken thread's CPU may have to be scheduled first), so a waiter spins while
// answers have lately come within the ceiling. The ceiling covers an answer that crosses one
// more hop than a direct link (a call through a gateway, 55-100 us): a lower one never learns
// such waits as short, so their callers always sleep. One spinner at a time: on a small machine
// more would take the CPU the link readers need to bring the answers.
constexpr std::chrono::microseconds kAnswerSpinCeiling{150};
TVqSpinGate answer_spin{kAnswerSpinCeiling, 1};

// How long a reader that found nothing to read waits on its thread for the link's next bytes
// before it parks. A park and the poller's hand-off back cost two more wake-ups than a reader
// that is still there: on loopback that made a call forwarded through the gateway take twice
// as long and twice the CPU. Answers to requests just sent, and the next call of a peer that
// calls in a loop, mostly come within this. A link whose lingers keep finding nothing (a video
// frame every 40 ms, keep-alives) stops lingering after kLingerMissesToStop of them in a row, so
// it no longer pays a timed wake-up a message, and lingers again once a park of it ended within
// twice the linger (its next message would have come within it).
constexpr std::chrono::microseconds kParkLingerUs{200};
// How long a reader held on its thread for a login waits for input before it asks again
// whether it may park.
constexpr std::chrono::microseconds kHeldLookUs{50000};
constexpr int kLingerMissesToStop = 2;
// A linger that other links' input ended says little of this link's pace, but one that keeps
// ending so learns nothing either: on a thread serving hundreds of video links another link's
// frame nearly always comes within the linger, and each such linger was a sleep and a wake-up
// a frame. After this many in a row the link parks at once, until a park of it ends within
// twice the linger again (a call link on a busy set, whose next request is that close).
constexpr int kLingerBreaksToStop = 4;

bool IsExpectedLinkEnd(const std::exception& e) {
  return dynamic_cast<const EVqCommunication*>(&e) != nullptr || IsSocketLibraryException(e);
}

uint32_t WaitTimeMs(int timeout_s) {
  if (timeout_s == -1) return kInfiniteTimeout;
  if (timeout_s == 0) return kDefaultRequestTimeoutMs;
  uint64_t ms = static_cast<uint64_t>(timeout_s < 0 ? 0 : timeout_s) * 1000u;
  return ms >= kInfiniteTimeout ? kInfiniteTimeout - 1 : static_cast<uint32_t>(ms);
}

// The bytes of one outgoing message, in a buffer the sending thread keeps: a link that sends a
// stream of small messages allocates none for their bytes. The buffer is taken for the send,
// so a message sent while another is still being written on the same thread (a completion
// run by a blocking write) gets one of its own. Buffers above kKeptBytes are let go. A
// document's large raw values are not copied into it: the write gathers them from the
// document, which the sender holds until the write is over. The lists of those values and of
// the write's pieces are kept with the buffer, so a phone's frame sent in parts allocates
// nothing either.
class TSendBuffer {
 public:
  static constexpr size_t kKeptBytes = 64 * 1024;
  TSendBuffer() : message_(std::move(Spare())) {}
  ~TSendBuffer() {
    TChannelMessageParts& spare = Spare();
    const size_t kept = message_.bytes.capacity();
    if (kept <= kKeptBytes && kept >= spare.bytes.capacity()) spare = std::move(message_);
  }
  TSendBuffer(const TSendBuffer&) = delete;
  TSendBuffer& operator=(const TSendBuffer&) = delete;

  void Write(IVqTCPConnection& connection, TChannelMessageType type, uint32_t id, const IVqData* document) {
    EncodeChannelMessage(type, id, document, message_);
    if (message_.left_out.empty()) {
      connection.WriteMessage(message_.bytes);
    } else {
      connection.WriteMessageParts(message_.Gather());
    }
  }
  TVqTryWrite TryWrite(IVqTCPConnection& connection, TChannelMessageType type, uint32_t id, const IVqData* document) {
    EncodeChannelMessage(type, id, document, message_);
    if (!message_.left_out.empty()) return connection.TryWriteMessageParts(message_.Gather());
    return connection.TryWriteMessage(message_.bytes.data(), static_cast<int>(message_.bytes.size()));
  }

 private:
  static TChannelMessageParts& Spare() {
    thread_local TChannelMessageParts spare;
    return spare;
  }
  TChannelMessageParts message_;
};

void WriteChannelMessage(IVqTCPConnection& connection, TChannelMessageType type, uint32_t id, const IVqData* document) {
  TSendBuffer buffer;
  buffer.Write(connection, type, id, document);
}

class TVqTCPServerChannel;

// Sends the answer of an incoming request (implemented by the channel).
class IVqTCPChannelRequestSendResponse {
 public:
  virtual ~IVqTCPChannelRequestSendResponse() = default;
  virtual void SendResponse(uint32_t id, const IVqDataPtr& response) = 0;
  virtual void SendError(uint32_t id, const std::exception& e) = 0;
};

class TVqTCPChannelRequest final : public IVqTCPChannelRequest {
 public:
  TVqTCPChannelRequest(IVqTCPChannelPtr channel, IVqTCPChannelRequestSendResponse* sender, uint32_t id,
                       std::string command, IVqDataPtr data)
      : channel_(std::move(channel)), sender_(sender), id_(id), command_(std::move(command)), data_(std::move(data)) {}

  ~TVqTCPChannelRequest() override {
    if (answered_.exchange(true)) return;
    // Released without an answer: the requester gets an error instead of waiting in vain.
    try {
      RaiseVqCommReturnWithoutAnswer(command_);
    } catch (const std::exception& e) {
      DebugPrintProcLnException(e);
      try {
        sender_->SendError(id_, e);
      } catch (const std::exception& send_error) {
        if (!IsExpectedLinkEnd(send_error)) DebugPrintProcException(send_error);
      }
    }
  }

  IVqTCPChannelPtr GetChannel() const override { return channel_; }
  const std::string& GetCommand() const override { return command_; }
  IVqDataPtr GetData() const override { return data_; }
  bool GetAnswered() const override { return answered_.load(); }
  void SendResponse(const IVqDataPtr& response) override {
    if (!answered_.exchange(true)) sender_->SendResponse(id_, response);
  }
  void SendError(const std::exception& e) override {
    if (!answered_.exchange(true)) sender_->SendError(id_, e);
  }

 private:
  IVqTCPChannelPtr channel_;  // keeps the sender alive
  IVqTCPChannelRequestSendResponse* sender_;
  uint32_t id_;
  std::string command_;
  IVqDataPtr data_;
  std::atomic<bool> answered_{false};
};

// Made once for a link and filled anew for each datagram, while no callback kept the last one:
// a video link takes a datagram a frame.
class TVqTCPChannelDatagram final : public IVqTCPChannelDatagram {
 public:
  void Fill(IVqTCPChannelPtr channel, std::string command, IVqDataPtr data, int32_t size) {
    channel_ = std::move(channel);
    command_ = std::move(command);
    data_ = std::move(data);
    size_ = size;
  }
  // Kept for the next datagram: holds neither the channel (whose member it is) nor the frame.
  void Clear() {
    channel_.reset();
    data_.reset();
  }
  IVqTCPChannelPtr GetChannel() const override { return channel_; }
  const std::string& GetCommand() const override { return command_; }
  IVqDataPtr GetData() const override { return data_; }
  int32_t GetMessageSize() const override { return size_; }

 private:
  IVqTCPChannelPtr channel_;
  std::string command_;
  IVqDataPtr data_;
  int32_t size_ = 0;
};

// The channel is its own reader's resume: a video link parks once a frame, and a park that
// built a closure took a heap block each time.
class TVqTCPServerChannel final : public IVqTCPServerChannel,
                                  public IVqTCPChannelRequestSendResponse,
                                  private IVqCommunicationThreadTaskResume,
                                  public std::enable_shared_from_this<TVqTCPServerChannel> {
 public:
  TVqTCPServerChannel(IVqTCPConnectionPtr connection, IVqCommunicationThreadTaskPtr reader_task,
                      IVqDataPoolFromPoolPtr pool_from_pool, const TVqDataLoadFromStreamPackedFilter& filter)
      : connection_(std::move(connection)), reader_task_(std::move(reader_task)), pool_from_pool_(std::move(pool_from_pool)) {
    if (pool_from_pool_) pool_ = pool_from_pool_->GetPool();
    datagram_filter_.push_back("?");
    datagram_filter_.insert(datagram_filter_.end(), filter.begin(), filter.end());
  }

  ~TVqTCPServerChannel() override {
    TakeCallbackForGood();
    try {
      connection_->Disconnect();
    } catch (...) {
    }
    requests_->Disconnect();
  }

  IVqTCPConnectionPtr GetConnection() const override { return connection_; }
  IVqDataPtr SendRequest(const std::string& command, const IVqDataPtr& data, int timeout_s) override;
  void SendRequestAsync(const std::string& command, const IVqDataPtr& data, int timeout_s,
                        TVqRequestCompletion done) override {
    SendTimedRequest(command, data, timeout_s, std::move(done), false);
  }
  void SendOccasionalRequestAsync(const std::string& command, const IVqDataPtr& data, int timeout_s,
                                  TVqRequestCompletion done) override {
    SendTimedRequest(command, data, timeout_s, std::move(done), true);
  }
  void SendDatagram(const std::string& command, const IVqDataPtr& data) override {
    IVqDataPtr doc = MakeCommandDocument(command, data);
    WriteChannelMessage(*connection_, TChannelMessageType::cmDatagram, 0, doc.get());
  }
  TVqTryWrite TrySendDatagram(const std::string& command, const IVqDataPtr& data) override {
    IVqDataPtr doc = MakeCommandDocument(command, data);
    TSendBuffer buffer;
    return buffer.TryWrite(*connection_, TChannelMessageType::cmDatagram, 0, doc.get());
  }
  void FinishWrite() override { connection_->FinishWrite(); }
  TVqTryWrite TryFinishWrite() override { return connection_->TryFinishWrite(); }
  // A link without room for a keep-alive already holds bytes that the system keeps offering
  // its peer, and its send stall limit ends the link when the peer never takes them: a noop
  // that waited for room would only hold its thread that long. One that went in part is
  // finished, since the peer expects the rest of a frame it has begun.
  void SendNoop() override {
    TSendBuffer buffer;
    if (buffer.TryWrite(*connection_, TChannelMessageType::cmNoop, 0, nullptr) == TVqTryWrite::kPartial) {
      connection_->FinishWrite();
    }
  }
  void Disconnect() override;
  bool ProcessMessages(const IVqTCPChannelCallbackPtr& callback,
                       const IVqTCPChannelConnectCallbackPtr& connect_callback) override;

  void SendResponse(uint32_t id, const IVqDataPtr& response) override {
    WriteChannelMessage(*connection_, TChannelMessageType::cmResponse, id, response.get());
  }
  void SendError(uint32_t id, const std::exception& e) override {
    IVqDataPtr doc = CreateErrorDocument(e);
    WriteChannelMessage(*connection_, TChannelMessageType::cmError, id, doc.get());
  }

 private:
  void WriteRequest(uint32_t id, const std::string& command, const IVqDataPtr& data);
  void SendTimedRequest(const std::string& command, const IVqDataPtr& data, int timeout_s, TVqRequestCompletion done,
                        bool occasional);
  void DoExecute(const IVqTCPChannelCallbackPtr& callback, uint32_t timeout_ms);
  // The loop of ProcessMessages, also what a parked reader resumes with (resumed).
  bool Serve(const IVqTCPChannelCallbackPtr& callback, bool resumed = false);
  // On the reader: nothing to read now and nothing in flight, so the task may let the link go.
  // just_resumed: the look of a stint the poller woke for input, which neither lingers nor
  // counts as a catch.
  bool LinkIdle(bool just_resumed);
  // On the reader, as it resumes from a park.
  void Resumed();
  // The parked reader's next stint, and its end when the poller stops with it parked.
  void Resume(const IVqCommunicationThreadTaskPtr& task) override;
  void Dropped() override { parked_callback_.reset(); }
  void HandleRequest(const IVqTCPChannelCallbackPtr& callback, const TChannelMessage& message);
  void HandleDatagram(const IVqTCPChannelCallbackPtr& callback, const TChannelMessage& message);
  IVqTCPChannelCallbackPtr GetCallback() {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    return callback_;
  }
  // The owner of a channel is usually its callback, so a callback kept after the link is
  // closed is a cycle that nothing breaks: a reader that starts only after Disconnect (a
  // session closed while its reader task waited for a worker) must not install it.
  bool InstallCallback(IVqTCPChannelCallbackPtr callback) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (disconnected_) return false;
    callback_ = std::move(callback);
    return true;
  }
  IVqTCPChannelCallbackPtr TakeCallbackForGood() {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    disconnected_ = true;
    return std::move(callback_);
  }

  IVqTCPConnectionPtr connection_;
  IVqCommunicationThreadTaskPtr reader_task_;
  // The reader's own (kParkLingerUs): lingers in a row that found nothing, and when it parked.
  int linger_misses_ = 0;
  int linger_breaks_ = 0;  // lingers in a row that other links' input ended
  bool LingersStopped() const {
    return linger_misses_ >= kLingerMissesToStop || linger_breaks_ >= kLingerBreaksToStop;
  }
  std::chrono::steady_clock::time_point parked_at_;
  // What the parked reader serves when it resumes: held while parked, as the loop's own.
  IVqTCPChannelCallbackPtr parked_callback_;
  IVqDataPoolFromPoolPtr pool_from_pool_;
  IVqDataPoolPtr pool_;
  TVqDataLoadFromStreamPackedFilter datagram_filter_;
  std::mutex callback_mutex_;
  IVqTCPChannelCallbackPtr callback_;
  bool disconnected_ = false;  // under callback_mutex_
  const std::shared_ptr<TRequests> requests_ = std::make_shared<TRequests>();
  TVqReceivedMessage received_;  // the message being read; its byte buffer is reused (reader thread)
  TVqSpareDatagram<TVqTCPChannelDatagram> spare_datagram_;  // the reader's
  int pump_depth_ = 0;   // requests waiting on the reader thread (reader thread only)
};

IVqDataPtr TVqTCPServerChannel::SendRequest(const std::string& command, const IVqDataPtr& data, int timeout_s) {
  const bool on_reader = reader_task_ && reader_task_->GetCurrentThreadIsTaskThread();
  if (on_reader && pump_depth_ >= kMaxRequestNesting) {
    // Each level serves the link inside the callback of the level below; a peer that answers
    // requests with requests must not be able to grow the reader's stack without end.
    throw EVqCommTCPChannelNestingTooDeep("Request nesting limit exceeds (" + std::to_string(kMaxRequestNesting) + ")");
  }
  auto request = std::make_shared<TRequestData>();
  const uint32_t id = requests_->AddRequest(request);
  WriteRequest(id, command, data);
  const uint32_t wait_ms = WaitTimeMs(timeout_s);
  IVqDataPtr response;
  if (on_reader) {
    // The reader would wait for itself: serve the link until the answer is here.
    TVqTimeout deadline;
    deadline.Init(static_cast<int32_t>(wait_ms));
    IVqTCPChannelCallbackPtr callback = GetCallback();
    ++pump_depth_;
    struct DepthGuard {
      int& depth;
      ~DepthGuard() { --depth; }
    } guard{pump_depth_};
    for (;;) {
      if (request->GetResponse(response, 0)) return response;
      uint32_t remaining = 0;
      if (!deadline.GetRemaining(remaining)) break;
      try {
        DoExecute(callback, remaining);
      } catch (const std::exception&) {
        // The link is gone and the channel disconnected: the request has its answer now.
        if (request->GetResponse(response, 0)) return response;
        throw;
      }
    }
  } else if (request->GetResponse(response, wait_ms, &answer_spin)) {
    return response;
  }
  // Timed out: forget the request, so its id and its slot are free again; a late answer
  // finds no request and is dropped.
  requests_->ExtractRequest(id);
  RaiseVqCommTimeout();
}

void TVqTCPServerChannel::WriteRequest(uint32_t id, const std::string& command, const IVqDataPtr& data) {
  try {
    IVqDataPtr doc = MakeCommandDocument(command, data);
    WriteChannelMessage(*connection_, TChannelMessageType::cmRequest, id, doc.get());
  } catch (const std::exception& e) {
    if (!IsExpectedLinkEnd(e)) DebugPrintProcException(e);
    // Not in the list any more: a disconnect got there first and has given the request its
    // error; raising as well would answer it twice.
    if (requests_->ExtractRequest(id)) throw;
  }
}

void TVqTCPServerChannel::SendTimedRequest(const std::string& command, const IVqDataPtr& data, int timeout_s,
                                           TVqRequestCompletion done, bool occasional) {
  auto request = std::make_shared<TRequestData>(std::move(done));
  const uint32_t wait_ms = WaitTimeMs(timeout_s);
  request->deadline_ms = wait_ms == kInfiniteTimeout ? UINT64_MAX : Clock().TickMs() + wait_ms;
  request->occasional = occasional;
  const uint32_t id = requests_->AddTimedRequest(request);
  WriteRequest(id, command, data);
}

void TVqTCPServerChannel::Disconnect() {
  try {
    connection_->Disconnect();
  } catch (const std::exception& e) {
    if (!IsExpectedLinkEnd(e)) DebugPrintProcException(e);
  }
  requests_->Disconnect();
  IVqTCPChannelCallbackPtr callback = TakeCallbackForGood();
  if (callback) {
    try {
      callback->OnDisconnect(shared_from_this());
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

void TVqTCPServerChannel::DoExecute(const IVqTCPChannelCallbackPtr& callback, uint32_t timeout_ms) {
  try {
    received_.bytes.clear();
    if (!connection_->ReadReceivedMessage(received_, timeout_ms, false)) return;
    TChannelMessage message;
    // A nested read (a request from inside a callback) reuses received_.
    TBytes payload;
    payload.swap(received_.bytes);
    const IVqMemPtr large = std::move(received_.mem);
    if (large) {
      // Read straight into its own buffer: a video frame in it stays where the socket put it.
      if (!DecodeChannelMessage(large, pool_, datagram_filter_, message)) return;
    } else if (!DecodeChannelMessage(payload.data(), payload.size(), pool_, datagram_filter_, message)) {
      return;
    }
    switch (message.type) {
      case TChannelMessageType::cmRequest:
        HandleRequest(callback, message);
        break;
      case TChannelMessageType::cmResponse:
      case TChannelMessageType::cmError:
        if (TRequestDataPtr request = requests_->ExtractRequest(message.id)) {
          request->SetResponse(message.type == TChannelMessageType::cmResponse, message.document);
        }
        break;
      case TChannelMessageType::cmDatagram:
        HandleDatagram(callback, message);
        break;
      default:
        break;
    }
    // The buffer goes back for the next message: the frame layer reads into it, so a link
    // that keeps moving large messages does not allocate one per message.
    if (payload.capacity() > received_.bytes.capacity()) {
      payload.clear();
      received_.bytes.swap(payload);
    }
  } catch (const std::exception& e) {
    if (!IsExpectedLinkEnd(e)) DebugPrintProcLnException(e);
    Disconnect();
    throw;
  }
}

void TVqTCPServerChannel::HandleRequest(const IVqTCPChannelCallbackPtr& callback, const TChannelMessage& message) {
  std::string command;
  IVqDataPtr data;
  ReadRequestItems(*message.document, command, data);
  auto request =
      std::make_shared<TVqTCPChannelRequest>(shared_from_this(), this, message.id, std::move(command), std::move(data));
  if (!callback) return;  // released unanswered: answered with an error
  auto fail = [&](const std::exception& e) {
    const std::string& name = request->GetCommand();
    if (dynamic_cast<const EVqCommunication*>(&e) == nullptr) {
      DebugPrintException("Error in TVqTCPChannel.DoExecute.OnRequest(" + name + "): ", e);
    }
    if (request.use_count() == 1) {
      try {
        request->SendError(e);
      } catch (const std::exception& send_error) {
        if (!IsExpectedLinkEnd(send_error)) {
          DebugPrintException("TVqTCPChannel.DoExecute.OnRequest(" + name + "): Cannot send error: ", send_error);
        }
      }
    }
  };
  try {
    callback->OnRequest(request);
  } catch (const std::exception& e) {
    fail(e);
  } catch (...) {
    fail(Exception("Unknown exception"));
  }
}

void TVqTCPServerChannel::HandleDatagram(const IVqTCPChannelCallbackPtr& callback, const TChannelMessage& message) {
  std::string command;
  IVqDataPtr data;
  switch (ReadDatagramItems(*message.document, command, data)) {
    case TDatagramShape::dsOk:
      break;
    case TDatagramShape::dsSwapped:
      DebugPrintFmt("ERROR: Bad structure detected in OnDatagram [%s]",
                    connection_->GetSocket()->GetPeerAddress().ToString().c_str());
      break;
    case TDatagramShape::dsUnknown:
      DebugPrintFmt("ERROR: Unknown structure detected in OnDatagram [%s]",
                    connection_->GetSocket()->GetPeerAddress().ToString().c_str());
      return;
  }
  if (command.empty() || !callback) return;
  std::shared_ptr<TVqTCPChannelDatagram> datagram = spare_datagram_.Take();
  datagram->Fill(shared_from_this(), command, std::move(data), static_cast<int32_t>(message.message_size));
  try {
    callback->OnDatagram(datagram);
  } catch (const std::exception& e) {
    DebugPrintException("Error in TVqTCPChannel.DoExecute.OnDatagram(" + command + "): ", e);
  } catch (...) {
  }
  spare_datagram_.GiveBack(std::move(datagram));
}

bool TVqTCPServerChannel::ProcessMessages(const IVqTCPChannelCallbackPtr& callback,
                                          const IVqTCPChannelConnectCallbackPtr& connect_callback) {
  std::shared_ptr<TVqTCPServerChannel> self = shared_from_this();
  if (!InstallCallback(callback)) return true;
  if (connect_callback) {
    try {
      connect_callback->OnConnect(self);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  return Serve(callback);
}

bool TVqTCPServerChannel::LinkIdle(bool just_resumed) {
  // A resumed stint finds the message it was woken for: counting that as a catch kept a link
  // that gets one message at a time lingering after every one of them.
  const bool linger = !just_resumed && !LingersStopped();
  bool idle = false;
  try {
    idle = !connection_->HasInput(linger ? static_cast<uint32_t>(kParkLingerUs.count()) : 0);
    const bool broke = std::exchange(CurrentLingerBreak().broke, false);
    if (linger) {
      if (broke) {
        ++linger_breaks_;
      } else if (idle) {
        ++linger_misses_;
      } else {
        linger_misses_ = linger_breaks_ = 0;
      }
    }
  } catch (const std::exception&) {
    return false;  // the read that follows meets the failure and ends the link
  }
  // Only a heuristic of cost: the process clock, which tests move by hand, has no say in it.
  if (idle) parked_at_ = std::chrono::steady_clock::now();
  return idle;
}

void TVqTCPServerChannel::Resumed() {
  if (LingersStopped() && std::chrono::steady_clock::now() - parked_at_ < 2 * kParkLingerUs) {
    linger_misses_ = linger_breaks_ = 0;
  }
}

void TVqTCPServerChannel::Resume(const IVqCommunicationThreadTaskPtr& /*task*/) {
  // The task holds this channel for the stint; the loop holds the callback, as before the park.
  const IVqTCPChannelCallbackPtr callback = std::move(parked_callback_);
  parked_callback_.reset();
  Resumed();
  Serve(callback, true);
}

bool TVqTCPServerChannel::Serve(const IVqTCPChannelCallbackPtr& callback, bool resumed) {
  try {
    const bool parkable = reader_task_ && reader_task_->GetCurrentThreadIsTaskThread();
    for (;; resumed = false) {
      if (parkable && LinkIdle(resumed)) {
        // The task holds this channel while parked, and the channel the loop's callback: a link
        // that nobody closes stays served, as a thread blocked in its read kept it before.
        parked_callback_ = callback;
        if (reader_task_->Park(connection_->GetSocket(),
                               IVqCommunicationThreadTaskResumePtr(shared_from_this(),
                                                                   static_cast<IVqCommunicationThreadTaskResume*>(this)))) {
          return false;
        }
        parked_callback_.reset();
        if (reader_task_->HoldsThread()) {
          // Held for a login: waits for input on this thread, and with none within kHeldLookUs
          // asks again, so it parks soon after the hold ends. Input goes straight to the read:
          // a look without a wait may not ask the system again (see LinkIdle).
          bool input = true;
          try {
            input = connection_->HasInput(static_cast<uint32_t>(kHeldLookUs.count()));
          } catch (const std::exception&) {
            // The read meets the failure and ends the link.
          }
          if (!input) continue;
        }
      }
      DoExecute(callback, kInfiniteTimeout);
    }
  } catch (const std::exception& e) {
    if (!IsExpectedLinkEnd(e)) DebugPrintProcException(e);
  } catch (...) {
  }
  return true;
}

}  // namespace

IVqTCPServerChannelPtr CreateTCPServerChannel(IVqTCPConnectionPtr connection, IVqCommunicationThreadTaskPtr reader_task,
                                              IVqDataPoolFromPoolPtr pool_from_pool,
                                              const TVqDataLoadFromStreamPackedFilter& filter) {
  return std::make_shared<TVqTCPServerChannel>(std::move(connection), std::move(reader_task), std::move(pool_from_pool),
                                               filter);
}

IVqTCPServerChannelPtr StartTCPServerChannelTask(const IVqCommunicationThreadTaskManagerPtr& tasks,
                                                 IVqTCPConnectionPtr connection,
                                                 const IVqTCPChannelCallbackPtr& callback, const std::string& name) {
  auto holder = std::make_shared<IVqTCPServerChannelPtr>();
  auto task = tasks->CreateTask(
      [holder, callback](const IVqCommunicationThreadTaskPtr&) {
        IVqTCPServerChannelPtr channel = std::move(*holder);
        holder->reset();
        channel->ProcessMessages(callback, nullptr);
      },
      name);
  auto channel = CreateTCPServerChannel(std::move(connection), task);
  *holder = channel;
  task->Start();
  return channel;
}

}  // namespace vq
