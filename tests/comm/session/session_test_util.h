// What the session tests share: a user check that accepts everyone as one user, a recorder of
// session events, a session manager that records what it admits.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "comm/session/comm_manager_errors.h"
#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "data/vq_data.h"
#include "support/eventually.h"

namespace vq::testing {

class AcceptAll : public IVqCommUserAuthentication {
 public:
  TGUID user = CreateGUID();
  TVqAuthenticationResult Authenticate(const TGUID&, const TVqNetworkAddress&, const std::string&, const TPasswordWithText&,
                       TGUID& user_id) override {
    user_id = user;
    return TVqAuthenticationResult::arAccepted;
  }
};

// Keeps what a session's owner is told; `answer`, when set, answers each request.
struct Recorder : IVqSessionEvents {
  std::mutex lock;
  std::vector<IVqRequestPtr> requests;
  std::vector<IVqDatagramPtr> datagrams;
  std::atomic<int> disconnects{0};
  std::function<void(const IVqRequestPtr&)> answer;
  void OnRequest(const IVqRequestPtr& r) override {
    if (answer) answer(r);
    std::lock_guard<std::mutex> g(lock);
    requests.push_back(r);
  }
  void OnDatagram(const IVqDatagramPtr& d) override {
    std::lock_guard<std::mutex> g(lock);
    datagrams.push_back(d);
  }
  void OnDisconnect(const IVqSessionPtr&) override { ++disconnects; }
  size_t Datagrams() {
    std::lock_guard<std::mutex> g(lock);
    return datagrams.size();
  }
};

// Admits every session (or, with `refuse` set, refuses it with that text, raised as the
// session-manager error a host raises for a refusal); keeps the user request it saw and the session once connected, whose owner
// events go to `events`. The admission answers with {"Version2": true}.
struct RecordingSessionManager : IVqSessionManager {
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  std::mutex lock;
  IVqSessionPtr session;
  std::string refuse;
  IVqDataPtr request_seen;
  TVqSessionAdmission OnSessionConnecting(const TVqSessionInfo&, const IVqDataPtr& user_request) override {
    if (!refuse.empty()) throw EVqCommSessionManager(refuse);
    request_seen = user_request;
    TVqSessionAdmission admission;
    admission.UserResponse = CreateVqData();
    admission.UserResponse->WriteBoolean("Version2", true);
    admission.Events = events;
    admission.OnConnected = [this](const IVqSessionPtr& s) {
      std::lock_guard<std::mutex> g(lock);
      session = s;
    };
    return admission;
  }
  // The connected session; null when none came.
  IVqSessionPtr Session() {
    IVqSessionPtr found;
    Eventually([&] {
      std::lock_guard<std::mutex> g(lock);
      found = session;
      return found != nullptr;
    });
    return found;
  }
};

}  // namespace vq::testing
