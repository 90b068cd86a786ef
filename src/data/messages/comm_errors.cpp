/*
 * Builds the link exceptions, pairing a class with its catalogue code and the arguments that fill
 * that code's text. The overloads that take an address reduce it to IP and TCPPort, so they give
 * the same leading arguments as the host and port forms. The mobile error stands apart: its text
 * is formatted here and carries no catalogue code.
 */
#include "data/messages/comm_errors.h"

#include <utility>

#include "data/messages/safe_format.h"

namespace vq {

// The base class is initialised before reason_, so the argument list copies the reason before the
// move empties the parameter. Moving it any earlier would leave the message without its reason.
EVqCommConnectFailedWithReason::EVqCommConnectFailedWithReason(const std::string& host, int port, std::string reason)
    : EVqCommConnectFailed(kMsgCommConnectFailedWithReason, vq::MessageArgs(host, port, reason)),
      reason_(std::move(reason)) {}

// The cause is kept out of the argument list, so an error document written from this exception
// carries only host and port.
EVqCommConnectFailedCause::EVqCommConnectFailedCause(const TVqNetworkAddress& address, std::string cause)
    : EVqCommConnectFailed(kMsgCommConnectFailed, vq::MessageArgs(address.IP, address.TCPPort)),
      cause_(std::move(cause)) {}

EVqCommMobileConnectError::EVqCommMobileConnectError(int error_code)
    : EVqCommunication(FormatMessageText("Mobile error code: %d", vq::MessageArgs(error_code))),
      mobile_error_code_(error_code) {}

void RaiseVqCommTimeout() { throw EVqCommTimeout(kMsgCommTimeout); }

EVqCommNotConnected CreateVqCommNotConnectedException() { return EVqCommNotConnected(kMsgCommNotConnected); }

void RaiseVqCommNotConnected() { throw CreateVqCommNotConnectedException(); }

void RaiseVqCommAlreadyConnected() { throw EVqCommAlreadyConnected(kMsgCommAlreadyConnected); }

void RaiseVqCommConnectFailed(const std::string& host, int port) {
  throw EVqCommConnectFailed(kMsgCommConnectFailed, MessageArgs(host, port));
}

void RaiseVqCommConnectFailed(const TVqNetworkAddress& address) {
  RaiseVqCommConnectFailed(address.IP, address.TCPPort);
}

// The cause's text is copied into the new exception, so `cause` need not outlive the call. A
// handler for EVqCommConnectFailed catches this one too.
void RaiseVqCommConnectFailed(const TVqNetworkAddress& address, const std::exception& cause) {
  throw EVqCommConnectFailedCause(address, cause.what());
}

void RaiseVqCommConnectFailedWithReason(const std::string& host, int port, const std::string& reason) {
  throw EVqCommConnectFailedWithReason(host, port, reason);
}

void RaiseVqCommConnectFailedWithReason(const TVqNetworkAddress& address, const std::string& reason) {
  throw EVqCommConnectFailedWithReason(address, reason);
}

void RaiseVqCommConnectCancelled() { throw EVqCommConnectCancelled(kMsgCommConnectCancelled); }

void RaiseVqCommLoginFailed(const std::string& user_name) {
  throw EVqCommLoginFailed(kMsgCommLoginFailed, MessageArgs(user_name));
}

void RaiseVqCommInvalidRemoteHost(const std::string& host, int port, const TGUID& reported_host_id,
                                  const TGUID& expected_host_id) {
  // The arguments fill the placeholders by position, so their order must stay that of the
  // catalogue text.
  throw EVqCommInvalidRemoteHost(
      kMsgCommInvalidRemoteHost,
      MessageArgs(host, port, GUIDToString(reported_host_id), GUIDToString(expected_host_id)));
}

void RaiseVqCommReturnWithoutAnswer(const std::string& command) {
  // MakeMessageArg would tag a std::string as vtUnicodeString (17); AnsiText tags it vtAnsiString
  // (11), and the tag travels with the argument.
  throw EVqCommReturnWithoutAnswer(kMsgCommReturnWithoutAnswer, {TMessageArg::AnsiText(command)});
}

void RaiseVqCommSSLConnectionRequired() { throw EVqCommSSLConnectionRequired(kMsgCommSSLConnectionRequired); }

void RaiseVqCommProtocolError() { throw EVqCommProtocolError(kMsgCommProtocolError); }

void RaiseVqCommSSLCertificateError() { throw EVqCommSSLCertificateError(kMsgCommSSLCertificateError); }

}  // namespace vq
