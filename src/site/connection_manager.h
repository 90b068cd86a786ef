// The connection manager: the site connections of one user, keyed by site ID, with one marked
// primary, and the root of the site's domain tree. Other parts reach a site through it: it
// returns the listed site connection or connects one (at an external address of one of the
// site's servers), forwards calls and session requests, tells subscribers about site changes
// and relays the loss of server connections.
//
// Site-change notifications are delivered on one dispatcher thread of the process (in place
// of a host's main thread), in the order they were queued, never on the caller's thread. The
// queue is bounded; a full queue drops the notification with a log line.
//
// Lock order: a connect to a site runs outside every lock of the manager; the list lock and
// the manager lock are taken one at a time, the manager lock first where both are needed.
//
// Its interface is in connection_manager_intf.h. The manager is made of layers, one job each:
// its descriptors (connection_manager_descs.h), its subscribers and notifications
// (connection_manager_notifier.h), and on top the listed connections, the domain tree and the
// connects (connection_manager.cpp).
#pragma once

#include <string>

#include "comm/manager/communication.h"
#include "data/features/site_common.h"
#include "data/rights/security_types.h"
#include "site/connection_manager_intf.h"

namespace vq {

// How a manager connects to the other sites of the domain itself (ConnectToSite).
struct TVqConnectionManagerParams {
  std::string LoginName;
  TPasswordWithText Password;  // kept while the manager lives; never logged
  TVqClientType ClientType = ctUnknown;  // what its connections' joins say the client is
  IVqCommunicationPtr Communication;     // null: the process-wide manager
};

// A new manager, with nothing listed. The destructor waits for its queued primary-server
// changes and disconnects every listed site connection.
IVqConnectionManagerPtr CreateConnectionManager(TVqConnectionManagerParams params = {});

// Waits until every site-change notification queued so far has been delivered (tests, and a
// host's orderly stop). Bounded by timeout_ms; false when it ran out.
bool FlushSiteChangeNotifications(uint32_t timeout_ms);

}  // namespace vq
