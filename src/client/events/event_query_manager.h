// The "EventQueryManager" component: searches the events the site's servers have stored. A query
// of a named kind ("AllEvents", "Traffic", ...) becomes one request document; the query object
// opens one "EventQueryManager" session per detector and server (each told its detector as
// "DetectorID"), gathers the events the servers push back in "Events" datagrams into one list
// sorted by event time, and reports completion once, when every session has finished or the
// query was stopped. A manager runs one query at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/component/client_component.h"
#include "comm/session/session_intf.h"
#include "core/clock.h"
#include "core/guid_array.h"
#include "events/event.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqClientEventQueryManager, EVqClientSiteComponent);

enum TVqEventQueryDirection : uint8_t { eqdForward, eqdBackward };
extern const TVqEnumInfo kEventQueryDirectionInfo;

class TVqEventQuery;
using IVqEventQueryPtr = std::shared_ptr<TVqEventQuery>;

// Notification codes of a query: completed (parameter 0), progress (thousandths of a percent).
inline constexpr int kEventQueryCompleted = 1;
inline constexpr int kEventQueryProgress = 2;
// Called once with kEventQueryCompleted, on the thread that completes the query; source is null
// when a query that is being destroyed completes.
using TVqEventQueryCallback = std::function<void(const IVqEventQueryPtr& source, int event, int param)>;

struct TVqEventQueryParams {
  TUTCTime FStartTime = 0;
  TUTCTime FEndTime = 0;
  int32_t FCacheEventCount = 0;
  bool FCompression = false;
};

struct TVqEventQueryCountParams {
  TUTCTime FStartTime = 0;
  TVqEventQueryDirection FDirection = eqdForward;
  int32_t FEventCount = 0;
  bool FCompression = false;
  int32_t FCacheEventCount = 0;
  TVqEventQueryCallback FFinishCallback;
};

// The site connection a query opens its sessions through (the site connection itself; tests
// give their own).
class IVqEventQuerySite {
 public:
  virtual ~IVqEventQuerySite() = default;
  virtual TGUID GetSiteID() const = 0;
  virtual TGUIDArray GetServerIDs() const = 0;
  virtual IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& session_key,
                                            const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                            const std::string& thread_name) = 0;
};
using IVqEventQuerySitePtr = std::shared_ptr<IVqEventQuerySite>;

// Results: event time to events, ascending; equal times all kept, the later arrival first.
using TVqEventQueryResults = std::vector<std::pair<TUTCTime, IVqEventPtr>>;

class TVqEventQuery final : public IVqSessionEvents, public std::enable_shared_from_this<TVqEventQuery> {
 public:
  // A query reads at most this many events; later ones are dropped (logged once), so a server
  // that never stops sending cannot grow the client without bound.
  static constexpr size_t kMaxResultEvents = 100000;
  // Tries to open each session, this far apart.
  static constexpr int kSessionTries = 10;
  static constexpr uint32_t kSessionRetryMs = 100;
  // How long a stop waits for the servers' answers (every session is asked at once): servers
  // that do not answer must not hold the caller (a phone's call) for a time-out per session.
  static constexpr int32_t kStopTimeoutS = 10;

  explicit TVqEventQuery(TVqEventQueryCallback finish_callback = nullptr);
  ~TVqEventQuery() override;

  // Opens the sessions (one per detector of "QueryData"/"Detectors" and server). Raises
  // EVqClientEventQueryManager "No sessions created" when none opened; completion is reported
  // before any exception leaves.
  void Connect(const IVqEventQuerySitePtr& site, const IVqDataPtr& request);
  // Sends "Stop" to every session still open, disconnects it and reports completion (once).
  void StopAndComplete();
  void StopIfNotCompleted();
  bool Completed() const;
  int CompleteCount() const;
  int SessionCount() const { return session_count_.load(); }
  // A copy of the results so far, oldest first.
  TVqEventQueryResults Results() const;
  TUTCTime StartTime() const { return start_time_; }
  TUTCTime EndTime() const { return end_time_; }
  TUTCTime FirstDataTime() const;
  TUTCTime LastDataTime() const;
  void SetFinishCallback(TVqEventQueryCallback callback);
  // Progress reports (code 2); optional.
  void SetProgressCallback(std::function<void(int param)> callback);
  IVqDataPtr GetDebugData() const;

  // IVqSessionEvents
  void OnRequest(const IVqRequestPtr&) override {}
  void OnDatagram(const IVqDatagramPtr& datagram) override;
  void OnDisconnect(const IVqSessionPtr& session) override;

 private:
  void ProcessEventsDatagram(const IVqDatagramPtr& datagram, bool& completed, TUTCTime& recent_time);
  void AddResultEvent(const IVqEventPtr& event);
  void ReportProgress(TUTCTime recent_time);
  void NotifyOwner(int event, int param);

  std::atomic<int32_t> complete_sent_{0};
  mutable std::recursive_mutex sessions_lock_;
  std::vector<IVqSessionPtr> active_sessions_;
  mutable std::mutex events_lock_;
  TVqEventQueryResults events_;
  bool overflow_logged_ = false;
  std::atomic<int32_t> session_count_{0};
  TUTCTime start_time_ = 0, end_time_ = 0;
  TGUID site_id_;
  mutable std::mutex callback_lock_;
  TVqEventQueryCallback finish_callback_;
  std::function<void(int)> progress_callback_;
};

class TVqClientEventQueryManager final : public TVqClientSiteComponent {
 public:
  static constexpr const char* kComponentID = "EventQueryManager";
  using TVqClientSiteComponent::TVqClientSiteComponent;
  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientEventQueryManager"; }
  IVqDataPtr GetDebugData() override;
  // Asks the primary which query commands and features it has ("GetRegisteredCommands").
  void OnSiteConnect() override;
  // Stops the running query.
  void OnSiteDisconnect() override;

  bool CommandSupported(const std::string& command) const;
  bool FeatureSupported(const std::string& feature) const;
  bool IsQueryInProgress() const;
  void Stop();

  // The longest range a time-range query may search: a range is refused (before anything is
  // sent) when its end is before its start, its start before 0 or it spans more than this.
  static constexpr int64_t kMaxQuerySpanDays = 366;

  IVqEventQueryPtr StartAllEventsQuery(const TVqEventQueryParams& params, const TGUIDArray& detectors,
                                       TVqEventQueryCallback on_finish);
  IVqEventQueryPtr StartAllEventsCountQuery(const TVqEventQueryCountParams& params, const TGUIDArray& detectors,
                                            const IVqDataPtr& filter_data);
  // The other kinds over a time range: "QueryData" gets the kind's own items after the range's.
  IVqEventQueryPtr StartAllEventsFilterQuery(const TVqEventQueryParams& params, const TGUIDArray& detectors,
                                             const IVqDataPtr& filter_data);
  IVqEventQueryPtr StartTrafficQuery(const TVqEventQueryParams& params, const TGUIDArray& detectors);
  IVqEventQueryPtr StartLicensePlateQuery(const TVqEventQueryParams& params, const TGUIDArray& detectors,
                                          const IVqDataPtr& filter_data);
  IVqEventQueryPtr StartPeopleCounterQuery(const TVqEventQueryParams& params, const TGUIDArray& detectors);
  IVqEventQueryPtr StartObjectCounterQuery(const TVqEventQueryParams& params, const TGUIDArray& detectors,
                                           const std::vector<int32_t>& event_codes);
  IVqEventQueryPtr StartFaceCounterQuery(const TVqEventQueryParams& params, const TGUIDArray& detectors);
  IVqEventQueryPtr StartFaceCounterFilterQuery(const TVqEventQueryParams& params, const TGUIDArray& detectors,
                                               bool male, bool female, int32_t min_age, int32_t max_age,
                                               bool include_age_less);

  // Where the queries open their sessions; the component's site connection unless set (tests).
  void SetQuerySite(IVqEventQuerySitePtr site);

 private:
  IVqEventQueryPtr StartQuery(const std::string& command, const IVqDataPtr& query_data, bool compression,
                              TVqEventQueryCallback on_finish);
  IVqEventQuerySitePtr QuerySite();
  static IVqDataPtr CreateQueryData(const TVqEventQueryParams& params, const TGUIDArray& detectors);

  mutable std::mutex lock_;
  std::vector<std::string> features_, supported_commands_;
  IVqEventQueryPtr recent_query_;
  IVqEventQuerySitePtr query_site_;
};
using IVqClientEventQueryManagerPtr = std::shared_ptr<TVqClientEventQueryManager>;

}  // namespace vq
