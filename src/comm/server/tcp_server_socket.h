// The listening socket of the communication manager: one IPv4 port on all local addresses (or on
// one) and one listener thread that accepts links and hands each one to the accept handler on
// that thread. A failure of one accept (a peer that reset, descriptors exhausted) is logged, the
// listener backs off briefly and goes on accepting: it never stops while it reports itself
// active.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "comm/transport/tcp_listener.h"
#include "comm/transport/tcp_socket.h"

namespace vq {

class IVqTCPServerSocket;
using IVqTCPServerSocketPtr = std::shared_ptr<IVqTCPServerSocket>;

// An accepted link and the listener it came from.
class IVqTCPServerClientSocket {
 public:
  virtual ~IVqTCPServerClientSocket() = default;
  // The connected plain socket of the link. Its reads belong to the thread that starts them.
  virtual IVqTCPSocketPtr GetSocket() const = 0;
  virtual IVqTCPServerSocketPtr GetTCPServer() const = 0;
  // Closes the link. Any thread.
  virtual void Disconnect() = 0;
};
using IVqTCPServerClientSocketPtr = std::shared_ptr<IVqTCPServerClientSocket>;

// Runs on the listener thread once per accepted link; it must return quickly. An exception
// is logged and the link closed; the listener goes on.
using TVqTCPServerClientSocketConnectEvent = std::function<void(const IVqTCPServerClientSocketPtr&)>;

class IVqTCPServerSocket {
 public:
  virtual ~IVqTCPServerSocket() = default;
  // The port of the last Start (the bound port when Start was given 0).
  virtual int32_t GetTCPPort() const = 0;
  // True from a successful Start until Stop.
  virtual bool GetActive() const = 0;
  // Stops a running listener, binds the port (of every address, or of the IPv4 address given)
  // and starts the listener thread. Raises the socket error (e.g. port in use); the socket is
  // then not active. Not from the handler.
  virtual void Start(int32_t port, const std::string& address = {}) = 0;
  // Ends listening and waits for the listener thread; nothing when not listening. Not from
  // the handler.
  virtual void Stop() = 0;
  // Accept failures seen so far (diagnostics).
  virtual uint64_t GetFailedAccepts() const = 0;
};

// refusal: what the links the listener cannot take for lack of descriptors are told (none:
// they are closed unanswered).
IVqTCPServerSocketPtr CreateTCPServerSocket(TVqTCPServerClientSocketConnectEvent on_client_connect,
                                            TVqLinkRefusalFactory refusal = {});

}  // namespace vq
