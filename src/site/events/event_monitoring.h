// The event monitoring engine: one live event stream per monitoring ID (a site ID) with at
// least one subscriber. "Event" packets of that stream become events handed to every
// subscriber of the ID on one reader thread; each subscriber is called on its own, so one
// that raises costs the others nothing. A lost stream is restarted 5 s later; failed starts
// back off 5 s five times, 60 s five times, then 600 s, on the process clock. A stream that
// never connected counts as a failed start, not as a loss. The engine's work runs on pool
// tasks; one the pool cannot start is tried again each second, its work kept queued.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/guid.h"
#include "site/events/event.h"
#include "site/stream/stream_reader.h"

namespace vq {

class IVqEventStream;
using IVqEventStreamPtr = std::shared_ptr<IVqEventStream>;
using TVqEventStreamReadEvent = std::function<void(const IVqEventStreamPtr& stream, const IVqEventPtr& event)>;

// One subscription.
class IVqEventStream {
 public:
  virtual ~IVqEventStream() = default;
  virtual TGUID GetEventMonitoringID() const = 0;
  // Calls the handler unless this very event was the last one passed on.
  virtual void DoRead(const IVqEventPtr& event) = 0;
};

class IVqEventMonitoring {
 public:
  virtual ~IVqEventMonitoring() = default;
  virtual IVqEventStreamPtr SubscribeEventStream(const TGUID& monitoring_id, TVqEventStreamReadEvent on_read) = 0;
  virtual void UnsubscribeEventStream(const IVqEventStreamPtr& stream) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};
using IVqEventMonitoringPtr = std::shared_ptr<IVqEventMonitoring>;

// What opens and closes one stream for one monitoring ID; made by the engine's subclass for
// every start, with a new stream ID.
class IEventMonitoringSession {
 public:
  virtual ~IEventMonitoringSession() = default;
  // Opens the stream (the reader connects in the background). Raises what failed.
  virtual void DoStart() = 0;
  // The stream is connected: ask the server to send on it. Raises what failed.
  virtual void DoStreamConnected() = 0;
  // Closes the stream; exceptions are the engine's to log.
  virtual void DoStop() = 0;
};
using IEventMonitoringSessionPtr = std::shared_ptr<IEventMonitoringSession>;

// The waits of the back-off after `attempts` failed starts since the last loss.
uint32_t EventMonitoringBackoffSeconds(int32_t attempts) noexcept;

class TVqEventMonitoring : public IVqEventMonitoring, public std::enable_shared_from_this<TVqEventMonitoring> {
 public:
  TVqEventMonitoring();
  ~TVqEventMonitoring() override;
  TVqEventMonitoring(const TVqEventMonitoring&) = delete;
  TVqEventMonitoring& operator=(const TVqEventMonitoring&) = delete;

  IVqEventStreamPtr SubscribeEventStream(const TGUID& monitoring_id, TVqEventStreamReadEvent on_read) override;
  void UnsubscribeEventStream(const IVqEventStreamPtr& stream) override;
  void Start() override;
  void Stop() override;

  // Entry points for the sessions' stream readers.
  void OnRead(const TVqStreamData& stream_data);
  void OnTCPConnect(const TGUID& stream_id);
  void OnTCPDisconnect(const TGUID& stream_id);

  // For tests: twice the reconnect passes done (one per tick with work), plus 1 while the
  // reconnect thread waits for its next tick.
  uint64_t GetReconnectPasses() const;

 protected:
  virtual IEventMonitoringSessionPtr CreateEventMonitoringSession(const TGUID& monitoring_id,
                                                                  const TGUID& stream_id) = 0;
  // Ends the threads; a subclass calls it first in its destructor so no session of it is
  // made or called afterwards.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq
