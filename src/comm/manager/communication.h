// The communication manager: one per process. It listens for inbound links and runs each on
// a task of its own (handshake, then the connection's whole life), registers every connection
// by ID, checks users through the host program, owns the shared TLS context and level, makes
// outbound connections and fans connection and login events out to subscribers.
//
// Links that have not logged in are bounded in time, number and frame size
// (prelogin_watch.h), logged-in peers' session links in number per login and inside a frame
// per address (session_link_bounds.h), and StopServer closes every accepted link, logged in or
// not, before it waits for the tasks. The first StartServer raises the process's descriptor limit to its
// hard limit and logs it with the phones it allows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "comm/handshake/ssl_support.h"
#include "comm/manager/prelogin_limits.h"
#include "comm/session/session_link_bounds.h"
#include "comm/session/connection_intf.h"
#include "comm/session/session_intf.h"
#include "core/guid.h"

namespace vq {

// What one logged-in phone costs a gateway in descriptors, measured: its link and sessions with
// their reactors, and its site connection's links. Only for the capacity the log reports.
inline constexpr uint32_t kDescriptorsPerPhone = 10;

inline constexpr const char* kOutOfDescriptorsRefusal =
    "The server takes no new link now: it is at its limit of open files. Try again later.";

// The host's answer to one user check. The ordinals are the host interface's own.
enum class TVqAuthenticationResult : uint8_t {
  arAccepted = 0,
  // "Invalid username or password".
  arRefused = 1,
  // The user is checked by a directory but the password is still stored in the old form
  // (message code 0x6001A).
  arRefusedStoredPasswordForm = 2,
};

// The host's user check.
class IVqCommUserAuthentication {
 public:
  virtual ~IVqCommUserAuthentication() = default;
  // Checks a login name and password record (hash, plain text, token) from peer_address.
  // arAccepted must come with user_id set (not all-zero); that ID, never one a peer writes in
  // a message, is the user of every session of the login. Raising refuses the user with the
  // exception's message. Called on link tasks, several at once: any thread, no lock of the
  // manager held. Never called for an all-zero login ID or an empty name.
  virtual TVqAuthenticationResult Authenticate(const TGUID& login_id, const TVqNetworkAddress& peer_address,
                                               const std::string& login_name, const TPasswordWithText& password,
                                               TGUID& user_id) = 0;
};
using IVqCommUserAuthenticationPtr = std::shared_ptr<IVqCommUserAuthentication>;

// Optional: the host supplies the host ID sent in handshakes.
class IVqCommGetLocalHostID {
 public:
  virtual ~IVqCommGetLocalHostID() = default;
  virtual TGUID GetLocalHostID() = 0;
};
using IVqCommGetLocalHostIDPtr = std::shared_ptr<IVqCommGetLocalHostID>;

// Receives the new context to load trust anchors, certificate chain and key into; raises to
// refuse (the context is then freed and the manager keeps working without TLS).
using TVqSSLCtxSetup = std::function<void(SSL_CTX*)>;

class IVqCommunication {
 public:
  virtual ~IVqCommunication() = default;
  // The listener's state and port.
  virtual bool GetActive() const = 0;
  virtual int32_t GetTCPPort() const = 0;
  virtual TGUID GetLocalHostID() const = 0;
  virtual bool GetEmulateMobileClientForOutboundConnections() const = 0;
  // csDisabled while there is no TLS context.
  virtual TVqCommunicationSSLSupport GetSSLSupport() const = 0;
  // Kept only once a TLS context exists; before that the level becomes csDisabled.
  virtual void SetSSLSupport(TVqCommunicationSSLSupport support) = 0;
  // Builds the shared TLS context (TLS 1.3 at least). Raises EVqCommSSLCertificateError when
  // the key does not match the certificate, or the setup's error. Call once, before StartServer.
  virtual void InitSSLCtx(const TVqSSLCtxSetup& setup) = 0;
  // The manager that decides on server sessions of a key (byte-exact); registering a key
  // again replaces its manager.
  virtual void RegisterSessionManager(const std::string& session_key, const IVqSessionManagerPtr& manager) = 0;
  virtual void UnregisterSessionManager(const std::string& session_key) = 0;
  virtual void RegisterLoginEvents(const IVqLoginEventsPtr& events) = 0;
  virtual void UnregisterLoginEvents(const IVqLoginEventsPtr& events) = 0;
  // Both the connect and the disconnect lists.
  virtual void RegisterConnectionEvents(const IVqConnectionEventsPtr& events) = 0;
  virtual void UnregisterConnectionEvents(const IVqConnectionEventsPtr& events) = 0;
  // The disconnect list only.
  virtual void RegisterConnectionDisconnectEvents(const IVqConnectionDisconnectEventsPtr& events) = 0;
  virtual void UnregisterConnectionDisconnectEvents(const IVqConnectionDisconnectEventsPtr& events) = 0;
  // A new outbound connection, not connected. EVqCommunicationShutDown after Shutdown.
  virtual IVqClientConnectionPtr CreateConnection() = 0;
  // Listens on the port (0: any free port, see GetTCPPort) of every address, or of the one
  // IPv4 address given in dotted form; raises the socket error. Nothing after Shutdown.
  virtual void StartServer(int32_t port, const std::string& address = {}) = 0;
  // What links that have not logged in may cost this manager; the defaults otherwise. New
  // limits hold from the next accepted link on.
  virtual void SetPreLoginLimits(const TVqPreLoginLimits& limits) = 0;
  virtual TVqPreLoginLimits GetPreLoginLimits() const = 0;
  // Accepted links waiting for their login now (each holds a descriptor). Any thread.
  virtual size_t GetPreLoginLinkCount() const = 0;
  // What logged-in peers' session links may hold of this manager (session_link_bounds.h); the
  // defaults otherwise. New limits hold from the next link admitted and frame begun on.
  virtual void SetSessionLinkLimits(const TVqSessionLinkLimits& limits) = 0;
  virtual TVqSessionLinkLimits GetSessionLinkLimits() const = 0;
  // What a link is told when the listener cannot take it for lack of descriptors: its login,
  // or its session, is refused with this text (link_refusal.h); kOutOfDescriptorsRefusal
  // otherwise. Holds from the next refused link on.
  virtual void SetOutOfDescriptorsRefusal(const std::string& text) = 0;
  // Stops accepting new links and waits for the listener thread; the links already accepted
  // go on. Nothing when not listening.
  virtual void StopListening() = 0;
  // Stops accepting, closes every link and connection, waits for every link task.
  virtual void StopServer() = 0;
  // StopServer, refuse everything afterwards, clear the lists. Final.
  virtual void Shutdown() = 0;
  // The registered connections (diagnostics, tests).
  virtual size_t GetConnectionCount() const = 0;
};
using IVqCommunicationPtr = std::shared_ptr<IVqCommunication>;

IVqCommunicationPtr CreateCommunication(IVqCommGetLocalHostIDPtr get_local_host_id,
                                        IVqCommUserAuthenticationPtr user_authentication,
                                        bool emulate_mobile_client_for_outbound_connections);

// The process-wide manager: CreateCommunicationManager replaces (and shuts down) the one held
// before; ReleaseCommunicationManager shuts it down and drops it.
IVqCommunicationPtr CommunicationManager();
IVqCommunicationPtr CreateCommunicationManager(IVqCommGetLocalHostIDPtr get_local_host_id,
                                               IVqCommUserAuthenticationPtr user_authentication,
                                               bool emulate_mobile_client_for_outbound_connections);
void ReleaseCommunicationManager();

}  // namespace vq
