// What the TLS socket's parts and its users share: its failure and the bound of its shutdown.
#pragma once

#include <cstdint>

#include "comm/transport/socket_errors.h"

namespace vq {

// A hard OpenSSL failure in a handshake, read, write or shutdown: "SSL error <code>: <texts>"
// with SSL_get_error's code and OpenSSL's queued error texts joined by CR LF. One of the socket
// library's exceptions, so link tasks take it as a link's end like a closed socket.
VQ_DECLARE_EXCEPTION(EVqSSLSocketException, EIdException);

// Disconnect of a link switched to TLS sends our close_notify, waits for the peer's (data
// still in flight before it is thrown away) and then closes TCP; a peer that shows no progress
// for this long (on the process clock) has its TCP socket closed, which ends the wait and every
// pending operation. Destroying a secure socket that was never disconnected runs the same
// shutdown, without waiting for a read that another thread left in flight.
inline constexpr uint32_t kSSLShutdownIdleMs = 2000;

}  // namespace vq
