// The "SiteManager" session manager of the simulated site: its sessions carry the site's
// requests (site_requests.h). Called by the communication manager on link tasks and session
// reader threads. "Stream" sessions are the system's own stream writer's (stream_output.h).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "comm/session/session_intf.h"
#include "sitesim/site_requests.h"

namespace vq::tools {

class SiteManagerSessions final : public IVqSessionManager,
                                  public IVqSessionEvents,
                                  public std::enable_shared_from_this<SiteManagerSessions> {
 public:
  explicit SiteManagerSessions(const SiteRequestHandler& handler) : handler_(handler) {}

  // Accepts every session of a logged-in user; answers {Version2} (true unless configured off).
  TVqSessionAdmission OnSessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) override;
  void OnRequest(const IVqRequestPtr& request) override;
  void OnDatagram(const IVqDatagramPtr& datagram) override {}
  void OnDisconnect(const IVqSessionPtr& session) override;

  // The started sessions (for notifications).
  std::vector<IVqSessionPtr> Sessions() const;

 private:
  const SiteRequestHandler& handler_;
  mutable std::mutex lock_;
  std::vector<IVqSessionPtr> sessions_;
};

}  // namespace vq::tools
