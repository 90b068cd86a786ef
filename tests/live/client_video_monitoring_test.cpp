// The client engine against a site connection in memory, on the manual clock: camera-list
// reloads of a site are at least 5 s apart (requests inside the window are dropped, not
// postponed), the bandwidth -1 stops compressed calls from asking for compressed replies, and
// the client-action log documents go to every server of the primary site.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "client/client_test_util.h"
#include "client/devices/camera_manager.h"
#include "client/devices/device_manager.h"
#include "client/domain/site_manager.h"
#include "data/compressed_reply.h"
#include "live/client_video_monitoring.h"
#include "site/fake_connection_manager.h"

namespace vq {
namespace {

using testing::FakeSiteConnection;
using testing::ParamsOf;
using testing::WaitFor;

// One site, always connected: every call to one of its servers goes to the stand-in.
class OneSiteConnectionManager final : public testing::FakeConnectionManager {
 public:
  explicit OneSiteConnectionManager(std::shared_ptr<FakeSiteConnection> site) : site_(std::move(site)) {}
  IVqSiteConnectionPtr GetPrimarySiteConnection() const override { return site_; }
  std::vector<IVqSiteConnectionPtr> GetSiteConnections() const override { return {site_}; }
  IVqSiteConnectionPtr GetSiteConnection(const TGUID& id) const override {
    return id == site_->GetSiteID() ? site_ : nullptr;
  }
  // Known counts as alive: the lookup asks nothing about the link's state.
  IVqSiteConnectionPtr GetAliveSiteConnection(const TGUID& id) override { return GetSiteConnection(id); }
  IVqDataPtr CallRegisteredProc(const TGUID& site_id, const TGUID& server_id, const std::string& component_id,
                                const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s) override {
    if (site_id != site_->GetSiteID()) throw std::runtime_error("no such site");
    return site_->CallRegisteredProc(server_id, component_id, proc_name, data, timeout_s);
  }

 private:
  std::shared_ptr<FakeSiteConnection> site_;
};

// Members are built in declaration order: the manual clock comes before the engine, and site_
// before manager_ and engine_, whose initialisers use it. Keep that order when adding fields.
class LiveClientVideoMonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda is called on the spot, so one reply document, with an empty "Cameras" list
    // inside, is built here and handed over. Both replies are set before the components and the
    // engine that may ask for them exist.
    site_->SetReply("CameraManager.GetCameraList", [] {
      IVqDataPtr reply = CreateVqData();
      reply->WriteVqData("Cameras");
      return reply;
    }());
    site_->SetReply("VideoMonitoringManager.LogEvent", nullptr);
    site_manager_ = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
    devices_ = CreateClientSiteComponent<TVqClientDeviceManager>(ParamsOf(site_));
    cameras_ = CreateClientSiteComponent<TVqClientCameraManager>(ParamsOf(site_), devices_);
    // Counts reloads reported for this site alone; a report for another id would leave the count
    // unchanged and fail the test. The counter is atomic, so the report may come from a thread
    // other than the test's.
    engine_->SetRefreshSiteCameraListProc([this](const TGUID& id) {
      if (id == site_->GetSiteID()) ++refreshed_;
    });
    engine_->Start();
  }
  void TearDown() override {
    engine_->Stop();
    site_->Disconnect();
    // The bandwidth test changes this setting through a free function, outside the engine, so it
    // is put back for the tests that follow.
    SetClientCompressionSuppressed(false);
  }

  size_t Calls(const std::string& key) const {
    size_t n = 0;
    // Each exact match of "Component.Proc" adds 1.
    for (const std::string& call : site_->Calls()) n += call == key;
    return n;
  }
  // Asks for a reload and waits until the request has been served or dropped.
  void Refresh() {
    engine_->InitiateRefreshCameraList(site_->GetSiteID());
    // Without this wait the counts could be read before the request was handled. A failed ASSERT
    // leaves only this helper; the calling test runs on.
    ASSERT_TRUE(WaitFor([&] { return engine_->IsRefreshIdle(); }));
  }

  ScopedManualClock clock_;
  std::shared_ptr<FakeSiteConnection> site_ = std::make_shared<FakeSiteConnection>();
  std::shared_ptr<OneSiteConnectionManager> manager_ = std::make_shared<OneSiteConnectionManager>(site_);
  std::shared_ptr<TVqClientSiteManager> site_manager_;
  std::shared_ptr<TVqClientDeviceManager> devices_;
  std::shared_ptr<TVqClientCameraManager> cameras_;
  std::shared_ptr<TVqClientVideoMonitoring> engine_ =
      std::make_shared<TVqClientVideoMonitoring>(manager_, *TryStringToGUID("{0510C000-0000-4000-8000-000000000001}"));
  std::atomic<int> refreshed_{0};
};

TEST_F(LiveClientVideoMonitoringTest, CameraListReloadsOfASiteAreAtLeastFiveSecondsApart) {
  // Calls made during the setup are left out by counting from here.
  const size_t before = Calls("CameraManager.GetCameraList");
  Refresh();
  EXPECT_EQ(refreshed_.load(), 1);
  EXPECT_EQ(Calls("CameraManager.GetCameraList"), before + 1);

  // Inside the window the request is dropped, and not served later either.
  Refresh();
  // With the 5000 ms window the clock now stands at 4999 ms after the served reload, so the next
  // request is still dropped.
  clock_->Advance(TVqClientVideoMonitoring::kRefreshIntervalMs - 1);
  Refresh();
  EXPECT_EQ(refreshed_.load(), 1);
  EXPECT_EQ(Calls("CameraManager.GetCameraList"), before + 1);

  // At 5000 ms the request is served. The one dropped at 4999 ms therefore did not start a new
  // window, and a total of exactly two reloads shows that no dropped request was caught up.
  clock_->Advance(1);
  Refresh();
  EXPECT_EQ(refreshed_.load(), 2);
  EXPECT_EQ(Calls("CameraManager.GetCameraList"), before + 2);
}

TEST_F(LiveClientVideoMonitoringTest, UnlimitedBandwidthStopsAskingForCompressedReplies) {
  // Starts from a known state, so the true value below can only come from the -1.
  SetClientCompressionSuppressed(false);
  engine_->SetBandwidthInKbps(-1);
  EXPECT_TRUE(GetClientCompressionSuppressed());
  IVqDataPtr request;
  ClientSetCompressionForRequest(request);
  // Both outcomes are accepted: no document made at all, or one without the field. IndexOf is
  // negative for a missing name.
  EXPECT_TRUE(request == nullptr || request->IndexOf("__Compressions") < 0);

  engine_->SetBandwidthInKbps(1000);
  EXPECT_FALSE(GetClientCompressionSuppressed());
  // The same handle is passed again; if it is still null, the call has to create the document
  // itself.
  ClientSetCompressionForRequest(request);
  ASSERT_NE(request, nullptr);
  EXPECT_GE(request->IndexOf("__Compressions"), 0);
}

TEST_F(LiveClientVideoMonitoringTest, ClientActionsAreLoggedOnThePrimarySitesServers) {
  // The two times differ, so a start and an end written to each other's field would show.
  constexpr TUTCTime kStart = 13'400'000'000'000, kEnd = kStart + 60'000;
  // The name ends in a two-byte UTF-8 letter, which has to come back unchanged.
  engine_->LogFrameExport("Entrance \xC3\xA9", kStart);
  engine_->LogVideoExportStart({"Entrance", "Hall"}, kStart);
  engine_->LogVideoExportCancelled({"Hall"}, kEnd);
  engine_->LogVideoExported({"Entrance"}, kStart, kEnd);

  std::vector<IVqDataPtr> docs;
  const std::vector<std::string> calls = site_->Calls();
  const std::vector<IVqDataPtr> requests = site_->Requests();
  // Calls and requests run in parallel: entry i of both belongs to the same call. They are read
  // without a wait, so the documents must be sent before the Log methods return.
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == "VideoMonitoringManager.LogEvent") docs.push_back(requests[i]);
  }
  // One document for each of the four actions, in call order: docs[0] is the frame export, docs[3]
  // the finished video export.
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0]->ReadString("EventName"), "LiveFrameExported");
  EXPECT_EQ(docs[0]->GetDataType(docs[0]->IndexOf("EventName")), dtString);
  EXPECT_EQ(docs[0]->ReadText("CameraName"), "Entrance \xC3\xA9");
  EXPECT_EQ(docs[0]->GetDataType(docs[0]->IndexOf("CameraName")), dtText);
  EXPECT_EQ(docs[0]->ReadUTCTime("FrameTime"), kStart);

  EXPECT_EQ(docs[1]->ReadString("EventName"), "LiveVideoExportStarted");
  // The camera names are a nested document read by index, in the order they were passed.
  const IVqDataPtr names = docs[1]->ReadVqData("CameraNames");
  ASSERT_EQ(names->GetCount(), 2);
  EXPECT_EQ(names->ReadText(0), "Entrance");
  EXPECT_EQ(names->ReadText(1), "Hall");
  EXPECT_EQ(docs[1]->ReadUTCTime("StartTime"), kStart);

  EXPECT_EQ(docs[2]->ReadString("EventName"), "LiveVideoExportCancelled");
  // A cancelled export carries its single time as "StartTime", here kEnd, and has no "EndTime"
  // field.
  EXPECT_EQ(docs[2]->ReadUTCTime("StartTime"), kEnd);
  EXPECT_LT(docs[2]->IndexOf("EndTime"), 0);

  EXPECT_EQ(docs[3]->ReadString("EventName"), "LiveVideoExported");
  EXPECT_EQ(docs[3]->ReadUTCTime("StartTime"), kStart);
  EXPECT_EQ(docs[3]->ReadUTCTime("EndTime"), kEnd);
}

}  // namespace
}  // namespace vq
