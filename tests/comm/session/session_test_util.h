// What the session tests share: a user check that accepts everyone as one user, a recorder of
// session events.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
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

}  // namespace vq::testing
