// A connection manager whose only working call is CreateSession, given by the test: what the
// stream readers and the client event monitoring need of one, without a site behind it.
#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>

#include "site/connection_manager.h"

namespace vq::testing {

// Passes each session request to a callable that the test installs, and answers the rest of the
// interface with empty values, no-ops or exceptions. A request enters through CreateSession, which
// records its filter under a mutex and then runs the callable with the mutex released; LastFilter
// reads the record under the same mutex. No lock guards create_session itself, so a test must
// assign it before other threads start asking for sessions.
class FakeConnectionManager : public IVqConnectionManager {
 public:
  // Left empty, it makes CreateSession throw. It runs on the requesting thread and can run on
  // several at once, so a callable that changes shared state needs its own locking.
  std::function<IVqClientSessionPtr(const TGUID& site_id, const TGUID& server_id, const std::string& key)> create_session;
  // What the last session asked for was to stay packed (set before create_session runs). Any
  // thread: stream readers' connect workers ask for sessions many at once.
  TVqDataLoadFromStreamPackedFilter LastFilter() const {
    // The result is copied while the lock is held, so a session requested later cannot alter what
    // the caller got. Before the first request it is a default-constructed filter.
    std::lock_guard<std::mutex> g(filter_lock_);
    return last_filter_;
  }

  using IVqConnectionManager::CreateSession;
  // An override alone would hide the base class's other CreateSession overloads from code that
  // holds the fake by its own type; the using-declaration keeps them callable.
  IVqClientSessionPtr CreateSession(const TGUID& site_id, const TGUID& server_id, const std::string& key,
                                    const std::string&, const IVqDataPoolFromPoolPtr&,
                                    const TVqDataLoadFromStreamPackedFilter& filter) override {
    // Thrown before the filter is stored, so a refused request leaves LastFilter as it was.
    if (!create_session) throw std::runtime_error("no sessions here");
    {
      // The inner scope frees the mutex before the callable runs: a callable that calls LastFilter
      // would otherwise lock the same non-recursive mutex twice.
      std::lock_guard<std::mutex> g(filter_lock_);
      last_filter_ = filter;
    }
    return create_session(site_id, server_id, key);
  }
  IVqDataPtr GetDebugData() override { return nullptr; }
  TGUID GetDefaultConnectionDescID() const override { return {}; }
  void SetDefaultConnectionDescID(const TGUID&) override {}
  std::string GetLoginName() const override { return {}; }
  TPasswordWithText GetPassword() const override { return {}; }
  TGUID GetConnectedSiteConnectionDescID() const override { return {}; }
  void Save() override {}
  IVqSiteConnectionDescPtr GetSiteConnectionDesc(const TGUID&) const override { return nullptr; }
  // Throws where GetSiteConnectionDesc returns null, so a caller that gets here stops at once.
  IVqSiteConnectionDescPtr GetVerifiedSiteConnectionDesc(const TGUID&) const override {
    throw std::runtime_error("no descriptors here");
  }
  TVqSiteConnectionDescArray GetSiteConnectionDescs() const override { return {}; }
  void AddNewSiteConnectionDesc(const IVqSiteConnectionDescPtr&) override {}
  void DeleteSiteConnectionDesc(const TGUID&) override {}
  void SiteNameChanged(const TGUID&) override {}
  void ShowConnections() override {}
  IVqSiteConnectionPtr GetPrimarySiteConnection() const override { return nullptr; }
  void SetPrimarySiteConnection(const IVqSiteConnectionPtr&) override {}
  IVqDomainSitePtr GetRootSite() const override { return nullptr; }
  bool GetConnected() const override { return false; }
  void AddNewSiteConnectionToList(const IVqSiteConnectionPtr&, bool) override {}
  void DeleteSiteConnectionFromList(const IVqSiteConnectionPtr&) override {}
  bool MultiSiteConnection() const override { return false; }
  std::vector<IVqSiteConnectionPtr> GetSiteConnections() const override { return {}; }
  IVqSiteConnectionPtr GetSiteConnection(const TGUID&) const override { return nullptr; }
  IVqSiteConnectionPtr GetAliveSiteConnection(const TGUID&) override { return nullptr; }
  TGUIDArray GetConnectedSiteIDs() const override { return {}; }
  IVqDataPtr CallRegisteredProc(const TGUID&, const TGUID&, const std::string&, const std::string&, const IVqDataPtr&,
                                int32_t) override {
    throw std::runtime_error("no site here");
  }
  IVqDataPtr CallRegisteredProc(const TGUID&, const std::string&, const std::string&, const IVqDataPtr&,
                                int32_t) override {
    throw std::runtime_error("no site here");
  }
  void RefreshDomainTree() override {}
  void NotifySiteChangeEvent(const TGUID&, TVqSiteChangeEventAction) override {}
  void SubscribeSiteChangeEvent(const TVqSiteChangeEvent&) override {}
  void UnsubscribeSiteChangeEvent(const void*) override {}
  void SubscribeSiteConnectionEvents(const IVqSiteConnectionEventsPtr&) override {}
  void UnsubscribeSiteConnectionEvents(const IVqSiteConnectionEventsPtr&) override {}
  IVqSiteConnectionPtr ConnectToSite(const TGUID&) override { throw std::runtime_error("no site here"); }
  void DisconnectFromSite(const TGUID&) override {}
  void Disconnect() override {}
  void DisconnectSiteConnection(const IVqSiteConnectionPtr&) override {}

 private:
  // Mutable because LastFilter is const and still has to lock it.
  mutable std::mutex filter_lock_;
  TVqDataLoadFromStreamPackedFilter last_filter_;
};

}  // namespace vq::testing
