// The link failures of the communication layer, the site connection and the gateway: one
// family of coded exceptions whose texts are the catalogue's communication module (0xF), so a
// peer that receives one in an error document shows the same words. Handlers treat an
// EVqCommunication as an expected link failure and let it pass quietly.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "core/guid.h"
#include "core/network_address.h"
#include "data/messages/vq_exception.h"

namespace vq {

inline constexpr TMessageCode kMsgCommTimeout = 0xF0001;           // "Operation is timed out."
inline constexpr TMessageCode kMsgCommNotConnected = 0xF0002;      // "Not connected."
inline constexpr TMessageCode kMsgCommAlreadyConnected = 0xF0003;
inline constexpr TMessageCode kMsgCommConnectFailed = 0xF0006;     // "Connection failed to host %s:%d."
inline constexpr TMessageCode kMsgCommLoginFailed = 0xF0007;
inline constexpr TMessageCode kMsgCommInvalidRemoteHost = 0xF0008;
inline constexpr TMessageCode kMsgCommReturnWithoutAnswer = 0xF0009;
inline constexpr TMessageCode kMsgCommUnknownCommand = 0xF000A;    // "Unknown command (%s)."
inline constexpr TMessageCode kMsgCommConnectFailedWithReason = 0xF000B;
inline constexpr TMessageCode kMsgCommConnectCancelled = 0xF000C;
inline constexpr TMessageCode kMsgCommSSLConnectionRequired = 0xF000D;
inline constexpr TMessageCode kMsgCommSSLCertificateError = 0xF000E;
inline constexpr TMessageCode kMsgCommProtocolError = 0xF000F;

VQ_DECLARE_EXCEPTION(EVqCommunication, VqException);
VQ_DECLARE_EXCEPTION(EVqCommTimeout, EVqCommunication);
VQ_DECLARE_EXCEPTION(EVqCommNotConnected, EVqCommunication);
VQ_DECLARE_EXCEPTION(EVqCommAlreadyConnected, EVqCommunication);
VQ_DECLARE_EXCEPTION(EVqCommConnectFailed, EVqCommunication);
VQ_DECLARE_EXCEPTION(EVqCommConnectCancelled, EVqCommunication);
VQ_DECLARE_EXCEPTION(EVqCommLoginFailed, EVqCommunication);
VQ_DECLARE_EXCEPTION(EVqCommInvalidRemoteHost, EVqCommunication);
VQ_DECLARE_EXCEPTION(EVqCommReturnWithoutAnswer, EVqCommunication);
VQ_DECLARE_EXCEPTION(EVqCommSSLConnectionRequired, EVqCommunication);
VQ_DECLARE_EXCEPTION(EVqCommProtocolError, EVqCommunication);
VQ_DECLARE_EXCEPTION(EVqCommSSLCertificateError, EVqCommunication);

// The peer refused a connect and said why: code 0xF000B with host, port and reason.
class EVqCommConnectFailedWithReason : public EVqCommConnectFailed {
 public:
  EVqCommConnectFailedWithReason(const std::string& host, int port, std::string reason);
  EVqCommConnectFailedWithReason(const TVqNetworkAddress& address, std::string reason)
      : EVqCommConnectFailedWithReason(address.IP, address.TCPPort, std::move(reason)) {}
  const char* ClassName() const noexcept override { return "EVqCommConnectFailedWithReason"; }
  const std::string& Reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// A connect whose failure of another kind (a refused or dropped TCP connect, a TLS
// handshake the peer ended) is raised as EVqCommConnectFailed: the same class name, code and
// text to every reader, with the text of what failed kept for the operator's log.
class EVqCommConnectFailedCause : public EVqCommConnectFailed {
 public:
  EVqCommConnectFailedCause(const TVqNetworkAddress& address, std::string cause);
  const char* ClassName() const noexcept override { return "EVqCommConnectFailed"; }
  const std::string& Cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

// A connect made as a mobile client was refused with an error code. Its text is not from the
// catalogue ("Mobile error code: <n>"), so its message code is 0.
class EVqCommMobileConnectError : public EVqCommunication {
 public:
  explicit EVqCommMobileConnectError(int error_code);
  const char* ClassName() const noexcept override { return "EVqCommMobileConnectError"; }
  int MobileErrorCode() const noexcept { return mobile_error_code_; }

 private:
  int mobile_error_code_;
};

// What a site server raises for a request it will not serve (the gateway, which its clients
// take for a site server, and the simulated site alike). Its texts are written for the peer,
// coded or not, so they travel in the error document.
class EVqSite : public VqException {
 public:
  using VqException::VqException;
  const char* ClassName() const noexcept override { return "EVqSite"; }
  bool PeerMayReadMessage() const noexcept override { return true; }
};

// Each raises exactly one exception of the class named; texts are 16-bit string arguments
// unless marked 8-bit.
[[noreturn]] void RaiseVqCommTimeout();
// The "Not connected." exception, not raised: the caller throws it or lets it go.
EVqCommNotConnected CreateVqCommNotConnectedException();
[[noreturn]] void RaiseVqCommNotConnected();
[[noreturn]] void RaiseVqCommAlreadyConnected();
[[noreturn]] void RaiseVqCommConnectFailed(const std::string& host, int port);
[[noreturn]] void RaiseVqCommConnectFailed(const TVqNetworkAddress& address);
// EVqCommConnectFailed for the address, keeping what failed (EVqCommConnectFailedCause).
[[noreturn]] void RaiseVqCommConnectFailed(const TVqNetworkAddress& address, const std::exception& cause);
[[noreturn]] void RaiseVqCommConnectFailedWithReason(const std::string& host, int port, const std::string& reason);
[[noreturn]] void RaiseVqCommConnectFailedWithReason(const TVqNetworkAddress& address, const std::string& reason);
[[noreturn]] void RaiseVqCommConnectCancelled();
[[noreturn]] void RaiseVqCommLoginFailed(const std::string& user_name);
// The reported HostID first, the expected one second, each as braced GUID text.
[[noreturn]] void RaiseVqCommInvalidRemoteHost(const std::string& host, int port, const TGUID& reported_host_id,
                                               const TGUID& expected_host_id);
// The command as an 8-bit string argument.
[[noreturn]] void RaiseVqCommReturnWithoutAnswer(const std::string& command);
[[noreturn]] void RaiseVqCommSSLConnectionRequired();
[[noreturn]] void RaiseVqCommProtocolError();
[[noreturn]] void RaiseVqCommSSLCertificateError();

}  // namespace vq
