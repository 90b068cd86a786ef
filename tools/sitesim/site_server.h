// One server of the simulated site: one communication manager listening on a port, checking
// logins against the configured users, serving "SiteManager" and "Stream" sessions (the latter
// through the system's stream writer, made at each start). A site of
// several servers (site_cluster.h) runs one per server; each can be stopped and started again
// on the same port. Later steps grow it into a whole site (registered procedures with state,
// notifications, video streams, playback) by adding handlers beside the fixtures.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "comm/manager/communication.h"
#include "sitesim/event_query_sessions.h"
#include "sitesim/event_source.h"
#include "sitesim/file_repository_sessions.h"
#include "sitesim/fixture_store.h"
#include "sitesim/notify_sessions.h"
#include "sitesim/playback_sessions.h"
#include "sitesim/port_hold.h"
#include "sitesim/site_config.h"
#include "sitesim/site_requests.h"
#include "sitesim/site_sessions.h"
#include "sitesim/stream_output.h"
#include "sitesim/video_source.h"
#include "sitesim/tls_files.h"

namespace vq::tools {

struct SiteServerOptions {
  int32_t port = 53540;  // 0: any free port (see SiteServer::Port)
  std::string bind_address;  // the IPv4 address to listen on; empty: every address
  TVqCommunicationSSLSupport tls_level = csAvoidSSL;
  TlsFiles tls;
  SiteConfig config;
  // This server's ID (the configuration's server ID when null) and place in the site.
  TGUID server_id;
  SiteRequestHooks hooks;
  // The site's servers for the join answers; empty: this server alone.
  std::function<std::vector<SiteServerEntry>()> topology;
  // The site's cameras (shared by its servers); null: none.
  std::shared_ptr<CameraSite> cameras;
  // Their recordings (shared by the servers); null: this server records nothing.
  std::shared_ptr<PlaybackRecordings> recordings;
};

class SiteServer {
 public:
  explicit SiteServer(SiteServerOptions options);
  ~SiteServer();
  SiteServer(const SiteServer&) = delete;
  SiteServer& operator=(const SiteServer&) = delete;

  // Loads the fixtures, sets up TLS and starts listening. Raises std::runtime_error (or the
  // communication layer's error) when any of it fails; nothing is left listening then.
  void Start();
  // Closes every link and waits for their tasks. Idempotent; also run by the destructor. A
  // later Start listens on the same port again: the port stays bound meanwhile (port_hold.h).
  void Stop();
  bool Running() const { return running_.load(); }

  int32_t Port() const { return port_.load(); }
  SiteIdentity Identity() const;
  // The site's name in every later join and "GetSiteInfo" answer (in place of the configured one).
  void SetSiteName(const std::string& name);
  FixtureStore& Fixtures() { return fixtures_; }
  // The stream writer while running, else null.
  IVqStreamWriterControlPtr Streams() const { return streams_->Get(); }
  EventSource& Events() { return *events_; }
  VideoSource& Video() { return *video_; }

 private:
  static SiteRequestHooks WithNotifications(SiteRequestHooks hooks, SiteServer* self);

  SiteServerOptions options_;
  std::atomic<int32_t> port_{0};
  std::atomic<bool> running_{false};
  PortHold port_hold_;  // while stopped
  mutable std::mutex name_lock_;
  std::optional<std::string> site_name_;  // set: renamed
  FixtureStore fixtures_;
  SiteRequestHandler handler_;
  std::shared_ptr<SiteManagerSessions> site_manager_;
  std::shared_ptr<StreamOutput> streams_ = std::make_shared<StreamOutput>();
  std::unique_ptr<EventSource> events_;
  std::unique_ptr<VideoSource> video_;
  std::shared_ptr<NotifySessions> notify_ = std::make_shared<NotifySessions>();
  std::shared_ptr<FileRepositorySessions> files_;
  std::shared_ptr<EventQuerySessions> event_queries_;
  IVqLoginEventsPtr login_events_;
  IVqCommunicationPtr communication_;
};

}  // namespace vq::tools
