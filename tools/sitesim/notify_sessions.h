// The "ClientNotifyMgr" sessions of a simulated server: every logged-in user may open one, and
// the request "SiteSimNotify" {ComponentID, Command, Data, Count (default 1)} on a
// "SiteManager" session sends that many "Notify" datagrams {ComponentID, Command, Data (with
// "Seq" 0..Count-1 added)} to every open notification session, answering {Sent: datagrams
// sent}. Opening and closing are written to the activity log.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "comm/session/session_intf.h"

namespace vq::tools {

class NotifySessions final : public IVqSessionManager,
                             public IVqSessionEvents,
                             public std::enable_shared_from_this<NotifySessions> {
 public:
  // Most datagrams one request may ask for.
  static constexpr int kMaxCount = 100000;

  TVqSessionAdmission OnSessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) override;
  void OnRequest(const IVqRequestPtr& request) override;
  void OnDatagram(const IVqDatagramPtr&) override {}
  void OnDisconnect(const IVqSessionPtr& session) override;

  // Answers "SiteSimNotify"; false for any other request.
  bool HandleRequest(const IVqRequestPtr& request);

 private:
  std::vector<IVqSessionPtr> Sessions() const;

  mutable std::mutex lock_;
  std::vector<IVqSessionPtr> sessions_;
};

}  // namespace vq::tools
