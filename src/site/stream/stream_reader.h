// The reading side of the "Stream" protocol: a reader session opens a "Stream" session to one
// server of a site through a connection manager, binds it with "CreateTCPStream", and hands
// every "Stream" datagram to its receiver as a TVqStreamData. Readers never connect on the
// caller's thread: Start queues them to the process's connect workers, at most 32 connects
// at a time. A reader connects once; its owner makes a new one to try again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "site/connection_manager.h"

namespace vq {

inline constexpr int kStreamReaderMaxConnects = 32;

// One received packet; valid for the OnRead call (keep Data by taking a reference).
struct TVqStreamData {
  TGUID StreamID;            // the reader's own stream ID
  std::string StreamClass;   // empty when the packet has none
  IVqDataPtr Data;           // an empty document when the packet has none
  int32_t MessageSize = 0;
  uint32_t Tick = 0;
  TUTCTime FrameTime = 0;
};

class IVqStreamReaderEvents {
 public:
  virtual ~IVqStreamReaderEvents() = default;
  virtual void OnRead(const TVqStreamData& stream_data) = 0;
  virtual void OnTCPConnect(const TGUID& stream_id) = 0;
  // At most once per reader; nothing follows it.
  virtual void OnTCPDisconnect(const TGUID& stream_id) = 0;
};
using IVqStreamReaderEventsPtr = std::shared_ptr<IVqStreamReaderEvents>;

class IVqStreamReaderSession {
 public:
  virtual ~IVqStreamReaderSession() = default;
  // Synchronous; only the connect workers call it. Raises what failed.
  virtual void Connect() = 0;
  // Any thread, any number of times.
  virtual void Disconnect() = 0;
};
using IVqStreamReaderSessionPtr = std::shared_ptr<IVqStreamReaderSession>;

class IVqStreamReaderTCPSession : public IVqStreamReaderSession {
 public:
  virtual TGUID GetStreamID() const = 0;
  // Keeps the receiver and queues the connect; returns at once. InitStreamReader first.
  virtual void Start(const IVqStreamReaderEventsPtr& events) = 0;
};
using IVqStreamReaderTCPSessionPtr = std::shared_ptr<IVqStreamReaderTCPSession>;

using TVqStreamReaderServerTCPSessionConnectFailed =
    std::function<void(const TGUID& stream_id, const TGUID& site_id, const TGUID& server_id)>;

IVqStreamReaderTCPSessionPtr CreateStreamReaderServerTCPSession(
    const TGUID& stream_id, const IVqConnectionManagerPtr& connection_manager, const TGUID& site_id,
    const TGUID& server_id, TVqStreamReaderServerTCPSessionConnectFailed on_connect_failed,
    const std::string& session_thread_name);

// One owner's use of the process's connect workers: the first use starts them, and they stop
// (as DoneStreamReader) when the last use is let go. Several gateways in one process share them.
class TVqStreamReaderUse;
using TVqStreamReaderUsePtr = std::shared_ptr<TVqStreamReaderUse>;
TVqStreamReaderUsePtr UseStreamReader();

// Starts the process's connect workers.
void InitStreamReader();
// Lets the connects in progress finish and ends the workers; sessions still queued are
// disconnected (their receivers get OnTCPDisconnect).
void StopStreamReader();
void DoneStreamReader();
// Queues a session for connecting (what Start uses); raises when InitStreamReader has not run.
void StreamReaderAddConnect(const IVqStreamReaderSessionPtr& session);

}  // namespace vq
