// Inbound links: each accepted socket runs on a task of its own through the handshake and
// then the whole life of the connection or session it turns out to be.
#include <string>

#include "comm/session/login.h"
#include "comm/session/comm_manager_errors.h"
#include "comm/manager/link_admission.h"
#include "comm/session/session.h"
#include "comm/session/session_admission.h"
#include "comm/tls/tls_socket.h"
#include "comm/transport/socket_errors.h"
#include "core/debug_log.h"
#include "data/vq_data.h"

namespace vq {

namespace {

constexpr int kMobileErrorUnsupportedVersion = 3;

}  // namespace

void TVqLinkAdmission::OnTCPServerClientSocketConnect(const IVqTCPServerClientSocketPtr& socket) {
  try {
    if (FShutdown.load()) throw EVqCommunicationShutDown("Communication has shut down");
    const TVqNetworkAddress peer = socket->GetSocket()->GetPeerAddress();
    // Counted from the accept, before any thread is asked for: the bound holds however long
    // the link waits for its task. A link over a cap costs nothing more than this.
    if (!FPreLogin.Admit(socket, peer.IP)) {
      socket->Disconnect();
      return;
    }
    const std::string name = "TVqCommunication.OnTCPServerClientSocketConnect(" + peer.ToString() + ")";
    auto self = std::static_pointer_cast<TVqLinkAdmission>(shared_from_this());
    {
      std::lock_guard<std::mutex> g(FLinksLock);
      FLinks.insert(socket);
    }
    IVqCommunicationThreadTaskPtr task = FTaskManager->CreateTask(
        [self, socket](const IVqCommunicationThreadTaskPtr& task) { self->LinkProc(socket, task); }, name);
    // Until it logs in, the link reads on a thread of its own instead of parking: its login is
    // answered when its bytes come, not after the poller has served the video links of its set,
    // which with the CPUs short may take seconds. The pre-login bounds cap the threads so held.
    std::weak_ptr<TVqLinkAdmission> weak = self;
    task->HoldThreadWhile([weak, link = socket.get()] {
      auto owner = weak.lock();
      return owner && owner->FPreLogin.Watching(link);
    });
    try {
      task->Start();
    } catch (...) {
      task->Cancel();
      throw;
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    ForgetLink(socket);
    socket->Disconnect();
  }
}

void TVqLinkAdmission::ForgetLink(const IVqTCPServerClientSocketPtr& socket) {
  FPreLogin.Forget(socket.get());
  std::lock_guard<std::mutex> g(FLinksLock);
  FLinks.erase(socket);
}

void TVqLinkAdmission::LinkProc(const IVqTCPServerClientSocketPtr& socket, const IVqCommunicationThreadTaskPtr& task) {
  // The link's reader may park the task and the link end on a later stint: it is let go then.
  auto self = std::static_pointer_cast<TVqLinkAdmission>(shared_from_this());
  task->AtEnd([self, socket] {
    try {
      socket->Disconnect();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    self->ForgetLink(socket);
  });
  try {
    if (!socket->GetTCPServer()->GetActive()) {
      socket->Disconnect();
    } else {
      ProcessConnect(socket, task);
    }
  } catch (const EVqCommunication&) {
  } catch (const EIdException&) {
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

void TVqLinkAdmission::ProcessConnect(const IVqTCPServerClientSocketPtr& socket, const IVqCommunicationThreadTaskPtr& task) {
  try {
    IVqSSLSocketPtr ssl_socket = CreateSSLSocket(socket->GetSocket());
    IVqTCPConnectionPtr tcp_connection = CreateTCPConnection(ssl_socket);
    tcp_connection->SetMaxFrameSize(kFrameSizeLimitBeforeLogin);
    TVqConnectionConnect connect(tcp_connection);
    IVqCommunicationSSLProviderPtr provider = CreateSSLProvider();
    TVqServerHandshake handshake = RunServerHandshake(connect, *provider, ssl_socket.get(), GetLocalHostID());
    const std::string type = connect.ReadType();
    if (type == kLinkTypeConnection) {
      ProcessConnection(connect, socket, task, handshake);
    } else if (type == kLinkTypeSession) {
      ProcessSession(connect.Connection(), socket, task, handshake);
    }
  } catch (...) {
    socket->Disconnect();
    throw;
  }
}

void TVqLinkAdmission::ProcessConnection(TVqConnectionConnect& connect, const IVqTCPServerClientSocketPtr& socket,
                       const IVqCommunicationThreadTaskPtr& task, const TVqServerHandshake& handshake) {
  const IVqTCPSocketPtr& plain = socket->GetSocket();
  DebugPrintFmt("Inbound Connection from %s to %s", plain->GetPeerAddress().ToString().c_str(),
                plain->GetLocalAddress().ToString().c_str());
  TVqHostInfo peer_host;
  TGUID connection_id;
  bool is_mobile = false;
  IVqDataPtr mobile_version;
  connect.ReadConnectionInfo(peer_host, connection_id, is_mobile, mobile_version);
  if (is_mobile) {
    const std::string platform = mobile_version->ReadString("Platform", "");
    const int major = mobile_version->ReadInteger("MajorVersion", 0);
    const int minor = mobile_version->ReadInteger("MinorVersion", 0);
    DebugPrintProcMsgFmtAt(SourceLocation::current(), "Mobile Connected. Platform=%s Version=%d.%d",
                           platform.c_str(), major, minor);
    if (platform != "MobileGateway" && major < 2) {
      connect.WriteMobileRefusal(kMobileErrorUnsupportedVersion);
      throw EVqCommunication(kMsgCommProtocolError);
    }
  }
  SetCurrentThreadName("TVqServerClientConnection Peer=" + peer_host.NetworkAddress.ToString(),
                       ThreadNameFlags({tnDontDebugPrintName}));
  IVqServerClientConnectionPtr connection =
      CreateServerClientConnection(shared_from_this(), connection_id, handshake.Version, plain->GetLocalAddress(),
                                   peer_host, handshake.Challenge, is_mobile, connect.Connection(), task);
  task->AtEnd([connection] { connection->Disconnect(); });
  try {
    FPreLogin.HandshakeDone(socket.get(), dynamic_cast<const void*>(connection.get()), connect.Connection());
    connect.WriteResultSuccess(is_mobile);
    connection->RunReader();
  } catch (...) {
    connection->Disconnect();
    throw;
  }
}

void TVqLinkAdmission::ProcessSession(const IVqTCPConnectionPtr& frames, const IVqTCPServerClientSocketPtr& socket,
                    const IVqCommunicationThreadTaskPtr& task, const TVqServerHandshake& handshake) {
  TVqSessionConnect connect(frames);
  // Bounded like every read before login: a peer that stops here does not hold the task.
  TVqSessionConnectInfo info = connect.ReadSessionInfo(handshake.Challenge);
  FPreLogin.HandshakeDone(socket.get(), nullptr, nullptr);
  SetCurrentThreadName("TVqSession ConnectionID=" + GUIDToName(info.ConnectionID) + " SessionKey=" + info.SessionKey,
                       ThreadNameFlags({tnDontDebugPrintName}));
  IVqConnectionPtr connection = FindConnection(info.ConnectionID);
  if (!connection) throw EVqCommInvalidConnectionID("Invalid ConnectionID " + GUIDToName(info.ConnectionID));
  const TVqSessionLink link{connect, info, connection, task, socket->GetSocket()->GetPeerAddress().ToString(),
                            handshake.Version};
  IVqServerClientSessionPtr session =
      info.Callback ? AdmitClientCallbackSession(*this, link) : AdmitServerClientSession(*this, *this, *this, link);
  FPreLogin.Forget(socket.get());
  task->AtEnd([session] { session->Disconnect(); });
  session->StartReader();  // a reader that cannot start disconnects the session
}

void TVqLinkAdmission::CloseLinks() {
  // Links still in their handshake (or serving a session) hold tasks too: close them so
  // that no task waits on a peer that sends nothing.
  std::vector<IVqTCPServerClientSocketPtr> links;
  {
    std::lock_guard<std::mutex> g(FLinksLock);
    links.assign(FLinks.begin(), FLinks.end());
  }
  for (auto& link : links) {
    try {
      link->Disconnect();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

}  // namespace vq
