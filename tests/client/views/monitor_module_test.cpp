// Remote monitors and their manager over a stand-in site: the monitor list from "GetMonitors",
// live views shared by a module's monitors, the four commands and their local effects, the
// panel hit test against values computed outside C++, and hostile monitor documents.
#include <gtest/gtest.h>

#include "client/domain/site_manager.h"
#include "client/views/display_view.h"
#include "client/views/layout.h"
#include "client/views/monitor_module_manager.h"
#include "client/client_test_util.h"
#include "data/vq_data.h"
#include "client/model_test_util.h"
#include "support/expect_raise.h"

namespace vq::testing {
namespace {

// A layout of the given aspect with one panel per rectangle (left, top, right, bottom).
std::unique_ptr<TVqLayout> MakeLayout(float aspect, bool vertical, const std::vector<TVqDisplayPanelRect>& panels,
                                      const TGUID& camera = {}) {
  auto layout = std::make_unique<TVqLayout>(aspect, vertical);
  for (const TVqDisplayPanelRect& rect : panels) {
    auto item = std::make_unique<TVqLayoutItem>(layout.get(), nullptr, layout->GetItemCount());
    item->SetRect(rect);
    item->SetCameraID(camera);
    layout->AddItem(std::move(item));
  }
  return layout;
}

TVqDisplayPanelRect Whole() {
  TVqDisplayPanelRect rect;
  rect.Right = 1;
  rect.Bottom = 1;
  return rect;
}

IVqDataPtr Monitor(int monitor, int client, const TGUID& camera = {}, int ilv = 0) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteText("Name", "Monitor " + std::to_string(monitor));
  doc->WriteGUID("ClientID", ModelId(client));
  if (monitor >= 0) doc->WriteGUID("MonitorID", ModelId(monitor));
  doc->WriteVqData("Layout", MakeLayout(4.0f / 3.0f, false, {Whole()}, camera)->SaveToVqData());
  if (ilv) doc->WriteGUID("ActiveIntelligentLiveID", ModelId(ilv));
  return doc;
}

// ---- The hit test ----------------------------------------------------------------------------

// The drawn area of a layout in a rectangle, computed with python3 (Python's round() halves to
// even; struct narrows to a 32-bit float):
//   f32 = lambda x: struct.unpack('f', struct.pack('f', x))[0]
//   mw, mh = f32(w * 0.05), f32(h * 0.05); dw, dh = round(w - mw), round(h - mh)
//   vertical: dw = round(dh * f32(aspect)), else dh = round(dw / f32(aspect))
//   offset = (w - dw, h - dh) halved, truncated toward zero
struct DrawnArea {
  int w, h;
  float aspect;
  bool vertical;
  int dw, dh, ox, oy;
};
constexpr DrawnArea kDrawn[] = {
    {1000, 800, 4.0f / 3.0f, false, 950, 712, 25, 44},  // 950 / 1.3333334 = 712.49998
    {27, 700, 4.0f / 3.0f, false, 26, 19, 0, 340},      // 26 / 1.3333334 = 19.4999994 (20 with 4/3 in double)
    {25, 700, 16.0f / 9.0f, false, 24, 13, 0, 343},     // 24 / 1.7777778 = 13.4999999
    {10, 10, 1.0f, false, 10, 10, 0, 0},                // 10 - 0.5 = 9.5 rounds to 10
    {30, 30, 1.0f, false, 28, 28, 1, 1},                // 30 - 1.5 = 28.5 rounds to 28
    {1920, 1080, 16.0f / 9.0f, false, 1824, 1026, 48, 27},
    {800, 1000, 0.5625f, true, 534, 950, 133, 25},
    {641, 480, 2.5f, true, 1140, 456, -249, 12},        // wider than the rectangle: -499 / 2 = -249
};

TEST(MonitorHitTest, DrawnAreaMatchesTheReferenceValues) {
  for (const DrawnArea& c : kDrawn) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " aspect " << c.aspect << (c.vertical ? " vertical" : ""));
    TVqFarMonitor monitor(nullptr, {}, {}, nullptr);
    monitor.SetLayout(*MakeLayout(c.aspect, c.vertical, {Whole()}));
    // The rectangle's own position does not move the point: it is relative to its corner.
    const TRect rect{300, 200, 300 + c.w, 200 + c.h};
    const int mid_y = c.oy + c.dh / 2, mid_x = c.ox + c.dw / 2;
    EXPECT_EQ(monitor.IsSelected(rect, c.ox, mid_y), -1);  // on the left edge: outside
    EXPECT_EQ(monitor.IsSelected(rect, c.ox + 1, mid_y), 0);
    EXPECT_EQ(monitor.IsSelected(rect, c.ox + c.dw - 1, mid_y), 0);
    EXPECT_EQ(monitor.IsSelected(rect, c.ox + c.dw, mid_y), -1);
    EXPECT_EQ(monitor.IsSelected(rect, mid_x, c.oy), -1);
    EXPECT_EQ(monitor.IsSelected(rect, mid_x, c.oy + 1), 0);
    EXPECT_EQ(monitor.IsSelected(rect, mid_x, c.oy + c.dh - 1), 0);
    EXPECT_EQ(monitor.IsSelected(rect, mid_x, c.oy + c.dh), -1);
  }
}

TEST(MonitorHitTest, PanelsInOrderAndLayoutsWithoutAnAspect) {
  TVqFarMonitor monitor(nullptr, {}, {}, nullptr);
  TVqDisplayPanelRect left = Whole(), right = Whole();
  left.Right = 0.5f;
  right.Left = 0.5f;
  monitor.SetLayout(*MakeLayout(4.0f / 3.0f, false, {left, right}));
  const TRect rect{0, 0, 1000, 800};
  EXPECT_EQ(monitor.IsSelected(rect, 26, 100), 0);
  EXPECT_EQ(monitor.IsSelected(rect, 25 + 475, 100), -1);  // the shared edge
  EXPECT_EQ(monitor.IsSelected(rect, 25 + 476, 100), 1);
  EXPECT_EQ(monitor.IsSelected(rect, 25 + 950, 100), -1);
  // A layout that never got an aspect (the plain one, or a hostile document) has no drawn
  // area: no panel is hit, and nothing is divided by zero.
  TVqFarMonitor plain(nullptr, {}, {}, nullptr);
  EXPECT_EQ(plain.IsSelected(rect, 500, 400), -1);
  for (float aspect : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    for (bool vertical : {false, true}) {
      plain.SetLayout(*MakeLayout(aspect, vertical, {Whole()}));
      EXPECT_EQ(plain.IsSelected(rect, 500, 400), -1) << aspect << vertical;
    }
  }
}

// ---- The manager ---------------------------------------------------------------------------

class MonitorModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_shared<FakeSiteConnection>();
    site_manager_ = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
    mm_ = CreateClientSiteComponent<TVqMonitorModuleManager>(ParamsOf(site_));
  }
  void TearDown() override { site_->Disconnect(); }

  // Two servers: the first with a monitor entry without ID, monitors 1 and 2 of module 10 and
  // monitor 3 of module 11; the second with a disabled monitor.
  IVqDataPtr TwoServers() {
    IVqDataPtr reply = CreateVqData();
    IVqDataPtr first = reply->WriteVqData(GUIDToName(ModelId(0xA1)));
    first->AddVqData(Monitor(-1, 10));
    first->AddVqData(Monitor(1, 10, ModelId(0x77)));
    first->AddVqData(Monitor(2, 10));
    first->AddVqData(Monitor(3, 11));
    IVqDataPtr disabled = Monitor(4, 12);
    disabled->WriteBoolean("Enabled", false);
    reply->WriteVqData(GUIDToName(ModelId(0xA2)))->AddVqData(disabled);
    return reply;
  }
  std::vector<TGUID> ActiveILVs() {
    std::vector<TGUID> ids;
    mm_->Lock();
    for (int i = 0; i < mm_->GetFarMonitorCount(); ++i) ids.push_back(mm_->GetFarMonitorByIndex(i)->GetActiveILVID());
    mm_->UnLock();
    return ids;
  }

  std::shared_ptr<FakeSiteConnection> site_;
  std::shared_ptr<TVqClientSiteManager> site_manager_;
  std::shared_ptr<TVqMonitorModuleManager> mm_;
};

TEST_F(MonitorModuleTest, MonitorsComeFromEnabledEntriesWithAnIDOnTheirServer) {
  site_->SetReply("MonitorModuleMgr.GetMonitors", TwoServers());
  mm_->OnSiteConnect();
  EXPECT_EQ(site_->Calls(), std::vector<std::string>{"MonitorModuleMgr.GetMonitors"});
  ASSERT_EQ(mm_->GetFarMonitorCount(), 3);
  TVqFarMonitorPtr first = mm_->GetFarMonitorByIndex(0);
  EXPECT_EQ(first->GetMonitorID(), ModelId(1));
  EXPECT_EQ(first->GetServerID(), ModelId(0xA1));
  EXPECT_EQ(first->GetSiteID(), site_->site_id);
  EXPECT_EQ(first->GetName(), "Monitor 1");
  EXPECT_EQ(mm_->GetMonitorByID(ModelId(4)), nullptr);
  EXPECT_TRUE(mm_->IsCameraOnMonitor(ModelId(0x77)));
  EXPECT_FALSE(mm_->IsCameraOnMonitor(ModelId(0x78)));
  EXPECT_TRUE(Raises<EListError>([&] { mm_->GetFarMonitorByIndex(3); }));
  EXPECT_EQ(mm_->GetSiteDisplayName(), "Main");

  // A server name that is not a GUID ends the rebuild with a clear error; the monitors made
  // before it stay. A server whose value is no document has no monitors.
  IVqDataPtr hostile = CreateVqData();
  hostile->WriteVqData(GUIDToName(ModelId(0xA1)))->AddVqData(Monitor(5, 10));
  hostile->WriteInteger(GUIDToName(ModelId(0xA3)), 7);
  hostile->WriteVqData("server one")->AddVqData(Monitor(6, 10));
  EXPECT_TRUE(Raises<EConvertError>([&] { mm_->RefreshFromData(hostile); }));
  ASSERT_EQ(mm_->GetFarMonitorCount(), 1);
  EXPECT_EQ(mm_->GetFarMonitorByIndex(0)->GetMonitorID(), ModelId(5));
  // A layout document past the layout's limit is refused as such.
  IVqDataPtr huge = Monitor(7, 10);
  IVqDataPtr items = huge->ReadVqData("Layout")->WriteVqData("Items");
  for (int i = 0; i <= TVqLayout::kMaxItemCount; ++i) items->AddVqData();
  IVqDataPtr list = CreateVqData();
  list->WriteVqData(GUIDToName(ModelId(0xA1)))->AddVqData(huge);
  EXPECT_TRUE(Raises<EVqLayout>([&] { mm_->RefreshFromData(list); }));
  EXPECT_EQ(mm_->GetFarMonitorCount(), 0);
  mm_->RefreshFromData(nullptr);
  EXPECT_EQ(mm_->GetFarMonitorCount(), 0);
  // More monitors than the manager keeps: refused before the list changes.
  mm_->RefreshFromData(TwoServers());
  IVqDataPtr flood = CreateVqData();
  IVqDataPtr entries = flood->WriteVqData(GUIDToName(ModelId(0xA1)));
  for (size_t i = 0; i <= TVqMonitorModuleManager::kMaxFarMonitors; ++i) {
    entries->AddVqData()->WriteGUID("MonitorID", ModelId(static_cast<int>(i)));
  }
  EXPECT_TRUE(Raises<EVqMonitorModule>([&] { mm_->RefreshFromData(flood); }));
  EXPECT_EQ(mm_->GetFarMonitorCount(), 3);
}

TEST_F(MonitorModuleTest, ALiveViewIsSharedByTheMonitorsOfOneModule) {
  // Loading monitor 2 with live view 0x55 gives it to monitor 1 of the same module too.
  IVqDataPtr reply = TwoServers();
  reply->ReadVqData(GUIDToName(ModelId(0xA1)))->SetVqData(2, Monitor(2, 10, {}, 0x55));
  site_->SetReply("MonitorModuleMgr.GetMonitors", reply);
  mm_->Refresh();
  EXPECT_EQ(ActiveILVs(), (std::vector<TGUID>{ModelId(0x55), ModelId(0x55), TGUID{}}));

  // A custom factory sees the same arguments and may decline an entry.
  std::vector<TGUID> servers;
  mm_->SetCreateMonitorEvent([&](const IVqDataPtr& data, const TGUID& site_id, const TGUID& server_id,
                                 TVqOnILVChange on_change) -> TVqFarMonitorPtr {
    servers.push_back(server_id);
    if (data->ReadGUID("MonitorID") == ModelId(3)) return nullptr;
    return std::make_shared<TVqFarMonitor>(data, site_id, server_id, on_change);
  });
  mm_->Refresh();
  EXPECT_EQ(servers, (std::vector<TGUID>{ModelId(0xA1), ModelId(0xA1), ModelId(0xA1)}));
  EXPECT_EQ(mm_->GetFarMonitorCount(), 2);

  // A layout change on one monitor ends the live view of the whole module.
  TVqFarMonitorPtr second = mm_->GetMonitorByID(ModelId(2));
  mm_->Lock();
  second->SetLayout(*MakeLayout(4.0f / 3.0f, false, {Whole()}));
  mm_->UnLock();
  EXPECT_EQ(ActiveILVs(), (std::vector<TGUID>{TGUID{}, TGUID{}}));

  // The update notification: a view update changes the named monitors in place; unknown ones
  // and a type the manager does not know change nothing.
  std::vector<std::string> notified;
  mm_->SetClientNotifyEvent([&](const std::string& command, const IVqDataPtr&) { notified.push_back(command); });
  site_->OnNotify("MonitorModuleMgr", "MonitorUpdate", nullptr);
  EXPECT_EQ(notified, std::vector<std::string>{"MonitorUpdate"});
  IVqDataPtr update = CreateVqData();
  IVqDataPtr inner = update->WriteVqData("Update");
  inner->WriteString("Type", "utView");
  IVqDataPtr renamed = Monitor(1, 10, {}, 0x66);
  renamed->WriteText("Name", "Renamed");
  inner->WriteVqData("Data")->AddVqData(renamed);
  inner->ReadVqData("Data")->AddVqData(Monitor(9, 10));
  mm_->RefreshFromUpdateData(update);
  EXPECT_EQ(mm_->GetMonitorByID(ModelId(1)), mm_->GetFarMonitorByIndex(0));
  EXPECT_EQ(mm_->GetMonitorByID(ModelId(1))->GetName(), "Renamed");
  EXPECT_EQ(mm_->GetMonitorByID(ModelId(9)), nullptr);
  EXPECT_EQ(ActiveILVs(), (std::vector<TGUID>{ModelId(0x66), ModelId(0x66)}));
  inner->WriteString("Type", "utSomething");
  inner->WriteVqData("Data", CreateVqData());
  mm_->RefreshFromUpdateData(update);
  EXPECT_EQ(mm_->GetFarMonitorCount(), 2);
  inner->WriteString("Type", "utMonitors");
  mm_->RefreshFromUpdateData(update);
  EXPECT_EQ(mm_->GetFarMonitorCount(), 0);
}

TEST_F(MonitorModuleTest, CommandsGoToTheMonitorsServerAndApplyOnlyWhenAccepted) {
  site_->SetReply("MonitorModuleMgr.GetMonitors", TwoServers());
  mm_->Refresh();
  TVqFarMonitorPtr first = mm_->GetMonitorByID(ModelId(1));
  first->SetILV(ModelId(0x55));
  const std::unique_ptr<TVqLayout> quad =
      MakeLayout(16.0f / 9.0f, false, {Whole(), Whole(), Whole(), Whole()}, ModelId(0x88));
  IVqDataPtr refused = CreateVqData();
  refused->WriteBoolean("Result", false);
  IVqDataPtr accepted = CreateVqData();
  accepted->WriteBoolean("Result", true);

  site_->SetReply("MonitorModuleMgr.SetLayout", refused);
  mm_->SetFarLayout(first, *quad);
  EXPECT_EQ(first->GetLayout().GetItemCount(), 1);
  EXPECT_EQ(first->GetActiveILVID(), ModelId(0x55));
  IVqDataPtr request = site_->Requests().back();
  EXPECT_EQ(request->GetNames(), (std::vector<std::string>{"MonitorID", "Layout"}));
  EXPECT_EQ(request->ReadVqData("Layout")->SaveToBytes(), quad->SaveToVqData()->SaveToBytes());
  site_->SetReply("MonitorModuleMgr.SetLayout", accepted);
  mm_->SetFarLayout(first, *quad);
  EXPECT_EQ(first->GetLayout().GetItemCount(), 4);
  EXPECT_EQ(ActiveILVs(), (std::vector<TGUID>{TGUID{}, TGUID{}, TGUID{}}));

  // One panel: checked against the monitor's layout before anything is sent.
  TVqLayoutItem panel(nullptr, nullptr, 0);
  panel.SetEmpty(true);
  site_->SetReply("MonitorModuleMgr.SetLayoutPanel", accepted);
  const size_t calls = site_->Calls().size();
  EXPECT_TRUE(Raises<EVqMonitorModule>([&] { mm_->SetFarLayoutPanel(first, panel, 4, ModelId(0x90), ModelId(0x91)); }));
  EXPECT_TRUE(Raises<EVqMonitorModule>([&] { mm_->SetFarLayoutPanel(first, panel, -1, ModelId(0x90), ModelId(0x91)); }));
  EXPECT_TRUE(Raises<EVqMonitorModule>([&] { mm_->SetFarLayoutPanel(nullptr, panel, 0, ModelId(0x90), ModelId(0x91)); }));
  EXPECT_EQ(site_->Calls().size(), calls);
  mm_->SetFarLayoutPanel(first, panel, 2, ModelId(0x90), ModelId(0x91));
  EXPECT_EQ(site_->Requests().back()->GetNames(),
            (std::vector<std::string>{"MonitorID", "CameraID", "CameraSiteID", "PanelIndex"}));
  EXPECT_EQ(panel.GetCameraID(), ModelId(0x91));
  EXPECT_EQ(first->GetLayoutPanel(2)->GetCameraID(), ModelId(0x91));
  EXPECT_EQ(first->GetLayoutPanel(2)->GetSiteID(), ModelId(0x90));
  EXPECT_TRUE(first->GetLayoutPanel(2)->GetEmpty());  // the caller's other fields come along
  EXPECT_EQ(first->GetLayoutPanel(1)->GetCameraID(), ModelId(0x88));

  // A view may change several monitors; entries naming no known monitor or without a layout
  // are passed over.
  IVqDataPtr view_reply = CreateVqData();
  view_reply->WriteBoolean("Result", true);
  IVqDataPtr entries = view_reply->WriteVqData("View");
  for (int monitor : {2, 3, 9}) {
    IVqDataPtr entry = entries->AddVqData();
    entry->WriteGUID("MonitorID", ModelId(monitor));
    if (monitor != 3) entry->WriteVqData("Layout", quad->SaveToVqData());
  }
  site_->SetReply("MonitorModuleMgr.SetView", view_reply);
  TVqDisplayViewList view(CreateVqData(), ModelId(0x99));
  mm_->SetFarView(first, view);
  EXPECT_EQ(site_->Requests().back()->ReadVqData("View")->SaveToBytes(), view.SaveToVqData()->SaveToBytes());
  EXPECT_EQ(mm_->GetMonitorByID(ModelId(2))->GetLayout().GetItemCount(), 4);
  EXPECT_EQ(mm_->GetMonitorByID(ModelId(3))->GetLayout().GetItemCount(), 1);

  // A live view: only the monitors the site names take it, without announcing it.
  IVqDataPtr ilv_reply = CreateVqData();
  ilv_reply->WriteBoolean("Result", true);
  ilv_reply->WriteVqData("UsedMonitors")->AddGUID(ModelId(1));
  ilv_reply->ReadVqData("UsedMonitors")->AddGUID(ModelId(3));
  ilv_reply->ReadVqData("UsedMonitors")->AddText("junk");
  site_->SetReply("MonitorModuleMgr.SetILV", ilv_reply);
  mm_->SetFarILV(first, ModelId(0x57));
  EXPECT_EQ(ActiveILVs(), (std::vector<TGUID>{ModelId(0x57), TGUID{}, ModelId(0x57)}));
  EXPECT_EQ(site_->Requests().back()->GetNames(), (std::vector<std::string>{"MonitorID", "ID"}));

  // A failing command reaches the caller and changes nothing.
  site_->RemoveReply("MonitorModuleMgr.SetILV");
  EXPECT_THROW(mm_->SetFarILV(first, ModelId(0x58)), std::runtime_error);
  EXPECT_EQ(first->GetActiveILVID(), ModelId(0x57));
  site_->SetReply("MonitorModuleMgr.AcknowledgeAlarm", nullptr);
  mm_->AcknowledgeRemoteAlarm();
  EXPECT_EQ(site_->Calls().back(), "MonitorModuleMgr.AcknowledgeAlarm");
}

TEST_F(MonitorModuleTest, AMonitorHeldAfterItsManagerIsGoneStaysUsable) {
  site_->SetReply("MonitorModuleMgr.GetMonitors", TwoServers());
  mm_->Refresh();
  TVqFarMonitorPtr kept = mm_->GetMonitorByID(ModelId(1));
  mm_->RefreshFromData(nullptr);
  site_->Disconnect();
  mm_.reset();
  site_manager_.reset();
  // Its change event no longer reaches a manager.
  kept->SetLayout(*MakeLayout(1.0f, false, {Whole()}));
  EXPECT_EQ(kept->GetLayout().GetItemCount(), 1);
}

}  // namespace
}  // namespace vq::testing
