// The session managers of the simulated site: "SiteManager" sessions carry the site's
// requests (site_requests.h); "Stream" sessions are bound to a stream ID by
// "CreateTCPStream" and released by "CloseTCPStream", ready for the media a later step sends.
// Both are called by the communication manager on link tasks and session reader threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "comm/session/session_intf.h"
#include "core/guid.h"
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

class StreamSessions final : public IVqSessionManager,
                             public IVqSessionEvents,
                             public std::enable_shared_from_this<StreamSessions> {
 public:
  // Accepts every "Stream" session, with no user response.
  TVqSessionAdmission OnSessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) override;
  // "CreateTCPStream" {StreamID} on an unbound session binds it; "CloseTCPStream" {StreamID}
  // releases that stream's session (answered first, then disconnected). Anything else, or a
  // second bind, is refused with "Unknown Command: %s".
  void OnRequest(const IVqRequestPtr& request) override;
  void OnDatagram(const IVqDatagramPtr& datagram) override {}
  void OnDisconnect(const IVqSessionPtr& session) override;

  // The session bound to the stream ID, or null.
  IVqSessionPtr Find(const TGUID& stream_id) const;
  size_t BoundCount() const;

 private:
  mutable std::mutex lock_;
  std::map<TGUID, IVqSessionPtr> bound_;
};

}  // namespace vq::tools
