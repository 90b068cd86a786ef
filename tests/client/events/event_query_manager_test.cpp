// The event query manager and its query over stand-in sessions: one session per detector and
// server, results sorted by time from every session, completion reported once whether the
// sessions finish or the caller stops, and a site that opens no session.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "client/client_test_util.h"
#include "client/domain/site_manager.h"
#include "client/events/event_query_manager.h"
#include "support/test_clock.h"

namespace vq {
namespace {

using testing::FakeSession;
using testing::FakeSiteConnection;
using testing::NumberedID;
using testing::ParamsOf;
using testing::ReadyWithTheClockStill;
using testing::WaitForSleepers;

constexpr const char* kServerBase = "{5E000000-0000-4000-8000-000000000000}";
constexpr const char* kDetectorBase = "{DE7E0000-0000-4000-8000-000000000000}";

// A datagram that came on one session.
class SessionDatagram final : public IVqDatagram {
 public:
  SessionDatagram(IVqSessionPtr session, std::string command, IVqDataPtr data)
      : session_(std::move(session)), command_(std::move(command)), data_(std::move(data)) {}
  IVqSessionPtr GetSession() const override { return session_; }
  TGUID GetUserID() const override { return {}; }
  const std::string& GetCommand() const override { return command_; }
  IVqDataPtr GetData() const override { return data_; }
  int32_t GetMessageSize() const override { return 0; }

 private:
  IVqSessionPtr session_;
  std::string command_;
  IVqDataPtr data_;
};

// The servers of a site, each opening stand-in sessions (or refusing them).
class FakeQuerySite final : public IVqEventQuerySite {
 public:
  explicit FakeQuerySite(int servers) {
    for (int i = 1; i <= servers; ++i) servers_.push_back(NumberedID(kServerBase, i));
  }
  // Number 0 is the site's own id; the servers count from 1, so the two never coincide.
  TGUID GetSiteID() const override { return NumberedID(kServerBase, 0); }
  TGUIDArray GetServerIDs() const override { return servers_; }
  // Stands for one attempt to open a session on one server. Sessions and requests grow together,
  // so requests[i] is what sessions[i] was opened with, and both follow the order in which the
  // query opened them.
  IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& key, const IVqDataPtr& request,
                                    IVqDataPtr&, const std::string&) override {
    // Counted before the refusal, so that refused attempts show up in the number too.
    ++attempts;
    if (refuse) throw std::runtime_error("refused");
    auto session = std::make_shared<FakeSession>();
    session->key = key;
    session->server_id = server_id;
    // The handler holds a plain pointer to this site, so the site must live as long as its
    // sessions can still be sent requests. Whatever the command, the answer comes at once with a
    // RecentTime; Stop is counted as well.
    session->on_request = [this](const std::string& command, const IVqDataPtr&) {
      if (command == "Stop") ++stops;
      IVqDataPtr reply = CreateVqData();
      reply->WriteUTCTime("RecentTime", 1);
      return reply;
    };
    sessions.push_back(session);
    // A copy keeps the request as it was at this moment, even if the caller changes its document
    // afterwards.
    requests.push_back(request->Clone());
    return session;
  }
  // Delivers the datagram in the calling thread, so its effect can be checked right after the
  // call. The session at this index must exist and have its events receiver set.
  void Send(size_t index, IVqDataPtr data, const std::string& command = "Events") {
    sessions[index]->events->OnDatagram(std::make_shared<SessionDatagram>(sessions[index], command, std::move(data)));
  }

  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<IVqDataPtr> requests;
  // Atomic because a stop can run in another thread than the test, as the time-out test does with
  // std::async.
  std::atomic<int> attempts{0}, stops{0};
  bool refuse = false;

 private:
  TGUIDArray servers_;
};

// Builds one entry per time, in the given order and with repeats kept. "Completed" is written just
// for the last datagram of a session; without it the session counts as still running.
IVqDataPtr EventsDatagram(std::initializer_list<TUTCTime> times, bool completed) {
  IVqDataPtr data = CreateVqData();
  IVqDataPtr events = data->WriteVqData("Events");
  for (TUTCTime time : times) {
    IVqDataPtr event = events->AddVqData();
    event->WriteInteger("EventCode", 4);
    event->WriteUTCTime("EventTime", time);
  }
  if (completed) data->WriteBoolean("Completed", true);
  return data;
}

class EventQueryManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_shared<FakeSiteConnection>();
    CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
    IVqDataPtr commands = CreateVqData();
    IVqDataPtr kinds = commands->WriteVqData("QueryCommands");
    kinds->AddString("AllEvents");
    kinds->AddString("ObjectCounter");
    // The reply has to be in place before OnSiteConnect below, when the manager learns which kinds
    // the server knows. "Traffic" is left out of the list, and the tests rely on that.
    site_->SetReply("EventQueryManager.GetRegisteredCommands", commands);
    manager_ = CreateClientSiteComponent<TVqClientEventQueryManager>(ParamsOf(site_));
    manager_->OnSiteConnect();
  }
  void TearDown() override { site_->Disconnect(); }

  // Starts the usual query of these tests: backward from time 100, five events, no end time. It
  // throws when the manager refuses or no session opens, so callers that expect this wrap the
  // call.
  IVqEventQueryPtr StartCount(const TGUIDArray& detectors) {
    TVqEventQueryCountParams params;
    params.FStartTime = 100;
    params.FEventCount = 5;
    params.FCacheEventCount = 5;
    params.FDirection = eqdBackward;
    params.FFinishCallback = [this](const IVqEventQueryPtr&, int event, int) {
      // Other callback events are ignored, so completions_ is exactly the number of times
      // completion was reported.
      if (event == kEventQueryCompleted) ++completions_;
    };
    return manager_->StartAllEventsCountQuery(params, detectors, CreateVqData());
  }

  std::shared_ptr<FakeSiteConnection> site_;
  IVqClientEventQueryManagerPtr manager_;
  // Atomic because completion may be reported from the thread that stops the query.
  std::atomic<int> completions_{0};
};

TEST_F(EventQueryManagerTest, OneSessionPerDetectorAndServerAndCompletionAfterTheLast) {
  auto query_site = std::make_shared<FakeQuerySite>(3);
  manager_->SetQuerySite(query_site);
  EXPECT_TRUE(manager_->CommandSupported("AllEvents"));
  EXPECT_FALSE(manager_->CommandSupported("Traffic"));
  IVqEventQueryPtr query = StartCount({NumberedID(kDetectorBase, 1), NumberedID(kDetectorBase, 2)});
  // Two detectors on three servers make 2 * 3 = 6 sessions.
  ASSERT_EQ(query_site->sessions.size(), 6u);
  EXPECT_EQ(query->SessionCount(), 6);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(query_site->sessions[i]->key, "EventQueryManager");
    IVqDataPtr data = query_site->requests[i]->ReadVqData("QueryData");
    // All servers of the first detector come before those of the second: sessions 0 to 2 carry
    // detector 1, sessions 3 to 5 detector 2.
    EXPECT_EQ(data->ReadGUID("DetectorID"), NumberedID(kDetectorBase, i < 3 ? 1 : 2));
    EXPECT_EQ(data->ReadString("Direction"), "eqdBackward");
    EXPECT_EQ(data->ReadInteger("EventCount"), 5);
    EXPECT_FALSE(data->Exists("EndTime"));
  }
  // A running query refuses a second one.
  EXPECT_THROW(StartCount({NumberedID(kDetectorBase, 1)}), EVqClientEventQueryManager);

  query_site->Send(0, EventsDatagram({30, 10}, false));
  query_site->Send(1, EventsDatagram({20}, false), "Other");  // not events: ignored
  // Five of the six sessions finish here, each with two events at the same time. The query has to
  // stay open for the sixth.
  for (size_t i = 0; i < 5; ++i) query_site->Send(i, EventsDatagram({20, 20}, true));
  EXPECT_FALSE(query->Completed());
  EXPECT_EQ(completions_.load(), 0);
  query_site->Send(5, EventsDatagram({5}, true));
  EXPECT_TRUE(query->Completed());
  EXPECT_EQ(completions_.load(), 1);
  const TVqEventQueryResults results = query->Results();
  // Session 0 first sent 2 events, then five sessions sent 2 each, and the last sent 1: 2 + 10 + 1
  // = 13. Events with equal times are all kept, and the EventCount of 5 asked of each session does
  // not cap the merged list.
  ASSERT_EQ(results.size(), 13u);
  // The event at time 5 arrived last, yet it stands first: the order comes from the event time,
  // not from arrival.
  EXPECT_EQ(results.front().first, 5);
  EXPECT_EQ(results.back().first, 30);
  EXPECT_TRUE(std::is_sorted(results.begin(), results.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  EXPECT_EQ(query->FirstDataTime(), 5);
  EXPECT_EQ(query->LastDataTime(), 30);
  // Finished sessions were closed; nothing was stopped.
  for (const auto& session : query_site->sessions) EXPECT_TRUE(session->disconnected);
  EXPECT_EQ(query_site->stops.load(), 0);
}

TEST_F(EventQueryManagerTest, StoppingTwiceStopsEachSessionOnceAndCompletesOnce) {
  auto query_site = std::make_shared<FakeQuerySite>(2);
  manager_->SetQuerySite(query_site);
  IVqEventQueryPtr query = StartCount({NumberedID(kDetectorBase, 1)});
  // Session 0 finishes by itself, which leaves session 1 as the one that still has to be told to
  // stop.
  query_site->Send(0, EventsDatagram({1}, true));
  manager_->Stop();
  manager_->Stop();
  query->StopAndComplete();
  // Three stops were asked for, two through the manager and one on the query, but the finished
  // session gets no Stop and the other gets it once.
  EXPECT_EQ(query_site->stops.load(), 1);
  EXPECT_EQ(completions_.load(), 1);
  EXPECT_TRUE(query_site->sessions[1]->disconnected);
  EXPECT_FALSE(manager_->IsQueryInProgress());
}

TEST_F(EventQueryManagerTest, NoSessionOpenedRaisesAfterReportingCompletion) {
  auto query_site = std::make_shared<FakeQuerySite>(1);
  query_site->refuse = true;
  manager_->SetQuerySite(query_site);
  try {
    StartCount({NumberedID(kDetectorBase, 1)});
    FAIL() << "started";
  } catch (const EVqClientEventQueryManager& e) {
    EXPECT_STREQ(e.what(), "No sessions created");
  }
  // With one detector and one server all attempts fall on the same pair, so the count is the
  // number of tries the query makes before it gives up on a session.
  EXPECT_EQ(query_site->attempts.load(), TVqEventQuery::kSessionTries);
  // The caller gets both signals: the callback has already reported completion when the exception
  // arrives.
  EXPECT_EQ(completions_.load(), 1);
  // No detector at all: no session either.
  try {
    StartCount({});
    FAIL() << "started";
  } catch (const EVqClientEventQueryManager& e) {
    EXPECT_STREQ(e.what(), "No sessions created");
  }
}

TEST_F(EventQueryManagerTest, KindsTheServerDoesNotListAreRefusedAndOthersCarryTheirItems) {
  auto query_site = std::make_shared<FakeQuerySite>(1);
  manager_->SetQuerySite(query_site);
  TVqEventQueryParams params;
  params.FStartTime = 10;
  params.FEndTime = 20;
  try {
    manager_->StartTrafficQuery(params, {NumberedID(kDetectorBase, 1)});
    FAIL() << "started";
  } catch (const EVqClientEventQueryManager& e) {
    EXPECT_STREQ(e.what(), "Command not supported on this server: Traffic.");
  }
  // The kind is checked against the server's list before any session is opened.
  EXPECT_TRUE(query_site->sessions.empty());
  // The two codes 3 and 5 travel as entries of "EventCodes", and unlike the count query this one
  // sends its EndTime.
  IVqEventQueryPtr query = manager_->StartObjectCounterQuery(params, {NumberedID(kDetectorBase, 1)}, {3, 5});
  ASSERT_EQ(query_site->requests.size(), 1u);
  EXPECT_EQ(query_site->requests[0]->ReadString("QueryCommand"), "ObjectCounter");
  IVqDataPtr data = query_site->requests[0]->ReadVqData("QueryData");
  EXPECT_EQ(data->ReadUTCTime("EndTime", 0), 20);
  EXPECT_EQ(data->ReadVqData("EventCodes")->GetCount(), 2);
  manager_->Stop();
}

TEST_F(EventQueryManagerTest, RangesThatEndBeforeTheyStartOrSpanTooLongAreRefusedBeforeAnySession) {
  auto query_site = std::make_shared<FakeQuerySite>(1);
  manager_->SetQuerySite(query_site);
  constexpr TUTCTime kDay = 24 * 60 * 60 * 1000;
  // Times are in milliseconds. With the 366 days that the refusal text names this is 366 *
  // 86,400,000 = 31,622,400,000, which does not fit in 32 bits.
  constexpr TUTCTime kMaxSpan = TVqClientEventQueryManager::kMaxQuerySpanDays * kDay;
  struct Case {
    TUTCTime start, end;
    const char* refusal;  // null: accepted
  };
  // The rows sit on both sides of each limit: a span of exactly kMaxSpan is accepted and one
  // millisecond more is refused, and a range whose start equals its end is accepted.
  for (const Case& c : {
           Case{20, 10, "Event query: EndTime is before StartTime"},
           Case{-1, 10, "Event query: StartTime is before 0"},
           Case{kDay, kDay + kMaxSpan + 1, "Event query: the range spans more than 366 days"},
           Case{kDay, kDay + kMaxSpan, nullptr},
           Case{kDay, kDay, nullptr},
       }) {
    SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.end));
    TVqEventQueryParams params;
    params.FStartTime = c.start;
    params.FEndTime = c.end;
    // Accepted rows leave their sessions in the fake site, so each row is measured against the
    // count before it.
    const size_t sessions_before = query_site->sessions.size();
    try {
      manager_->StartObjectCounterQuery(params, {NumberedID(kDetectorBase, 1)}, {3});
      // ADD_FAILURE lets the loop go on to the remaining rows, where FAIL would leave the test.
      if (c.refusal) ADD_FAILURE() << "started";
    } catch (const EVqClientEventQueryManager& e) {
      if (!c.refusal) ADD_FAILURE() << "refused: " << e.what();
      else EXPECT_STREQ(e.what(), c.refusal);
    }
    EXPECT_EQ(query_site->sessions.size(), sessions_before + (c.refusal ? 0 : 1));
    // An accepted row leaves a query running, and a running query would make the manager refuse
    // the next row for the wrong reason.
    manager_->Stop();
  }
}

TEST_F(EventQueryManagerTest, ServersThatNeverAnswerStopCostOneTimeOutTogether) {
  // Put in place before the query starts, so that the wait for the stop answers runs on this clock
  // and passes time just when the test advances it.
  ScopedManualClock clock;
  auto query_site = std::make_shared<FakeQuerySite>(4);
  manager_->SetQuerySite(query_site);
  IVqEventQueryPtr query = StartCount({NumberedID(kDetectorBase, 1)});
  ASSERT_EQ(query_site->sessions.size(), 4u);
  // Three dead servers keep their answers; the fourth answers at once.
  std::mutex held_lock;
  std::vector<TVqRequestCompletion> held;
  for (size_t i = 0; i < 3; ++i) {
    // Keeps the completion without calling it, which looks to the query like a server that never
    // answers. The lock is needed because the stop runs in another thread than the checks.
    query_site->sessions[i]->on_request_async = [&](const std::string&, const IVqDataPtr&, TVqRequestCompletion done) {
      std::lock_guard<std::mutex> g(held_lock);
      held.push_back(std::move(done));
    };
  }
  // StopAndComplete blocks until the clock moves, so it needs its own thread; the test thread
  // moves the clock.
  std::future<void> stopped = std::async(std::launch::async, [&] { query->StopAndComplete(); });
  // Once the stopping thread sleeps on the clock it has sent its requests, so the count of held
  // answers below is final.
  ASSERT_TRUE(WaitForSleepers(clock.clock(), 1));
  {
    std::lock_guard<std::mutex> g(held_lock);
    EXPECT_EQ(held.size(), 3u);  // all asked before the wait
  }
  // Just the fourth session still answers through the default handler, which is where Stop is
  // counted.
  EXPECT_EQ(query_site->stops.load(), 1);
  // One stop time-out ends the wait for all three: it must return with the clock still.
  clock->Advance(uint64_t(TVqEventQuery::kStopTimeoutS) * 1000);
  // Waiting for the three servers one after another would need three time-outs. The clock has
  // moved by one, so such a stop would still be asleep here.
  EXPECT_TRUE(ReadyWithTheClockStill(clock.clock(), stopped));
  // Rethrows here whatever StopAndComplete may have thrown in its thread.
  stopped.get();
  for (const auto& session : query_site->sessions) EXPECT_TRUE(session->disconnected);
  EXPECT_EQ(completions_.load(), 1);
  // Answers that come after the wait gave up are harmless.
  for (auto& done : held) done(nullptr, std::make_exception_ptr(std::runtime_error("link lost")));
  // The late answers, each one an error, must not report completion a second time.
  EXPECT_EQ(completions_.load(), 1);
}

}  // namespace
}  // namespace vq
