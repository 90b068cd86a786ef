// Every inbound link of the manager, from its accept to the end of the connection or session
// it turns out to be: the pre-login bounds at the accept, a task of its own, the handshake (TLS
// upgraded in place when negotiated), then a "Connection" link served by a server connection or
// a "Session" link admitted to its connection's login.
//
// Ownership: the accepted links until their task ends (FLinks), so that a stop can close those
// still in their handshake; a link's task holds the manager. Threading: the accept runs on the
// listener's thread, everything after it on the link's task; CloseLinks on any thread.
// Failures: whatever ends a link before it is served is logged (unless it is the socket
// library's or the communication's own end of a link) and the link is closed; a link never
// outlives its task.
#pragma once

#include <mutex>
#include <set>

#include "comm/handshake/communication_connect.h"
#include "comm/manager/connection_registry.h"
#include "comm/server/tcp_server_socket.h"
#include "comm/session/connection.h"

namespace vq {

class TVqLinkAdmission : public TVqConnectionRegistry {
 public:
  using TVqConnectionRegistry::TVqConnectionRegistry;

 protected:
  void OnTCPServerClientSocketConnect(const IVqTCPServerClientSocketPtr& socket);
  // Closes every accepted link still open (in its handshake or serving a session).
  void CloseLinks();

 private:
  void ForgetLink(const IVqTCPServerClientSocketPtr& socket);
  void LinkProc(const IVqTCPServerClientSocketPtr& socket, const IVqCommunicationThreadTaskPtr& task);
  void ProcessConnect(const IVqTCPServerClientSocketPtr& socket, const IVqCommunicationThreadTaskPtr& task);
  void ProcessConnection(TVqConnectionConnect& connect, const IVqTCPServerClientSocketPtr& socket,
                         const IVqCommunicationThreadTaskPtr& task, const TVqServerHandshake& handshake);
  void ProcessSession(const IVqTCPConnectionPtr& frames, const IVqTCPServerClientSocketPtr& socket,
                      const IVqCommunicationThreadTaskPtr& task, const TVqServerHandshake& handshake);

  std::mutex FLinksLock;
  std::set<IVqTCPServerClientSocketPtr> FLinks;
};

}  // namespace vq
