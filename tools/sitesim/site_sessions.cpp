/*
 * Admits "SiteManager" sessions, keeps a list of the open ones and hands their requests to the
 * request handler. A session enters the list when its connection completes, not at admission, and
 * leaves it on disconnect; one lock guards the list.
 */
#include "sitesim/site_sessions.h"

#include <algorithm>

#include "data/vq_data.h"
#include "sitesim/activity_log.h"
#include "sitesim/site_errors.h"

namespace vq::tools {
namespace {

std::string Describe(const TVqSessionInfo& info) {
  std::string user = info.FLogin ? Printable(info.FLogin->GetLoginName()) : std::string("?");
  return info.FSessionKey + " session of " + user + " from " + info.GetPeerHost().NetworkAddress.ToString();
}

}  // namespace

// ---- SiteManager -----------------------------------------------------------------------------

TVqSessionAdmission SiteManagerSessions::OnSessionConnecting(const TVqSessionInfo& info, const IVqDataPtr&) {
  TVqSessionAdmission admission;
  admission.UserResponse = CreateVqData();
  admission.UserResponse->WriteBoolean("Version2", handler_.Identity().version2);
  admission.Events = shared_from_this();
  // The callback holds the manager weakly, so it does nothing if the manager is gone by the time
  // the session connects.
  std::weak_ptr<SiteManagerSessions> weak = shared_from_this();
  const std::string what = Describe(info);
  admission.OnConnected = [weak, what](const IVqSessionPtr& session) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> g(self->lock_);
      // A session announced twice is listed once.
      if (std::find(self->sessions_.begin(), self->sessions_.end(), session) == self->sessions_.end()) {
        self->sessions_.push_back(session);
      }
    }
    Report("opened " + what);
  };
  return admission;
}

// Exceptions are let through on purpose: the session layer turns them into the error answer.
void SiteManagerSessions::OnRequest(const IVqRequestPtr& request) { handler_.Handle(request); }

void SiteManagerSessions::OnDisconnect(const IVqSessionPtr& session) {
  {
    std::lock_guard<std::mutex> g(lock_);
    sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
  }
  Report("closed SiteManager session from " + session->GetPeerHost().NetworkAddress.ToString());
}

// Returns a copy, so callers can walk it without the lock; a session in it may have closed
// meanwhile.
std::vector<IVqSessionPtr> SiteManagerSessions::Sessions() const {
  std::lock_guard<std::mutex> g(lock_);
  return sessions_;
}

}  // namespace vq::tools
