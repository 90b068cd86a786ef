// TVqSiteConnection: the site connection (site_connection_intf.h) and how it is made. Making
// one logs in at one address of the site (the server that answers becomes the first primary),
// joins the site with "ClientJoinRequest", loads the server address table, creates the
// registered client managers and decides between internal and external addresses. It either
// returns connected and joined, or raises with nothing of the attempt left connected.
#pragma once

#include <functional>
#include <string>

#include "comm/manager/communication.h"
#include "core/network_address.h"
#include "data/features/site_common.h"
#include "data/rights/security_types.h"
#include "data/vq_data_fwd.h"
#include "site/site_connection_intf.h"

namespace vq {

struct TVqSiteConnectionParams {
  TVqNetworkAddress NetworkAddress;  // where to log in
  std::string LoginName;
  // Kept while the site connection lives (every new server connection logs in with it) and
  // dropped at its disconnect; never logged.
  TPasswordWithText Password;
  // Told of lost servers and of joins at another server (the connection manager the
  // connection is listed in); may be null; held weakly.
  IVqSiteConnectionEventsPtr Events;
  TVqClientType ClientType = ctUnknown;  // what the join says the client is
  // Progress hook of a connector: 1 before the login, 3 after it. May be empty.
  std::function<void(int stage)> OnPostWorkingMessage;
  // The communication manager its server connections dial through; null: the process-wide one.
  IVqCommunicationPtr Communication;
};

// Blocks on the first server's connect and login and on the join (30 s). Raises the server
// connection's failure, the join's failure, EVqSiteConnection when the join's answer lacks
// what a site must say or names another server, EVqUnsupportedServerVersion for a server
// without Version2 in a desktop client.
IVqSiteConnectionPtr CreateSiteConnection(TVqSiteConnectionParams params);

// The join request: ClientProgramVersion, Locale, Version2 (true) and ClientType.
IVqDataPtr BuildJoinRequest(TVqClientType client_type);

}  // namespace vq
