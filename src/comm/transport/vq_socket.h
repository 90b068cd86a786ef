// IVqSocket: one connected byte stream of a link, plain TCP or TLS. The frame layer reads and
// writes through it and never learns which kind it holds, so a link can switch to TLS in place.
//
// Threading contract (every implementation keeps it):
// - At most one read and one write are in flight at a time; a second raises EVqTCPSocket.
// - A read belongs to the thread that started it: it makes progress, and can only be waited
//   for, on that thread (inside WaitForRead or another wait of that thread's IoReactor). A read
//   that timed out stays in flight and a later WaitForRead on the same thread finishes it.
// - A blocking write runs entirely on the calling thread; any thread may write.
// - Disconnect may be called from any thread, any number of times; when it returns no I/O of
//   the socket is in flight any more.
// Errors are the socket library's exceptions (comm/transport/socket_errors.h).
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <span>

#include "core/bytes.h"
#include "core/network_address.h"

namespace vq {

inline constexpr uint32_t kInfiniteTimeout = 0xFFFFFFFFu;

// The bytes of a gather list's parts, all together.
inline size_t GatheredSize(std::span<const iovec> parts) {
  size_t size = 0;
  for (const iovec& part : parts) size += part.iov_len;
  return size;
}

// A gather list's bytes in order in one buffer, for a writer of whole buffers.
inline TBytes JoinGathered(std::span<const iovec> parts) {
  TBytes joined;
  joined.reserve(GatheredSize(parts));
  for (const iovec& part : parts) {
    const auto* bytes = static_cast<const uint8_t*>(part.iov_base);
    joined.insert(joined.end(), bytes, bytes + part.iov_len);
  }
  return joined;
}

class IVqSocket {
 public:
  virtual ~IVqSocket() = default;
  // Local and peer address of the link; empty IP and port 0 when unknown. Any thread.
  virtual TVqNetworkAddress GetLocalAddress() const = 0;
  virtual TVqNetworkAddress GetPeerAddress() const = 0;
  // True while the socket holds a connected handle. Any thread.
  virtual bool GetConnected() const = 0;
  // True for a TLS socket.
  virtual bool GetIsSecure() const = 0;
  // Reads exactly size bytes into buffer, waiting without limit.
  virtual void Read(void* buffer, int size) = 0;
  // Starts a read of exactly size bytes into buffer (which must stay valid until the read is
  // over); finish it with WaitForRead on this thread. Errors of a read that fails at once raise
  // here.
  virtual void ReadAsync(void* buffer, int size) = 0;
  // Waits for the read in flight up to timeout_ms (kInfiniteTimeout: no limit). True when no
  // read is in flight any more (the read's error raises here); false when the time ran out
  // (the read stays in flight).
  virtual bool WaitForRead(uint32_t timeout_ms) = 0;
  // Sends all bytes; returns when they are handed to the system.
  virtual void Write(const void* buffer, int size) = 0;
  // Gather write of header and data in one call; a part with size <= 0 or no pointer is left out.
  virtual void Write(const void* header, int header_size, const void* data, int data_size) = 0;
  // Gather write of parts in order, each sent from where it is (a large body part is not
  // copied on its way: a TLS socket encrypts it in place, but for the records that join it to
  // its neighbours); parts without bytes are left out. The bytes, and a TLS socket's records,
  // are those of one Write of the parts joined. This default writes them in turn.
  virtual void WriteGathered(std::span<const iovec> parts) {
    for (const iovec& part : parts) {
      if (part.iov_len > 0) Write(part.iov_base, static_cast<int>(part.iov_len));
    }
  }
  // TryWrite of parts in order, as WriteGathered sends them. This default joins them first.
  virtual int TryWriteGathered(std::span<const iovec> parts) {
    const TBytes joined = JoinGathered(parts);
    return TryWrite(joined.data(), static_cast<int>(joined.size()), nullptr, 0);
  }
  // The gather write's bytes as far as the system takes them now, without waiting: the count
  // taken (0 when it has no room, or another write is in flight), or -1 when this socket cannot
  // write without waiting (nothing taken). A caller that got fewer than all owes the link the
  // rest before any other write. A socket may keep some of what it took (a TLS socket's records
  // that found no room): TryFlush sends that, and so does the next write of any kind. Errors
  // raise as Write's.
  virtual int TryWrite(const void* /*header*/, int /*header_size*/, const void* /*data*/, int /*data_size*/) {
    return -1;
  }
  // What earlier writes left inside the socket, sent as far as the system takes it now: true
  // once nothing is left (a plain socket keeps nothing), false while some waits for room or for
  // another writer. A blocking Write of no bytes sends it all. Errors raise as Write's.
  virtual bool TryFlush() { return true; }
  // Closes the link and waits until no read or write is in flight.
  virtual void Disconnect() = 0;
  // Ends the link with an error once bytes sent have stayed untaken by the peer for limit_ms
  // (unacknowledged, or held back by a receive window it keeps closed), so no write waits
  // without limit for a peer that stopped reading (0: the system's default, no such limit).
  // Any thread; a socket without a system link ignores it.
  virtual void SetSendStallLimit(uint32_t limit_ms) = 0;
  // The most bytes the system keeps queued for the link and not yet sent (beside those sent and
  // not yet acknowledged); a write finds no room beyond it, so a writer learns within that much
  // that its peer has stopped taking bytes, instead of after megabytes the system buffered for
  // it (0: the system's default, no such limit). Any thread; a socket without a system link
  // ignores it.
  virtual void SetSendBacklogLimit(uint32_t /*bytes*/) {}
  // For a link that mostly receives (a stream of records one way): the system acknowledges
  // its peer's bytes at its delayed pace, or with every second record, instead of once for
  // every receive that empties the link. A receive that stops inside a record still has them
  // acknowledged at once, so a peer that holds its next bytes until then (Nagle's rule) is not
  // kept waiting. Any thread; later receives use it; a socket without a system link ignores it.
  virtual void SetDelayedAcks(bool /*on*/) {}

  // For a reader deciding whether to give up its thread until the link has input (a parked
  // task, comm_thread_task.h). Reader thread, with no read in flight.
  // True when a read would find bytes, or the link's end, without waiting for the peer: bytes
  // already taken from the system (read-ahead, TLS data), or what the system holds, waiting
  // for the system up to wait_us when it has none yet (a close meanwhile ends the wait).
  // Without a wait it may answer from the last receive: one that emptied the socket says no
  // for bytes that came since, which a park's watch (level-triggered) finds at once.
  virtual bool HasInput(uint32_t wait_us) = 0;
  // The descriptor to wait on for input, marked in use: a close meanwhile only shuts it down,
  // which makes it readable, and the close itself waits for EndIdleWatch, so the number stays
  // this link's while a poller watches it. -1 (and nothing to end) when there is none.
  virtual int BeginIdleWatch() = 0;
  // fired: the watch ended because the system reported the descriptor readable (or hung up),
  // so the next HasInput and the next read need not ask it again; fired_ms: when the system's
  // report was first seen (process clock), which GetInputSinceMs gives from then on.
  virtual void EndIdleWatch(bool fired = false, uint64_t fired_ms = 0) = 0;
  // For a poller that keeps a descriptor registered between watches, between BeginIdleWatch and
  // the watch: the key of the socket's descriptor (each descriptor the process takes has its own;
  // 0: none, the poller asks the system each time) and whether the last receive emptied it
  // with nothing read since, so that bytes now there came after it and the system reports them.
  struct TIdleWatchKey {
    uint64_t descriptor = 0;
    bool emptied = false;
  };
  virtual TIdleWatchKey GetIdleWatchKey() { return {}; }
  // The process-clock tick of the watch report the bytes a read finds now came by, 0 when none
  // holds: none was given, or the reader has waited for the peer since (a read that found
  // nothing, a wait for input), so what it reads came while it was there. Reader thread.
  virtual uint64_t GetInputSinceMs() const { return 0; }

  // For a writer waiting for room to write (comm/transport/room_poller.h): the descriptor to
  // wait on, marked in use as BeginIdleWatch's is, beside it. -1 (and nothing to end) when
  // there is none. Any thread.
  virtual int BeginRoomWatch() { return -1; }
  virtual void EndRoomWatch() {}
};
using IVqSocketPtr = std::shared_ptr<IVqSocket>;

}  // namespace vq
