// The session types by name, with their owning pointer aliases, declared once for every header
// that only passes them on (connections and logins hand sessions out; the manager admits them).
#pragma once

#include <functional>
#include <memory>

namespace vq {

class IVqSession;
class IVqClientSession;
class IVqServerClientSession;
class IVqRequest;
class IVqDatagram;
class IVqSessionEvents;
class IVqSessionManager;
class IVqSessionRegistry;
struct TVqSessionInfo;
struct TVqSessionAdmission;
using IVqSessionPtr = std::shared_ptr<IVqSession>;
using IVqClientSessionPtr = std::shared_ptr<IVqClientSession>;
using IVqServerClientSessionPtr = std::shared_ptr<IVqServerClientSession>;
using IVqRequestPtr = std::shared_ptr<IVqRequest>;
using IVqDatagramPtr = std::shared_ptr<IVqDatagram>;
using IVqSessionEventsPtr = std::shared_ptr<IVqSessionEvents>;
using IVqSessionManagerPtr = std::shared_ptr<IVqSessionManager>;
using IVqSessionRegistryPtr = std::shared_ptr<IVqSessionRegistry>;
// Called once with a server session after it started (on the link's task).
using TVqSessionOnConnected = std::function<void(const IVqSessionPtr&)>;

}  // namespace vq
