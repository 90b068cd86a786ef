// The request, response and datagram channel of one framed link.
//
// Any thread may send; the reader loop (ProcessMessages) runs on the link's reader task and
// hands incoming requests and datagrams to the owner's callback on that thread. When no whole
// message is there to read and nothing is in flight, the loop parks the task instead of waiting
// (comm_thread_task.h): the link then holds no thread, and the loop goes on in the task's next
// stint, on whichever pool worker serves it, once input comes. "The reader thread" below is the
// thread of the stint that runs: messages still come one at a time, in order. A request sent
// from the reader thread itself serves the link while it waits (so it can get its answer),
// which may re-enter the callback; that nesting is bounded (kMaxRequestNesting).
//
// A request may also be sent asynchronously: the sender goes on at once and a completion gets
// the answer on the reader thread, so a relay can pass an answer on without a thread that
// waits for it.
//
// Bounds: at most kMaxPendingRequests requests wait at once per channel (both kinds together);
// a request that times out leaves the pending list at once (a late answer is dropped by its id).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "comm/channel/channel_errors.h"
#include "comm/channel/request_completion.h"
#include "comm/tasks/comm_thread_task.h"
#include "comm/transport/tcp_connection.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "data/vq_data_pool.h"

namespace vq {

class IVqTCPChannel;
class IVqTCPChannelRequest;
class IVqTCPChannelDatagram;
using IVqTCPChannelPtr = std::shared_ptr<IVqTCPChannel>;
using IVqTCPChannelRequestPtr = std::shared_ptr<IVqTCPChannelRequest>;
using IVqTCPChannelDatagramPtr = std::shared_ptr<IVqTCPChannelDatagram>;

class IVqTCPChannel {
 public:
  virtual ~IVqTCPChannel() = default;
  virtual IVqTCPConnectionPtr GetConnection() const = 0;
  // Sends a request and returns the answer. timeout_s: -1 no limit, 0 = 300 s. Raises the
  // peer's error as EVqRemoteException / EVqRemoteVqException, EVqCommTimeout when no answer
  // came in time, EVqCommNotConnected when the channel is (or gets) disconnected,
  // EVqCommTCPChannelTooManyRequests at the pending limit. Any thread.
  virtual IVqDataPtr SendRequest(const std::string& command, const IVqDataPtr& data, int timeout_s) = 0;
  // Sends a request and returns at once. `done` is called exactly once with the answer (error
  // null) or with what SendRequest would raise (response null): on the reader thread with the
  // peer's answer, on a pool thread at the time-out (timeout_s as SendRequest; timed by the
  // process clock), on the disconnecting thread when the link goes (EVqCommNotConnected; also
  // when the channel is released with the request pending). When the request cannot go out
  // (not connected, the pending limit, a failed write) this raises and `done` is never called.
  // `done` must not block: it holds up the link's reader. Any thread.
  virtual void SendRequestAsync(const std::string& command, const IVqDataPtr& data, int timeout_s,
                                TVqRequestCompletion done) = 0;
  // As SendRequestAsync, for a request sent now and then on an otherwise quiet link (a
  // keep-alive): an answer that leaves no other timed request waiting also takes back the
  // channel's time-out call, so nothing fires for the request later. A stream of requests (a
  // relay) uses SendRequestAsync, whose call stays armed for the next one instead, as re-arming
  // it per request could wake the delayed-procedure thread each time.
  virtual void SendOccasionalRequestAsync(const std::string& command, const IVqDataPtr& data, int timeout_s,
                                          TVqRequestCompletion done) = 0;
  // One-way message (data nullptr: an empty document). Any thread.
  virtual void SendDatagram(const std::string& command, const IVqDataPtr& data) = 0;
  // SendDatagram without waiting (IVqTCPConnection::TryWriteMessage), on plain and TLS links:
  // kNotSent leaves nothing on the link; after kPartial, FinishWrite (waiting), TryFinishWrite
  // (as far as the link takes it now) or any later send completes the message.
  virtual TVqTryWrite TrySendDatagram(const std::string& command, const IVqDataPtr& data) = 0;
  virtual void FinishWrite() = 0;
  virtual TVqTryWrite TryFinishWrite() = 0;
  // A keep-alive message; not sent when the link has no room for it (its stall limit then
  // stands for it). Any thread.
  virtual void SendNoop() = 0;
  // Closes the link, fails every waiting request with EVqCommNotConnected and delivers
  // OnDisconnect once. Any thread, any number of times.
  virtual void Disconnect() = 0;
};

class IVqTCPChannelCallback {
 public:
  virtual ~IVqTCPChannelCallback() = default;
  // On the reader thread. The request may be kept and answered later from any thread; one not
  // answered is answered with EVqCommReturnWithoutAnswer when released. An exception raised
  // here is sent back as the request's error.
  virtual void OnRequest(const IVqTCPChannelRequestPtr& request) = 0;
  // On the reader thread; exceptions are logged and go no further.
  virtual void OnDatagram(const IVqTCPChannelDatagramPtr& datagram) = 0;
  // Once, when the channel disconnects (on the thread that disconnects it).
  virtual void OnDisconnect(const IVqTCPChannelPtr& channel) = 0;
};
using IVqTCPChannelCallbackPtr = std::shared_ptr<IVqTCPChannelCallback>;

class IVqTCPChannelConnectCallback {
 public:
  virtual ~IVqTCPChannelConnectCallback() = default;
  // Once, when ProcessMessages starts (reader thread); exceptions are logged.
  virtual void OnConnect(const IVqTCPChannelPtr& channel) = 0;
};
using IVqTCPChannelConnectCallbackPtr = std::shared_ptr<IVqTCPChannelConnectCallback>;

class IVqTCPServerChannel : public IVqTCPChannel {
 public:
  // The reader loop. True when it returns because the link ended (the channel is then
  // disconnected). False when it parked the reader task (only on the task's own thread): the
  // loop goes on in the task's later stints until the link ends, so the caller leaves its end
  // of the link to IVqCommunicationThreadTask::AtEnd. Never raises.
  virtual bool ProcessMessages(const IVqTCPChannelCallbackPtr& callback,
                               const IVqTCPChannelConnectCallbackPtr& connect_callback) = 0;
};
using IVqTCPServerChannelPtr = std::shared_ptr<IVqTCPServerChannel>;

class IVqTCPChannelRequest {
 public:
  virtual ~IVqTCPChannelRequest() = default;
  virtual IVqTCPChannelPtr GetChannel() const = 0;
  virtual const std::string& GetCommand() const = 0;
  virtual IVqDataPtr GetData() const = 0;
  virtual bool GetAnswered() const = 0;
  // Only the first answer goes out; later ones are ignored. Any thread.
  virtual void SendResponse(const IVqDataPtr& response) = 0;
  virtual void SendError(const std::exception& e) = 0;
};

class IVqTCPChannelDatagram {
 public:
  virtual ~IVqTCPChannelDatagram() = default;
  virtual IVqTCPChannelPtr GetChannel() const = 0;
  virtual const std::string& GetCommand() const = 0;
  virtual IVqDataPtr GetData() const = 0;
  // Payload bytes after the type byte.
  virtual int32_t GetMessageSize() const = 0;
};

// The channel of a link whose handshake is done. reader_task (may be null) tells whether a
// sender runs on the reader thread; pool_from_pool (may be null: the default pool) supplies the
// documents; filter continues the packed path below datagram data documents.
IVqTCPServerChannelPtr CreateTCPServerChannel(IVqTCPConnectionPtr connection,
                                              IVqCommunicationThreadTaskPtr reader_task = nullptr,
                                              IVqDataPoolFromPoolPtr pool_from_pool = nullptr,
                                              const TVqDataLoadFromStreamPackedFilter& filter = {});

// A channel whose reader loop runs on a new task of `tasks` (started), serving `callback` until
// the link ends. The task lets go of the channel once its loop runs, so the two do not keep each
// other alive after the link ends; the caller holds the channel and disconnects it.
IVqTCPServerChannelPtr StartTCPServerChannelTask(const IVqCommunicationThreadTaskManagerPtr& tasks,
                                                 IVqTCPConnectionPtr connection,
                                                 const IVqTCPChannelCallbackPtr& callback, const std::string& name);

}  // namespace vq
