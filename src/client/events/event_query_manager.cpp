/*
 * Runs event queries against a site, with one session per detector and server, all feeding one
 * result list sorted by event time. The manager checks that the command is supported, builds the
 * request and starts a TVqEventQuery, whose Connect opens the sessions. Their datagrams come in
 * through OnDatagram, which stores the events and then either reports progress or closes a
 * completed session. When the last session goes, or on Stop, StopAndComplete ends the query and
 * sends the completion once. In a query, sessions_lock_ guards the sessions, events_lock_ the
 * results and callback_lock_ the callbacks, which are called with callback_lock_ free.
 */
#include "client/events/event_query_manager.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>

#include "core/debug_log.h"
#include "data/compressed_reply.h"
#include "data/vq_data.h"
#include "core/log_text.h"
#include "core/utc_time.h"
#include "site/site_connection_intf.h"

namespace vq {
namespace {

constexpr std::string_view kEventQueryDirectionNames[] = {"eqdForward", "eqdBackward"};
constexpr const char* kSessionKey = "EventQueryManager";

// The component's own site connection as the place the sessions open.
class TVqSiteConnectionQuerySite final : public IVqEventQuerySite {
 public:
  explicit TVqSiteConnectionQuerySite(IVqSiteConnectionPtr site) : site_(std::move(site)) {}
  TGUID GetSiteID() const override { return site_->GetSiteID(); }
  TGUIDArray GetServerIDs() const override { return site_->GetServerIDs(); }
  IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& session_key,
                                    const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                    const std::string& thread_name) override {
    return site_->CreateSession(server_id, session_key, user_request, user_response, thread_name);
  }

 private:
  const IVqSiteConnectionPtr site_;
};

// The query data with the caller's filter (a copy) as "Filters".
IVqDataPtr WithFilters(IVqDataPtr query_data, const IVqDataPtr& filter_data) {
  // Changes query_data in place and returns the same pointer, so the call can stand inside
  // StartQuery's arguments. Without a filter an empty "Filters" is written.
  query_data->WriteVqData("Filters", filter_data ? filter_data->Clone() : CreateVqData());
  return query_data;
}

void WaitMs(uint32_t ms) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  // Nothing notifies this local condition variable and the predicate stays false, so the wait ends
  // by time-out alone, measured by Clock().
  Clock().WaitFor(cv, lock, ms, [] { return false; });
}

}  // namespace

const TVqEnumInfo kEventQueryDirectionInfo{kEventQueryDirectionNames};

// ---- The query

TVqEventQuery::TVqEventQuery(TVqEventQueryCallback finish_callback) : finish_callback_(std::move(finish_callback)) {}

// An exception leaving a destructor would end the program, so a failed stop is logged instead.
// Sessions still listed are stopped here, which can hold the thread that drops the last reference
// for the Stop time-out.
TVqEventQuery::~TVqEventQuery() {
  try {
    StopIfNotCompleted();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

void TVqEventQuery::SetFinishCallback(TVqEventQueryCallback callback) {
  std::lock_guard<std::mutex> g(callback_lock_);
  finish_callback_ = std::move(callback);
}

void TVqEventQuery::SetProgressCallback(std::function<void(int)> callback) {
  std::lock_guard<std::mutex> g(callback_lock_);
  progress_callback_ = std::move(callback);
}

// Opens a session for each detector on each server: 2 detectors on 3 servers make 6. A pair that
// fails all its tries is logged and passed over; the query runs with the sessions it got, and
// having none is an error. The query must be owned by a shared_ptr, since shared_from_this() is
// handed to the sessions.
void TVqEventQuery::Connect(const IVqEventQuerySitePtr& site, const IVqDataPtr& request) {
  try {
    // Held until every pair has been tried. A session that ends early on another thread waits in
    // OnDisconnect, so it cannot find the list empty and complete the query while later sessions
    // are still to be opened.
    std::lock_guard<std::recursive_mutex> g(sessions_lock_);
    {
      std::lock_guard<std::mutex> e(events_lock_);
      events_.clear();
      overflow_logged_ = false;
    }
    session_count_.store(0);
    site_id_ = site->GetSiteID();
    IVqDataPtr query_data = request->ReadOrAddVqData("QueryData");
    start_time_ = query_data->ReadUTCTime("StartTime", 0);
    end_time_ = query_data->ReadUTCTime("EndTime", 0);
    const TGUIDArray detectors = query_data->ReadVqData("Detectors")->ReadGUIDs();
    for (const TGUID& detector : detectors) {
      // One request serves all sessions: each round overwrites "DetectorID" in its query data,
      // while the full "Detectors" list stays in it.
      query_data->WriteGUID("DetectorID", detector);
      for (const TGUID& server : site->GetServerIDs()) {
        for (int attempt = 1; attempt <= kSessionTries; ++attempt) {
          try {
            IVqDataPtr response;
            IVqClientSessionPtr session =
                site->CreateSession(server, kSessionKey, request, response, "EventQueryManager");
            if (!session) throw EVqClientEventQueryManager("No session made");
            active_sessions_.push_back(session);
            session->Start(shared_from_this());
            session_count_.fetch_add(1);
            break;
          } catch (const std::exception& e) {
            DebugPrintExceptionFmt(e, "Event query session %d/%d on server %s: ", attempt, kSessionTries,
                                   GUIDToString(server).c_str());
            if (attempt < kSessionTries) WaitMs(kSessionRetryMs);
          }
        }
      }
    }
    if (session_count_.load() < 1) throw EVqClientEventQueryManager("No sessions created");
  } catch (...) {
    // Leaving the try block released sessions_lock_, so waiting for the Stop answers does not
    // block other threads on it. The finish callback is called here too, before the exception
    // reaches the caller.
    StopAndComplete();
    throw;
  }
}

// A datagram that completes its session closes it through OnDisconnect and reports no progress;
// its events are stored before that, so the finish callback finds them in the results.
void TVqEventQuery::OnDatagram(const IVqDatagramPtr& datagram) {
  const std::string command = datagram->GetCommand();
  if (command != "Events") {
    DebugPrintFmt("Invalid datagram command: %s", LogTextPrefix(command).c_str());
    return;
  }
  bool completed = false;
  TUTCTime recent_time = 0;
  ProcessEventsDatagram(datagram, completed, recent_time);
  if (completed) {
    OnDisconnect(datagram->GetSession());
    return;
  }
  ReportProgress(recent_time);
}

// An "Error" is logged but does not end the session, and events that came with it are kept. Only
// "Completed" ends it, and that reads as false when absent.
void TVqEventQuery::ProcessEventsDatagram(const IVqDatagramPtr& datagram, bool& completed, TUTCTime& recent_time) {
  IVqDataPtr data = datagram->GetData();
  if (!data) data = CreateVqData();
  ClientDecompressResponse(data);
  IVqDataPtr events = data->ReadVqData("Events");
  for (int i = 0; i < events->GetCount(); ++i) {
    if (events->GetDataType(i) != dtVqData) continue;
    AddResultEvent(TVqEvent::Create(events->ReadVqData(i)));
  }
  if (data->Exists("Error")) {
    DebugPrintFmt("Event query error of the server: %s", LogTextPrefix(data->ReadText("Error")).c_str());
  }
  completed = data->ReadBoolean("Completed", false);
  recent_time = data->ReadUTCTime("RecentTime", 0);
}

// Keeps events_ sorted although sessions deliver independently: 10 and 30 from one, then 20 from
// another, are stored as 10, 20, 30. FirstDataTime and LastDataTime rely on this order. At
// kMaxResultEvents a new event is dropped whatever its time, and overflow_logged_ limits the log
// to one line until Connect clears it.
void TVqEventQuery::AddResultEvent(const IVqEventPtr& event) {
  std::lock_guard<std::mutex> g(events_lock_);
  if (events_.size() >= kMaxResultEvents) {
    if (!overflow_logged_) DebugPrintFmt("Event query holds %zu events: later events are dropped", events_.size());
    overflow_logged_ = true;
    return;
  }
  const TUTCTime time = event->GetEventTime();
  // Before those already stored with the same time.
  auto at = std::lower_bound(events_.begin(), events_.end(), time,
                             [](const auto& entry, TUTCTime t) { return entry.first < t; });
  events_.emplace(at, time, event);
}

// Adds the share of finished sessions to how far one time lies in the query's range, and sends
// thousandths of a percent. With 4 sessions, 3 finished and the last one halfway, that is 50 / 4 +
// 3 * 100 / 4 = 87.5, sent as 87500. With 2 of 4 finished no single time is used, and 50000 is
// sent.
void TVqEventQuery::ReportProgress(TUTCTime recent_time) {
  int active = 0;
  {
    std::lock_guard<std::recursive_mutex> g(sessions_lock_);
    active = static_cast<int>(active_sessions_.size());
  }
  const int n = session_count_.load();
  const int c = n - active;
  double p = 0;
  // With one session left its own recent time counts; with several and none finished, the latest
  // stored event stands for all of them.
  if (active == 1 || c == 0) {
    const TUTCTime t = active == 1 ? recent_time : LastDataTime();
    // A time of 0 means that none is known, and equal start and end times would divide by zero.
    if (t > 0 && end_time_ != start_time_) {
      // In floating point: a server's times may lie anywhere, and their difference must not overflow.
      p = (static_cast<double>(t) - static_cast<double>(start_time_)) * 100 /
          (static_cast<double>(end_time_) - static_cast<double>(start_time_));
      if (n > 1) p /= n;
    }
  }
  if (n > 1) p += static_cast<double>(c) * 100 / n;
  const double scaled = std::nearbyint(p * 1000);
  // Tested before the cast, because converting a double that int cannot hold is undefined
  // behaviour. A value that is not finite or is too large is sent as 0.
  NotifyOwner(kEventQueryProgress, std::isfinite(scaled) && std::abs(scaled) < 2e9 ? static_cast<int>(scaled) : 0);
}

// May be called again for a session that was already removed. The search then finds nothing and
// the call returns, so the query is not completed a second time.
void TVqEventQuery::OnDisconnect(const IVqSessionPtr& session) {
  if (session) session->Disconnect();
  bool last = false;
  {
    std::lock_guard<std::recursive_mutex> g(sessions_lock_);
    auto found = std::find(active_sessions_.begin(), active_sessions_.end(), session);
    if (found == active_sessions_.end()) return;
    active_sessions_.erase(found);
    last = active_sessions_.empty();
  }
  if (last) StopAndComplete();
}

void TVqEventQuery::StopAndComplete() {
  std::vector<IVqSessionPtr> sessions;
  {
    std::lock_guard<std::recursive_mutex> g(sessions_lock_);
    // Taken out in one step: from here Completed() is true, a late OnDisconnect finds nothing, and
    // a second caller gets an empty list instead of stopping the same sessions again.
    sessions.swap(active_sessions_);
  }
  // Every session is asked at once and the answers share one deadline, so servers that do not
  // answer hold the caller for one stop time-out, not one per session. The answers' state is
  // shared with the completions, which may still come after the wait has given up.
  struct StopAnswers {
    std::mutex lock;
    std::condition_variable answered;
    size_t pending = 0;
    TUTCTime min_time = std::numeric_limits<TUTCTime>::max();
    bool any_time = false;
  };
  auto answers = std::make_shared<StopAnswers>();
  // Set before the first request goes out, since a completion may count down while the loop is
  // still sending.
  answers->pending = sessions.size();
  for (const IVqSessionPtr& session : sessions) {
    // Holds the shared answers by value and nothing of the query, so a completion that comes late
    // can still run after the query is gone.
    auto done = [answers](const IVqDataPtr& reply, std::exception_ptr error) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          DebugPrintFmt("Event query session's Stop failed: %s", e.what());
        } catch (...) {
          DebugPrintFmt("Event query session's Stop failed");
        }
      }
      std::lock_guard<std::mutex> g(answers->lock);
      if (!error && reply && reply->Exists("RecentTime")) {
        answers->min_time = std::min(answers->min_time, reply->ReadUTCTime("RecentTime", 0));
        answers->any_time = true;
      }
      // Failed answers and those without "RecentTime" count down too, or the wait would last the
      // whole time-out.
      --answers->pending;
      answers->answered.notify_all();
    };
    try {
      session->SendRequestAsync("Stop", nullptr, kStopTimeoutS, std::move(done));
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
      std::lock_guard<std::mutex> g(answers->lock);
      // A request that could not be sent is counted off here in place of its completion.
      --answers->pending;
    }
  }
  TUTCTime min_time = 0;
  bool any_time = false;
  {
    std::unique_lock<std::mutex> g(answers->lock);
    if (!Clock().WaitFor(answers->answered, g, uint64_t(kStopTimeoutS) * 1000, [&] { return answers->pending == 0; })) {
      DebugPrintFmt("%zu of %zu event query sessions did not answer Stop within %d s", answers->pending,
                    sessions.size(), kStopTimeoutS);
    }
    min_time = answers->min_time;
    any_time = answers->any_time;
  }
  // Closed whatever the answer: a session the query no longer lists must not stay open.
  for (const IVqSessionPtr& session : sessions) session->Disconnect();
  if (any_time) DebugPrintFmt("MinTime: %s", UTCTimeToStr(min_time).c_str());
  // The exchange lets just the caller that finds 0 notify, even when Stop and the last
  // OnDisconnect get here at the same time.
  if (complete_sent_.exchange(-1) == 0) NotifyOwner(kEventQueryCompleted, 0);
}

void TVqEventQuery::StopIfNotCompleted() {
  if (!Completed()) StopAndComplete();
}

// Also true for a query that has not been connected; while Connect runs on another thread, this
// waits for it.
bool TVqEventQuery::Completed() const {
  std::lock_guard<std::recursive_mutex> g(sessions_lock_);
  return active_sessions_.empty();
}

int TVqEventQuery::CompleteCount() const {
  std::lock_guard<std::recursive_mutex> g(sessions_lock_);
  return session_count_.load() - static_cast<int>(active_sessions_.size());
}

TVqEventQueryResults TVqEventQuery::Results() const {
  std::lock_guard<std::mutex> g(events_lock_);
  return events_;
}

TUTCTime TVqEventQuery::FirstDataTime() const {
  std::lock_guard<std::mutex> g(events_lock_);
  return events_.empty() ? 0 : events_.front().first;
}

TUTCTime TVqEventQuery::LastDataTime() const {
  std::lock_guard<std::mutex> g(events_lock_);
  return events_.empty() ? 0 : events_.back().first;
}

// The callbacks are copied and then called without callback_lock_, so a callback may set another
// one. A callback replaced meanwhile may still get this call.
void TVqEventQuery::NotifyOwner(int event, int param) {
  TVqEventQueryCallback finish;
  std::function<void(int)> progress;
  {
    std::lock_guard<std::mutex> g(callback_lock_);
    finish = finish_callback_;
    progress = progress_callback_;
  }
  if (event == kEventQueryProgress && progress) progress(param);
  // Null when the query is being destroyed (its destructor stops it).
  if (event == kEventQueryCompleted && finish) finish(weak_from_this().lock(), event, param);
}

IVqDataPtr TVqEventQuery::GetDebugData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteString("ClassName", "TVqEventQuery");
  data->WriteUTCTime("StartTime", start_time_);
  data->WriteUTCTime("EndTime", end_time_);
  data->WriteInteger("CompleteCount", CompleteCount());
  data->WriteInteger("SessionCount", SessionCount());
  IVqDataPtr list = data->WriteVqData("EventList");
  for (const auto& [time, event] : Results()) list->AddVqData(event->SaveToVqData());
  return data;
}

// ---- The manager

IVqDataPtr TVqClientEventQueryManager::GetDebugData() {
  IVqDataPtr data = TVqClientSiteComponent::GetDebugData();
  IVqEventQueryPtr query;
  {
    std::lock_guard<std::mutex> g(lock_);
    query = recent_query_;
  }
  if (query) data->WriteVqData("RecentQuery", query->GetDebugData());
  return data;
}

// A virtual site is not asked, and with no commands loaded StartQuery refuses every query. Both
// lists are read before the lock and swapped in together, so a failed call changes neither; its
// exception passes to the caller.
void TVqClientEventQueryManager::OnSiteConnect() {
  TVqClientSiteComponent::OnSiteConnect();
  if (GetVirtualSite()) return;
  IVqDataPtr reply = CallRegisteredProc("GetRegisteredCommands", nullptr, kClientCallTimeoutS);
  std::vector<std::string> features = reply->ReadVqData("Features")->ReadStrings();
  std::vector<std::string> commands = reply->ReadVqData("QueryCommands")->ReadStrings();
  std::lock_guard<std::mutex> g(lock_);
  features_.swap(features);
  supported_commands_.swap(commands);
}

void TVqClientEventQueryManager::OnSiteDisconnect() {
  try {
    Stop();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  TVqClientSiteComponent::OnSiteDisconnect();
}

bool TVqClientEventQueryManager::CommandSupported(const std::string& command) const {
  std::lock_guard<std::mutex> g(lock_);
  return std::find(supported_commands_.begin(), supported_commands_.end(), command) != supported_commands_.end();
}

bool TVqClientEventQueryManager::FeatureSupported(const std::string& feature) const {
  std::lock_guard<std::mutex> g(lock_);
  return std::find(features_.begin(), features_.end(), feature) != features_.end();
}

// Takes the query's sessions_lock_ while holding lock_, so code that holds a query's
// sessions_lock_ must not then wait for lock_.
bool TVqClientEventQueryManager::IsQueryInProgress() const {
  std::lock_guard<std::mutex> g(lock_);
  return recent_query_ && !recent_query_->Completed();
}

// The stop may wait for the sessions' answers, so it runs on a copied pointer with lock_ free.
void TVqClientEventQueryManager::Stop() {
  IVqEventQueryPtr query;
  {
    std::lock_guard<std::mutex> g(lock_);
    query = recent_query_;
  }
  if (query) query->StopIfNotCompleted();
}

// Counts for queries started later; a running one keeps its sessions. Null goes back to the
// component's own site connection.
void TVqClientEventQueryManager::SetQuerySite(IVqEventQuerySitePtr site) {
  std::lock_guard<std::mutex> g(lock_);
  query_site_ = std::move(site);
}

IVqEventQuerySitePtr TVqClientEventQueryManager::QuerySite() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (query_site_) return query_site_;
  }
  return std::make_shared<TVqSiteConnectionQuerySite>(GetSiteConnection());
}

IVqDataPtr TVqClientEventQueryManager::CreateQueryData(const TVqEventQueryParams& params, const TGUIDArray& detectors) {
  constexpr TUTCTime kMaxSpanMs = kMaxQuerySpanDays * 24 * 60 * 60 * 1000;
  // The order of the tests matters: once the start is at least 0 and the end not before it, the
  // subtraction cannot overflow. Equal times pass, and so does a span of exactly kMaxQuerySpanDays
  // days, each counted as 86,400,000 ms.
  if (params.FStartTime < 0) throw EVqClientEventQueryManager("Event query: StartTime is before 0");
  if (params.FEndTime < params.FStartTime) throw EVqClientEventQueryManager("Event query: EndTime is before StartTime");
  if (params.FEndTime - params.FStartTime > kMaxSpanMs) {
    throw EVqClientEventQueryManager("Event query: the range spans more than " + std::to_string(kMaxQuerySpanDays) +
                                     " days");
  }
  IVqDataPtr query_data = CreateVqData();
  query_data->WriteUTCTime("StartTime", params.FStartTime);
  query_data->WriteUTCTime("EndTime", params.FEndTime);
  IVqDataPtr list = query_data->WriteVqData("Detectors");
  for (const TGUID& d : detectors) list->AddGUID(d);
  query_data->WriteInteger("CacheEventCount", params.FCacheEventCount);
  return query_data;
}

// Hands the finish callback over before the sessions open. The other range queries pass none, so
// their callers set one on the returned query or ask Completed().
IVqEventQueryPtr TVqClientEventQueryManager::StartAllEventsQuery(const TVqEventQueryParams& params,
                                                                 const TGUIDArray& detectors,
                                                                 TVqEventQueryCallback on_finish) {
  return StartQuery("AllEvents", CreateQueryData(params, detectors), params.FCompression, std::move(on_finish));
}

IVqEventQueryPtr TVqClientEventQueryManager::StartAllEventsFilterQuery(const TVqEventQueryParams& params,
                                                                       const TGUIDArray& detectors,
                                                                       const IVqDataPtr& filter_data) {
  return StartQuery("AllEvents", WithFilters(CreateQueryData(params, detectors), filter_data), params.FCompression,
                    nullptr);
}

IVqEventQueryPtr TVqClientEventQueryManager::StartTrafficQuery(const TVqEventQueryParams& params,
                                                               const TGUIDArray& detectors) {
  return StartQuery("Traffic", CreateQueryData(params, detectors), params.FCompression, nullptr);
}

IVqEventQueryPtr TVqClientEventQueryManager::StartLicensePlateQuery(const TVqEventQueryParams& params,
                                                                    const TGUIDArray& detectors,
                                                                    const IVqDataPtr& filter_data) {
  return StartQuery("LicensePlate", WithFilters(CreateQueryData(params, detectors), filter_data),
                    params.FCompression, nullptr);
}

IVqEventQueryPtr TVqClientEventQueryManager::StartPeopleCounterQuery(const TVqEventQueryParams& params,
                                                                     const TGUIDArray& detectors) {
  return StartQuery("PeopleCounter", CreateQueryData(params, detectors), params.FCompression, nullptr);
}

IVqEventQueryPtr TVqClientEventQueryManager::StartObjectCounterQuery(const TVqEventQueryParams& params,
                                                                     const TGUIDArray& detectors,
                                                                     const std::vector<int32_t>& event_codes) {
  IVqDataPtr query_data = CreateQueryData(params, detectors);
  query_data->WriteVqData("EventCodes")->AddIntegers(event_codes);
  return StartQuery("ObjectCounter", query_data, params.FCompression, nullptr);
}

IVqEventQueryPtr TVqClientEventQueryManager::StartFaceCounterQuery(const TVqEventQueryParams& params,
                                                                   const TGUIDArray& detectors) {
  return StartQuery("FaceCounter", CreateQueryData(params, detectors), params.FCompression, nullptr);
}

IVqEventQueryPtr TVqClientEventQueryManager::StartFaceCounterFilterQuery(const TVqEventQueryParams& params,
                                                                         const TGUIDArray& detectors, bool male,
                                                                         bool female, int32_t min_age,
                                                                         int32_t max_age, bool include_age_less) {
  IVqDataPtr query_data = CreateQueryData(params, detectors);
  query_data->WriteBoolean("Male", male);
  query_data->WriteBoolean("Female", female);
  query_data->WriteInteger("MinAge", min_age);
  query_data->WriteInteger("MaxAge", max_age);
  query_data->WriteBoolean("IncludeAgeLess", include_age_less);
  return StartQuery("FaceCounter", query_data, params.FCompression, nullptr);
}

// Bounded by a number of events in a direction instead of an end time. No "EndTime" is written, so
// the query data is built here and not by CreateQueryData, whose range tests need both times.
IVqEventQueryPtr TVqClientEventQueryManager::StartAllEventsCountQuery(const TVqEventQueryCountParams& params,
                                                                      const TGUIDArray& detectors,
                                                                      const IVqDataPtr& filter_data) {
  IVqDataPtr query_data = CreateVqData();
  IVqDataPtr list = query_data->WriteVqData("Detectors");
  for (const TGUID& d : detectors) list->AddGUID(d);
  query_data->WriteUTCTime("StartTime", params.FStartTime);
  query_data->WriteInteger("EventCount", params.FEventCount);
  query_data->WriteInteger("CacheEventCount", params.FCacheEventCount);
  query_data->WriteEnum("Direction", kEventQueryDirectionInfo, params.FDirection);
  return StartQuery("AllEvents", WithFilters(query_data, filter_data), params.FCompression, params.FFinishCallback);
}

IVqEventQueryPtr TVqClientEventQueryManager::StartQuery(const std::string& command, const IVqDataPtr& query_data,
                                                        bool compression, TVqEventQueryCallback on_finish) {
  if (!CommandSupported(command)) {
    throw EVqClientEventQueryManager("Command not supported on this server: " + command + ".");
  }
  if (IsQueryInProgress()) throw EVqClientEventQueryManager("Current query is in progress. Cannot start new query.");
  IVqDataPtr request = CreateVqData();
  request->WriteStringRaw("QueryCommand", command);
  request->WriteVqData("QueryData", query_data);
  auto query = std::make_shared<TVqEventQuery>(std::move(on_finish));
  if (compression) ClientSetCompressionForRequest(request);
  // Called without lock_, which QuerySite takes itself and which should not be held while Connect
  // waits between its tries.
  query->Connect(QuerySite(), request);
  std::lock_guard<std::mutex> g(lock_);
  // Stored only after Connect has succeeded; when it throws, the earlier query stays the recent
  // one. A finished query is kept too, so GetDebugData can show its results until the next one
  // replaces it.
  recent_query_ = query;
  return query;
}

}  // namespace vq
