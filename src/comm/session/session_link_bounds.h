// What logged-in peers' session links may hold of a communication manager. A session link's
// reader keeps its thread while the link is inside a frame (up to the frame stall limit), so a
// peer that opens links and stops half-way through a frame on each could take every thread
// there is: the bounds are on the links of one login, and on the links of one address that are
// inside a frame at once.
//
// - Per login: at most MaxPerLogin session links at once. One more is refused at its admission
//   with the failure result "Too many session links of this login (at most N)".
// - Per address: of every login's admitted session links from one IP address, at most
//   MaxInsideFramePerAddress may be inside a frame at once. When one more begins a frame, a link
//   already inside one is closed to make room: the longest inside of the user who holds the
//   most of them (honest links are inside a frame only while one arrives, one or two a user),
//   so the links closed are those that hold the address's share, never whoever comes next from
//   behind the same address (a NAT, a carrier). A closed link's reader gives its thread back
//   at once.
//
// Refusals and closes are logged at most once a second each, with how many there were.
// Threading: every call from any thread; one lock over the counts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "comm/session/session_fwd.h"
#include "comm/transport/tcp_connection.h"
#include "core/rate_limited_line.h"

namespace vq {

class IVqLogin;

// 0: no bound (a manager's default; the gateway sets its own).
struct TVqSessionLinkLimits {
  uint32_t MaxPerLogin = 0;
  uint32_t MaxInsideFramePerAddress = 0;
};

// "Too many session links of this login (at most %u)": sent to the peer as the refusal.
class EVqCommTooManySessionLinks : public EVqCommunication {
 public:
  using EVqCommunication::EVqCommunication;
  const char* ClassName() const noexcept override { return "EVqCommTooManySessionLinks"; }
  bool PeerMayReadMessage() const noexcept override { return true; }
};

// One admitted session link's place: its login's count and its address's frame gate, both
// given back when the last holder lets it go (the link's end).
class TVqSessionLinkPlace {
 public:
  virtual ~TVqSessionLinkPlace() = default;
  // The gate the link's frames pass (IVqTCPConnection::SetFrameGate).
  virtual IVqFrameGatePtr FrameGate() const = 0;
};
using TVqSessionLinkPlacePtr = std::shared_ptr<TVqSessionLinkPlace>;

class TVqSessionLinkBounds {
 public:
  TVqSessionLinkBounds();
  ~TVqSessionLinkBounds();
  TVqSessionLinkBounds(const TVqSessionLinkBounds&) = delete;
  TVqSessionLinkBounds& operator=(const TVqSessionLinkBounds&) = delete;

  // New limits hold for places taken and frames begun from now on.
  void SetLimits(const TVqSessionLinkLimits& limits);
  TVqSessionLinkLimits GetLimits() const;

  // A place for a new session link of the login, from peer_ip, on `socket` (the plain socket,
  // which the place's gate closes when it must make room: at once, where a TLS shutdown would
  // wait for the peer); raises EVqCommTooManySessionLinks when the login holds its limit.
  TVqSessionLinkPlacePtr Take(const std::shared_ptr<IVqLogin>& login, const std::string& peer_ip,
                              const std::weak_ptr<IVqSocket>& socket);

  // Diagnostics and tests: links of the login held now; links of the address inside a frame.
  uint32_t LinksOf(const IVqLogin* login) const;
  uint32_t InsideFrameFrom(const std::string& peer_ip) const;

 private:
  struct Shared;
  class Place;
  class LinkGate;
  const std::shared_ptr<Shared> shared_;
};

}  // namespace vq
