// What the gateway raises for requests it refuses. Its texts are written for the client, so
// they travel in the error document.
#pragma once

#include <string>

#include "core/guid.h"
#include "data/messages/comm_errors.h"

namespace vq {

// The refusals below are EVqSite (data/messages/comm_errors.h): the gateway answers as a site
// server would.

// A fault in how the gateway is put together (its dispatch table, its start): a text for the
// log, never for a phone.
class EVqGateway : public VqException {
 public:
  using VqException::VqException;
  const char* ClassName() const noexcept override { return "EVqGateway"; }
};

// Refusal codes of the gateway's own (program range, not the catalogue's).
inline constexpr TMessageCode kMsgGatewayComponentNotAvailable = 0xF0A01;  // "%s is not available on this gateway."
inline constexpr TMessageCode kMsgGatewayTooManyCalls = 0xF0A02;           // "Too many calls in flight (%d)."
inline constexpr TMessageCode kMsgGatewayNotAllowed = 0xF0A03;             // "%s is not allowed for this client."
inline constexpr TMessageCode kMsgGatewayBadRequest = 0xF0A04;             // "%s: %s."
// 0xF0A05 was "Too many event streams (%d)." while a client could relay several event streams.
inline constexpr TMessageCode kMsgGatewayStreamNotBound = 0xF0A06;         // "Stream %s is not bound by this login."
inline constexpr TMessageCode kMsgGatewayTooManyVideoStreams = 0xF0A11;    // "Too many video streams (%d)."

[[noreturn]] void RaiseGatewayComponentNotAvailable(const std::string& what);
[[noreturn]] void RaiseGatewayTooManyCalls(int limit);
[[noreturn]] void RaiseGatewayNotAllowed(const std::string& what);
// A request the gateway cannot serve as sent: `what` names the procedure, `why` the fault.
[[noreturn]] void RaiseGatewayBadRequest(const std::string& what, const std::string& why);
[[noreturn]] void RaiseGatewayStreamNotBound(const TGUID& stream_id);
[[noreturn]] void RaiseGatewayTooManyVideoStreams(int limit);

}  // namespace vq
