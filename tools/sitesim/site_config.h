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
//   recording_size = 160x120 the picture size of the recorded video playback sessions serve
//   fixtures = fixtures      folder of answer documents, relative to this file
//   version2 = true          whether "SiteManager" sessions announce Version2 (false: an old server)
//   keys = FOLDER            the keys folder shared with the gateway, relative to this file: the
//                            site accepts the built-in gateway user (the RTSP server's login) with
//                            the password and token kept there, made there when absent; without
//                            it that user is unknown
//
//   [users]
//   admin = sha256:<salt hex>:<digest hex>    (sitesim --hash-password writes one)
//   test = plain:secret                       (or just the password, for test setups)
//
//   [user_ids]               optional fixed user IDs; others are derived from the name
//   admin = {GUID}
//
//   [camera.<name>]          one camera the site streams (camera_site.h); keys:
//   id = {GUID}              its camera ID (required)
//   server = 0               the index of the server that records it
//   codec = h264             h264, h265 or mjpeg
//   size = 1920x1080         picture size; fps = 25; gop = 30 (frames from key frame to key frame)
//   low_size = 640x360       the low-quality sub-stream's size (none: low requests get the main)
//   rotation = rt0           the camera's display rotation: rt0, rt90, rt180 or rt270
//   seconds = 4              length of the clip made at start (it plays in a loop)
//   clip = FILE, low_clip = FILE   clips of the codec's raw elementary stream, in place of made ones
//   ptz = false              listed with the PTZ sub-feature
//   privacy_zone = {GUID} X,Y X,Y X,Y ...   one privacy zone (virtual coordinates, 0..10000)
//   [rtsp_users], [rtsp_cameras]   what the site tells an RTSP server (rtsp_users.h)
//   [denied_cameras]         per user of [users], the cameras whose events the site withholds
//   guest = {GUID} {GUID}    from that user (event_rights.h)
//
//   [branch]                 the child site of the domain tree ("<name> Branch"); without a
//                            server it has none
//   id = {GUID}              its site ID (default: the site's ID with the first field plus one)
//   server = HOST:PORT       its one server: another sitesim whose [site] id is the branch's
//   server_id = {GUID}       that server's ID (its [site] server_id); required with server
//
// Unknown sections and keys are refused, so a typing mistake does not go unnoticed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/guid.h"
#include "data/rights/builtin_users.h"
#include "sitesim/event_rights.h"
#include "sitesim/rtsp_users.h"
#include "sitesim/user_store.h"

namespace vq::tools {

// How a camera's streams number their frames ("FrameID").
enum class FrameIds {
  Stream,        // from 1 on each stream, from its clip's first packet, stamped with the send time
  Camera,        // camera-wide: every stream numbers a packet alike, as a recording server does
  Subscription,  // from 1 on each stream, which starts at the camera's latest key frame on its timeline
};

struct CameraConfig {
  std::string name;
  TGUID id;
  int server = 0;
  std::string codec = "h264";
  int width = 1920, height = 1080;
  int fps = 25, gop = 30;
  int low_width = 0, low_height = 0;  // 0: no low-quality sub-stream of its own
  std::string rotation = "rt0";
  int seconds = 4;
  std::string clip, low_clip;
  bool ptz = false;
  FrameIds frame_ids = FrameIds::Stream;
  TGUID zone_id;                            // null: no privacy zone
  std::vector<std::pair<int, int>> zone;    // its polygon
};

struct BranchConfig {
  TGUID id;  // null: the default child ID
  std::string host;
  int port = 0;  // 0: the branch has no server
  TGUID server_id;
};

struct SiteConfig {
  TGUID site_id;
  TGUID server_id;
  std::string name = "Simulated Site";
  std::string description = "Simulated site server";
  std::string host = "127.0.0.1";
  std::string external_host;
  int servers = 1;
  int recording_width = 160, recording_height = 120;
  bool version2 = true;
  std::string fixtures_dir;  // absolute or relative to the working folder; empty: none
  SiteUsers users;
  std::optional<TVqBuiltInCommunicationUser> gateway_user;  // from `keys`; none: unknown here
  std::vector<CameraConfig> cameras;
  RtspUsers rtsp;
  EventRights event_rights;
  BranchConfig branch;
};

// Reads the file; raises std::runtime_error "<file>:<line>: <what>" on a line it cannot use,
// or when the file cannot be read. IDs not given are made new.
SiteConfig LoadSiteConfig(const std::string& path);
// The defaults with new IDs (no users, no fixtures).
SiteConfig DefaultSiteConfig();

}  // namespace vq::tools
