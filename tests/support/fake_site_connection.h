// The site connection the client managers' tests talk to: calls answered from a table and
// recorded, sessions whose events the test fires, and the "Notify" datagrams a server sends.
// Used by the tests of every layer whose components sit on a site connection (alarms, client,
// gateway, live, playback). Without GoogleTest; one instance per test, shared with the
// components under test, thread-safe where the components call it from their workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "comm/session/session_intf.h"
#include "data/vq_data.h"
#include "site/site_connection_intf.h"
#include "support/site_connection_stand_in.h"

namespace vq::testing {

class FakeDatagram final : public IVqDatagram {
 public:
  FakeDatagram(std::string command, IVqDataPtr data) : command_(std::move(command)), data_(std::move(data)) {}
  IVqSessionPtr GetSession() const override { return nullptr; }
  TGUID GetUserID() const override { return {}; }
  const std::string& GetCommand() const override { return command_; }
  IVqDataPtr GetData() const override { return data_; }
  int32_t GetMessageSize() const override { return 0; }

 private:
  std::string command_;
  IVqDataPtr data_;
};

// A "Notify" for the component with the command inside "Data".
inline IVqDatagramPtr MakeNotify(const std::string& component_id, const std::string& nested_command, int seq = 0) {
  IVqDataPtr data = CreateVqData();
  data->WriteString("ComponentID", component_id);
  IVqDataPtr payload = data->WriteVqData("Data");
  payload->WriteString("Command", nested_command);
  payload->WriteInteger("Seq", seq);
  return std::make_shared<FakeDatagram>("Notify", data);
}

// A started client session whose events the test fires.
class FakeSession final : public IVqClientSession {
 public:
  TGUID GetSessionID() const override { return {}; }
  std::string GetSessionKey() const override { return key; }
  IVqLoginPtr GetLogin() const override { return nullptr; }
  IVqClientLoginPtr GetClientLogin() const override { return nullptr; }
  bool GetConnected() const override { return !disconnected; }
  bool GetIsSecure() const override { return false; }
  TVqHostInfo GetPeerHost() const override { return {}; }
  TGUID GetUserID() const override { return {}; }
  int32_t GetTimeoutInSeconds() const override { return 0; }
  void SetTimeoutInSeconds(int32_t) override {}
  void SendDatagram(const std::string&, const IVqDataPtr&) override {}
  IVqDataPtr SendRequest(const std::string& command, const IVqDataPtr& data, int32_t) override {
    return on_request ? on_request(command, data) : nullptr;
  }
  // A test that sets on_request_async decides when (or whether) each answer comes.
  void SendRequestAsync(const std::string& command, const IVqDataPtr& data, int32_t timeout_s,
                        TVqRequestCompletion done) override {
    if (on_request_async) return on_request_async(command, data, std::move(done));
    IVqSession::SendRequestAsync(command, data, timeout_s, std::move(done));
  }
  void SendDatagramAs(const TGUID&, const std::string&, const IVqDataPtr&) override {}
  IVqDataPtr SendRequestAs(const TGUID&, const std::string&, const IVqDataPtr&, int32_t) override { return nullptr; }
  void Disconnect() override {
    disconnected = true;
    if (on_disconnect) on_disconnect();
  }
  void Start(const IVqSessionEventsPtr& e) override { events = e; }
  // The server drops the session.
  void Drop() {
    disconnected = true;
    events->OnDisconnect(nullptr);
  }

  std::string key;
  std::string thread_name;
  TGUID server_id;
  std::function<IVqDataPtr(const std::string& command, const IVqDataPtr& data)> on_request;
  std::function<void(const std::string& command, const IVqDataPtr& data, TVqRequestCompletion done)> on_request_async;
  // Runs on the thread that ends the session, after it is marked disconnected.
  std::function<void()> on_disconnect;
  IVqSessionEventsPtr events;
  std::atomic<bool> disconnected{false};
};

// The site connection as the managers use it: calls answered from `replies` (a missing
// entry raises), every call recorded as "Component.Procedure", and sessions made as
// FakeSession.
class FakeSiteConnection final : public SiteConnectionStandIn, public IVqClientNotifyEvents {
 public:
  FakeSiteConnection() {
    site_id = *TryStringToGUID("{C1E07000-0000-4000-8000-000000000001}");
    primary_id = *TryStringToGUID("{C1E07000-0000-4000-8000-000000000100}");
    display_name = "Main";
    description = "HQ";
    address = TVqNetworkAddress{"10.0.0.5", 53540};
  }
  std::string GetClassName() const override { return "FakeSiteConnection"; }
  IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& key,
                                    const std::string& thread_name) override {
    std::lock_guard<std::mutex> g(lock_);
    ++session_attempts;
    if (refuse_sessions) throw std::runtime_error("not connected");
    auto session = std::make_shared<FakeSession>();
    session->key = key;
    session->thread_name = thread_name;
    session->server_id = server_id;
    session->on_request = session_requests;
    sessions.push_back(session);
    return session;
  }
  using SiteConnectionStandIn::CreateSession;
  bool CheckRight(const std::string& right) override { return right.empty() || granted.count(right) > 0; }
  void OnNotify(const std::string& component_id, const std::string& command, const IVqDataPtr& data) override {
    if (auto component = GetComponent(component_id)) component->OnNotify(command, data);
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> g(lock_);
    return calls;
  }
  // How many times "Component.Procedure" was called.
  size_t CallsOf(const std::string& key) const {
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (const std::string& call : calls) n += call == key;
    return n;
  }
  // The request document of the last call of "Component.Procedure" (null for none or no call).
  IVqDataPtr LastRequestOf(const std::string& key) const {
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = calls.size(); i-- > 0;) {
      if (calls[i] == key) return requests[i];
    }
    return nullptr;
  }
  // The request documents of the calls, in the same order (null for none).
  std::vector<IVqDataPtr> Requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests;
  }
  std::vector<std::shared_ptr<FakeSession>> Sessions() const {
    std::lock_guard<std::mutex> g(lock_);
    return sessions;
  }
  void SetReply(const std::string& key, IVqDataPtr reply) {
    std::lock_guard<std::mutex> g(lock_);
    replies[key] = std::move(reply);
  }
  // The call is refused again from now on.
  void RemoveReply(const std::string& key) {
    std::lock_guard<std::mutex> g(lock_);
    replies.erase(key);
  }

  std::set<std::string> granted;
  // Answers the requests of the sessions made from now on.
  std::function<IVqDataPtr(const std::string& command, const IVqDataPtr& data)> session_requests;
  std::atomic<bool> refuse_sessions{false};
  std::atomic<int> session_attempts{0};  // CreateSession calls, refused ones included

 private:
  IVqDataPtr Answer(const std::string& component_id, const std::string& proc_name, const IVqDataPtr& data) override {
    const std::string key = component_id + "." + proc_name;
    std::lock_guard<std::mutex> g(lock_);
    calls.push_back(key);
    requests.push_back(data ? data->Clone() : nullptr);
    auto it = replies.find(key);
    if (it == replies.end()) throw std::runtime_error("refused: " + key);
    return it->second ? it->second->Clone() : nullptr;
  }

  mutable std::mutex lock_;
  std::map<std::string, IVqDataPtr> replies;
  std::vector<std::string> calls;
  std::vector<IVqDataPtr> requests;
  std::vector<std::shared_ptr<FakeSession>> sessions;
};

// Params naming the fake as site connection and registry.
inline TVqClientSiteComponentCreateParams ParamsOf(const std::shared_ptr<FakeSiteConnection>& site) {
  TVqClientSiteComponentCreateParams params;
  params.FSiteConnection = site;
  params.FComponentRegistry = site.get();
  return params;
}

}  // namespace vq::testing
