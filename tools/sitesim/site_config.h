// The simulated site's configuration file (INI):
//
//   [site]
//   id = {GUID}              the site's ID (default: a new one per run)
//   server_id = {GUID}       this server's ID and handshake host ID (default: new per run)
//   name = Simulated Site    display name
//   description = ...
//   host = 127.0.0.1         the address announced to clients in the server table
//   external_host =          the external address announced beside it (same port); empty: none
//   servers = 1              how many servers the site has (--servers overrides)
//   fixtures = fixtures      folder of answer documents, relative to this file
//   version2 = true          whether "SiteManager" sessions announce Version2 (false: an old server)
//
//   [users]
//   admin = sha256:<salt hex>:<digest hex>    (sitesim --hash-password writes one)
//   test = plain:secret                       (or just the password, for test setups)
//
//   [user_ids]               optional fixed user IDs; others are derived from the name
//   admin = {GUID}
//
//   [rtsp_users], [rtsp_cameras]   what the site tells an RTSP server (rtsp_users.h)
//
// Unknown sections and keys are refused, so a typing mistake does not go unnoticed.
#pragma once

#include <string>

#include "core/guid.h"
#include "sitesim/rtsp_users.h"
#include "sitesim/user_store.h"

namespace vq::tools {

struct SiteConfig {
  TGUID site_id;
  TGUID server_id;
  std::string name = "Simulated Site";
  std::string description = "Simulated site server";
  std::string host = "127.0.0.1";
  std::string external_host;
  int servers = 1;
  bool version2 = true;
  std::string fixtures_dir;  // absolute or relative to the working folder; empty: none
  SiteUsers users;
  RtspUsers rtsp;
};

// Reads the file; raises std::runtime_error "<file>:<line>: <what>" on a line it cannot use,
// or when the file cannot be read. IDs not given are made new.
SiteConfig LoadSiteConfig(const std::string& path);
// The defaults with new IDs (no users, no fixtures).
SiteConfig DefaultSiteConfig();

}  // namespace vq::tools
