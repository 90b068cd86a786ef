// The writing side of the "Stream" protocol: the session manager for the key "Stream" of one
// communication manager (each gateway service, each simulated server makes its own). A reader opens a session, binds it to a stream ID with "CreateTCPStream", and from
// then on receives that stream's packets as "Stream" datagrams {StreamClass, Data}.
//
// Each bound session has its own bounded queue; a small pool of senders serves them all with
// writes that never wait, and a link without room waits for it on the writer's room poller, so
// a peer with a closed TCP window holds no thread and holds up nobody but itself (its frames
// are dropped by the queue's rules, and one line says it stopped reading), and a watching
// phone costs no thread of its own. A stream ID belongs to the login that bound it first until
// its last binding ends: another login's "CreateTCPStream" or "CloseTCPStream" for it is
// refused and logged.
//
// Whoever writes for a login (a gateway relay writing a phone's stream) writes through a frame
// sink opened for that login: the writer checks on every write that the stream is still bound
// by it, so a stream of another login can never be fed by mistake or by a guessed ID.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "comm/manager/communication.h"
#include "comm/session/connection_intf.h"
#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "site/stream/stream_writer_options.h"

namespace vq {

inline constexpr char kStreamSessionKey[] = "Stream";
inline constexpr char kStreamClassVideo[] = "Video";
inline constexpr char kStreamClassEvent[] = "Event";
// A non-frame packet (an event, a stop notice) is dropped when this many non-frame packets are
// already queued for its stream: room for a burst of alarms while the phone's link catches up.
inline constexpr size_t kStreamDataQueueLimit = 64;

// The limit in force for a configured value: 0 or less means the default (30).
int32_t EffectiveFrameBufferSize(int32_t configured) noexcept;

// One stream's way in for what its consumer is sent, opened for one login: a phone's "Stream"
// session, through the writer (live video, recorded video, events). Any thread.
class IVqFrameSink {
 public:
  virtual ~IVqFrameSink() = default;
  virtual TGUID GetStreamID() const = 0;
  // Queues a frame under the writer's frame rules; false when nothing was queued (the stream
  // ended, or it is no longer the sink's own: refused). The queued packet holds `data` itself,
  // not a copy, until it is sent: the caller must not change the document after the call.
  virtual bool WriteFrame(const std::string& stream_class, const IVqDataPtr& data, bool key_frame) = 0;
  // Queues a packet that is not a frame (an event, a stop notice); false as above, or dropped.
  virtual bool WriteData(const std::string& stream_class, const IVqDataPtr& data) = 0;
  // Whether the stream is bound to the sink's own consumer now: false once its session has
  // closed or another login has bound the ID. A write that failed while this holds was dropped
  // by the queue's rules.
  virtual bool IsBound() = 0;
};
using IVqFrameSinkPtr = std::shared_ptr<IVqFrameSink>;

class IVqStreamWriter {
 public:
  virtual ~IVqStreamWriter() = default;
  // The writes below name the stream alone and are not checked against a login: the site's
  // own streams. A writer for a login writes through OpenFrameSink.
  //
  // Queues a packet that is not a frame: dropped with kStreamDataQueueLimit non-frame packets
  // queued ("Drop stream data: <stream> (<n> dropped on this stream)").
  virtual void WriteTCPStream(const TGUID& stream_id, const std::string& stream_class, const IVqDataPtr& data) = 0;
  // Queues a frame: after an overflow every frame is dropped until a key frame finds room.
  virtual void WriteTCPFrame(const TGUID& stream_id, const std::string& stream_class, const IVqDataPtr& data,
                             bool key_frame) = 0;
  // Sends at once on the caller's thread; false when unbound or the send failed (the binding
  // then ends).
  virtual bool WriteTCPStreamSync(const TGUID& stream_id, const std::string& stream_class, const IVqDataPtr& data) = 0;
  // A sink writing stream_id for `login`; null (counted as refused, logged) when no session of
  // that login has bound the stream ID. Every write through the sink checks the binding again:
  // once the login's bindings end, another login may bind the ID, and the sink's writes are
  // then refused. The sink does not keep the writer alive.
  virtual IVqFrameSinkPtr OpenFrameSink(const TGUID& stream_id, const IVqLoginPtr& login) = 0;
  // Registers / unregisters the writer for "Stream" with its communication manager; Stop
  // drops every binding.
  virtual void Start() = 0;
  virtual void Stop() = 0;
};
using IVqStreamWriterPtr = std::shared_ptr<IVqStreamWriter>;

class IVqStreamWriterControl : public IVqStreamWriter {
 public:
  virtual TVqStreamWriterStats GetStats() const = 0;
  // Number of bindings (sessions bound to a stream ID).
  virtual size_t GetBindingCount() const = 0;
};
using IVqStreamWriterControlPtr = std::shared_ptr<IVqStreamWriterControl>;

IVqStreamWriterControlPtr CreateStreamWriter(const IVqCommunicationPtr& communication,
                                             const TVqStreamWriterOptions& options = {});

// The "Stream" datagram's document {StreamClass, Data}; Data held by reference, absent when none.
IVqDataPtr BuildStreamPacket(const std::string& stream_class, const IVqDataPtr& data);

}  // namespace vq
