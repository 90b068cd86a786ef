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
  std::weak_ptr<SiteManagerSessions> weak = shared_from_this();
  const std::string what = Describe(info);
  admission.OnConnected = [weak, what](const IVqSessionPtr& session) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> g(self->lock_);
      if (std::find(self->sessions_.begin(), self->sessions_.end(), session) == self->sessions_.end()) {
        self->sessions_.push_back(session);
      }
    }
    Report("opened " + what);
  };
  return admission;
}

void SiteManagerSessions::OnRequest(const IVqRequestPtr& request) { handler_.Handle(request); }

void SiteManagerSessions::OnDisconnect(const IVqSessionPtr& session) {
  {
    std::lock_guard<std::mutex> g(lock_);
    sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
  }
  Report("closed SiteManager session from " + session->GetPeerHost().NetworkAddress.ToString());
}

std::vector<IVqSessionPtr> SiteManagerSessions::Sessions() const {
  std::lock_guard<std::mutex> g(lock_);
  return sessions_;
}

// ---- Stream ----------------------------------------------------------------------------------

TVqSessionAdmission StreamSessions::OnSessionConnecting(const TVqSessionInfo& info, const IVqDataPtr&) {
  const std::string what = Describe(info);
  return {nullptr, shared_from_this(), [what](const IVqSessionPtr&) { Report("opened " + what); }};
}

void StreamSessions::OnRequest(const IVqRequestPtr& request) {
  const std::string command = request->GetCommand();
  IVqSessionPtr session = request->GetSession();
  IVqDataPtr data = request->GetData();
  const TGUID stream_id = data ? data->ReadGUID("StreamID") : TGUID{};
  if (command == "CreateTCPStream") {
    {
      std::lock_guard<std::mutex> g(lock_);
      for (const auto& [id, bound] : bound_) {
        if (bound == session) throw EVqSite("Unknown Command: " + command);
      }
      bound_[stream_id] = session;
    }
    request->SendResponse(nullptr);
    Report("stream " + GUIDToString(stream_id) + " bound");
    return;
  }
  if (command == "CloseTCPStream") {
    IVqSessionPtr released;
    {
      std::lock_guard<std::mutex> g(lock_);
      bool bound_here = false;
      for (const auto& [id, bound] : bound_) bound_here = bound_here || bound == session;
      if (!bound_here) throw EVqSite("Unknown Command: " + command);
      auto it = bound_.find(stream_id);
      if (it != bound_.end()) {
        released = it->second;
        bound_.erase(it);
      }
    }
    request->SendResponse(nullptr);
    if (released) {
      Report("stream " + GUIDToString(stream_id) + " closed");
      released->Disconnect();
    }
    return;
  }
  throw EVqSite("Unknown Command: " + Printable(command));
}

void StreamSessions::OnDisconnect(const IVqSessionPtr& session) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = bound_.begin(); it != bound_.end();) {
    it = it->second == session ? bound_.erase(it) : std::next(it);
  }
}

IVqSessionPtr StreamSessions::Find(const TGUID& stream_id) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = bound_.find(stream_id);
  return it == bound_.end() ? nullptr : it->second;
}

size_t StreamSessions::BoundCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return bound_.size();
}

}  // namespace vq::tools
