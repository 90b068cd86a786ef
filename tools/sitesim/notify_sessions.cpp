/*
 * Keeps the list of open notification sessions and sends test datagrams to them on request. A
 * session joins the list once it is connected and leaves it on disconnect. HandleRequest works on
 * a copy of that list, so lock_ is not held while datagrams go out.
 */
#include "sitesim/notify_sessions.h"

#include <algorithm>

#include "data/vq_data.h"
#include "sitesim/activity_log.h"
#include "sitesim/site_errors.h"

namespace vq::tools {

TVqSessionAdmission NotifySessions::OnSessionConnecting(const TVqSessionInfo& info, const IVqDataPtr&) {
  TVqSessionAdmission admission;
  admission.Events = shared_from_this();
  // The callback must not keep this object alive, so it takes a weak reference and does nothing
  // once the object is gone.
  std::weak_ptr<NotifySessions> weak = shared_from_this();
  const std::string user = info.FLogin ? Printable(info.FLogin->GetLoginName()) : std::string("?");
  admission.OnConnected = [weak, user](const IVqSessionPtr& session) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> g(self->lock_);
      self->sessions_.push_back(session);
    }
    Report("opened ClientNotifyMgr session of " + user);
  };
  return admission;
}

void NotifySessions::OnRequest(const IVqRequestPtr& request) {
  request->SendError(EVqSite("The notification session takes no requests."));
}

void NotifySessions::OnDisconnect(const IVqSessionPtr& session) {
  {
    std::lock_guard<std::mutex> g(lock_);
    sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
  }
  Report("closed ClientNotifyMgr session");
}

std::vector<IVqSessionPtr> NotifySessions::Sessions() const {
  std::lock_guard<std::mutex> g(lock_);
  return sessions_;
}

bool NotifySessions::HandleRequest(const IVqRequestPtr& request) {
  if (request->GetCommand() != "SiteSimNotify") return false;
  IVqDataPtr data = request->GetData();
  if (!data) data = CreateVqData();
  const int count = data->ReadInteger("Count", 1);
  // Zero is accepted and answers Sent 0.
  if (count < 0 || count > kMaxCount) throw EVqSite("SiteSimNotify: Count out of range.");
  int sent = 0;
  for (const IVqSessionPtr& session : Sessions()) {
    for (int i = 0; i < count; ++i) {
      IVqDataPtr notify = CreateVqData();
      notify->WriteString("ComponentID", data->ReadString("ComponentID"));
      notify->WriteString("Command", data->ReadString("Command"));
      // The payload is cloned for each datagram, so writing "Seq" leaves the request's own data
      // unchanged.
      IVqDataPtr payload = data->ReadVqData("Data")->Clone();
      payload->WriteInteger("Seq", i);
      notify->WriteVqData("Data", payload);
      try {
        session->SendDatagram("Notify", notify);
        // Counted after the send returns: two open sessions and Count 3 give Sent 6, and a session
        // that fails on its second datagram adds 1.
        ++sent;
      } catch (const std::exception&) {
        break;  // that session is gone; the others still get theirs
      }
    }
  }
  IVqDataPtr answer = CreateVqData();
  answer->WriteInteger("Sent", sent);
  request->SendResponse(answer);
  return true;
}

}  // namespace vq::tools
