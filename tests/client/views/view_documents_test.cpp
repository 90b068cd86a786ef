// The documents of panels, layouts, monitor records and views: each record type loads a site's
// document and saves it back to the same bytes; the view's defaults, its type and target
// monitor rules, the bandwidth check over its monitors, and hostile view documents.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "client/views/display_view.h"
#include "client/views/layout.h"
#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "support/expect_raise.h"

namespace vq::testing {
namespace {

// Stored text documents are parsed, loaded into view objects and compared after saving, while
// documents built in code cover defaults, odd targets and damaged input. There are two ways in,
// and they differ: CreateVqDisplayViewList builds a view and corrects its target monitors, whereas
// LoadFromVqData fills an existing view and takes the targets as stored. ViewTargeting and Panels
// make small inputs for the monitor and bandwidth tests, and Targets reads the result back. The
// tests share nothing but constants, so they can run in any order.
const std::string kViewDocumentsFixtures = std::string(VQ_SOURCE_DIR) + "/tests/client/fixtures/views/";
const TGUID kViewDocumentsSite = StringToGUID("{5A17E000-0000-4000-8000-000000000101}");

// The binary mode matters because the round-trip test compares bytes, and a text mode that
// translates line ends would alter them. A file that can't be opened fails the test but still
// returns an empty string, so the caller carries on.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(kViewDocumentsFixtures + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ViewDocumentsTest, EachRecordTypeSavesWhatItLoadedByteForByte) {
  struct Case {
    const char* fixture;
    // Takes the parsed document and returns what the loaded object saves, so record types with
    // different constructors can share one loop.
    std::function<IVqDataPtr(const IVqDataPtr&)> round_trip;
  };
  const std::vector<Case> cases = {
      {"panel.txt",
       [](const IVqDataPtr& d) { return TVqLayoutItem(nullptr, d, 0).SaveToVqData(); }},
      {"layout.txt", [](const IVqDataPtr& d) { return TVqLayout(d).SaveToVqData(); }},
      {"monitor.txt", [](const IVqDataPtr& d) { return TVqDisplayView(d).SaveToVqData(); }},
      {"view_global.txt", [](const IVqDataPtr& d) { return CreateVqDisplayViewList(d, kViewDocumentsSite)->SaveToVqData(); }},
      {"view_local.txt", [](const IVqDataPtr& d) { return CreateVqDisplayViewList(d, kViewDocumentsSite)->SaveToVqData(); }},
      // A copy goes through the document as well.
      {"layout.txt",
       [](const IVqDataPtr& d) {
         TVqLayout source(d);
         return TVqLayout(&source).SaveToVqData();
       }},
      {"view_global.txt",
       [](const IVqDataPtr& d) {
         // The view starts as a local one with one monitor. The saved text can match the global
         // fixture only if loading overwrites these starting values.
         TVqDisplayViewList view(1, vtLocal, "", {});
         view.LoadFromVqData(d, kViewDocumentsSite);
         return view.SaveToVqData();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string text = ReadFixture(c.fixture);
    const IVqDataPtr stored = VqDataFromText(text);
    const IVqDataPtr saved = c.round_trip(stored);
    // The text comparison gives a readable difference on failure, and the byte comparison below it
    // also covers the binary form.
    EXPECT_EQ(VqDataToText(saved), text);
    EXPECT_EQ(saved->SaveToBytes(), stored->SaveToBytes());
  }
}

TEST(ViewDocumentsTest, AViewLoadsWhatTheSiteStored) {
  IVqDisplayViewListPtr view = CreateVqDisplayViewList(VqDataFromText(ReadFixture("view_global.txt")), kViewDocumentsSite);
  EXPECT_EQ(view->GetViewID(), StringToGUID("{7E000000-0000-4000-8000-000000000001}"));
  // The literal is split because a hex escape takes in every hex digit that follows, and "be"
  // would be read as part of it. The two bytes are the UTF-8 form of a capital U umlaut.
  EXPECT_EQ(view->GetDisplayName(), "Zentrale \xC3\x9C" "bersicht");
  EXPECT_EQ(view->GetSiteID(), kViewDocumentsSite);
  EXPECT_EQ(view->GetViewType(), vtGlobal);
  EXPECT_EQ(view->GetVersion(), 3);
  EXPECT_FALSE(view->CreatedBeforeCorvane5());
  ASSERT_EQ(view->GetViewCount(), 2);
  EXPECT_EQ(view->GetView(1)->GetLayout()->GetName(), "Right wall");
  // The lookup goes by the record's target monitor and not by its index, and gives null when no
  // record has that target.
  EXPECT_EQ(view->GetViewByTargetMonitor(1), view->GetView(1));
  EXPECT_EQ(view->GetViewByTargetMonitor(2), nullptr);
  EXPECT_EQ(view->GetLoadableList(), (TBoolArray{true, true}));
  EXPECT_EQ(view->GetLoadableCount(), 2);
  EXPECT_EQ(view->GetAudioStates(),
            (std::vector<TVqAudioState>{{80, StringToGUID("{A0D10000-0000-4000-8000-000000000001}")},
                                        {0, StringToGUID("{A0D10000-0000-4000-8000-000000000002}")}}));
  EXPECT_TRUE(Raises<EListError>([&] { view->GetView(2); }));
  EXPECT_TRUE(Raises<EListError>([&] { view->GetView(-1); }));

  // A record a caller holds outlives a reload that replaced it.
  TVqDisplayViewPtr held = view->GetView(0);
  view->SetTag(7);
  // The same object is filled a second time, with a null site ID. The tag set just before survives
  // because it belongs to the object and is not replaced by a load.
  view->LoadFromVqData(VqDataFromText(ReadFixture("view_local.txt")), TGUID{});
  EXPECT_EQ(held->GetLayout()->GetName(), "Left wall");
  EXPECT_EQ(view->GetTag(), 7);
  EXPECT_EQ(view->GetViewType(), vtLocal);
  EXPECT_TRUE(view->CreatedBeforeCorvane5());
  EXPECT_EQ(view->GetLoadableCount(), 0);
}

TEST(ViewDocumentsTest, AnEmptyDocumentGivesTheDefaults) {
  const TGUID site = StringToGUID("{5A17E000-0000-4000-8000-0000000000AA}");
  IVqDisplayViewListPtr view = CreateVqDisplayViewList(CreateVqData(), site);
  EXPECT_TRUE(view->GetViewID().IsNull());
  EXPECT_EQ(view->GetViewType(), vtGlobal);
  EXPECT_EQ(view->GetDisplayName(), "");
  EXPECT_EQ(view->GetMonitorCount(), 0);
  EXPECT_EQ(view->GetVersion(), 1);
  EXPECT_EQ(view->GetViewCount(), 0);
  EXPECT_TRUE(view->GetAudioStates().empty());
  EXPECT_EQ(view->GetSiteID(), site);
  EXPECT_TRUE(view->CreatedBeforeCorvane5());

  // Unlike the view, whose ID stays null when the document has none, a record without a layout
  // still gets one with an ID of its own.
  TVqDisplayView record(CreateVqData());
  EXPECT_FALSE(record.GetEnabled());
  EXPECT_TRUE(record.GetLoadable());
  EXPECT_EQ(record.GetTargetMonitor(), 0);
  EXPECT_FALSE(record.GetLayout()->GetID().IsNull());
  // The cast rounds 4/3 to the precision of a float. Compared with the plain double, the stored
  // float would differ in its last digits and the check would fail.
  EXPECT_EQ(record.GetLayout()->GetAspect(), static_cast<float>(4.0 / 3.0));
}

TEST(ViewDocumentsTest, ViewTypeAndMonitorCountAsWritten) {
  // Just the exact spelling "Local" gives a local view. Another case, as in "local", and an empty
  // string both fall back to global.
  for (auto [text, type] : std::vector<std::pair<const char*, TVqViewType>>{
           {"Local", vtLocal}, {"local", vtGlobal}, {"Global", vtGlobal}, {"", vtGlobal}}) {
    IVqDataPtr doc = CreateVqData();
    doc->WriteString("ViewType", text);
    EXPECT_EQ(CreateVqDisplayViewList(doc, {})->GetViewType(), type) << text;
  }

  // The view is announced with four monitors but gets three records. This separates the two
  // counts: saving writes the number of records, 3, while GetMonitorCount keeps the 4 from the
  // constructor.
  TVqDisplayViewList view(4, vtLocal, "Three of four", kViewDocumentsSite);
  EXPECT_EQ(view.GetVersion(), 3);
  EXPECT_FALSE(view.GetViewID().IsNull());
  TVqLayout layout(1.0f, false);
  for (int i = 0; i < 3; ++i) view.AddView(true, &layout, i, true);
  layout.SetName("changed after AddView");
  EXPECT_EQ(view.GetView(0)->GetLayout()->GetName(), "");  // each record has its own copy
  EXPECT_EQ(view.SaveToVqData()->ReadInteger("MonitorCount"), 3);
  EXPECT_EQ(view.GetMonitorCount(), 4);
  // The global form changes the type in the saved document alone. The next two checks show that
  // the view itself stays local.
  EXPECT_EQ(view.SaveToVqDataAsGlobal()->ReadString("ViewType"), "Global");
  EXPECT_EQ(view.SaveToVqData()->ReadString("ViewType"), "Local");
  EXPECT_EQ(view.GetViewType(), vtLocal);
  view.AddAudiosStates({{5, TGUID{1}}});
  view.AddAudiosStates({{6, TGUID{2}}, {7, TGUID{3}}});
  EXPECT_EQ(view.GetAudioStates().size(), 2u);  // replaced, not appended
}

// A view document whose records target the given monitors.
IVqDataPtr ViewTargeting(const std::vector<int32_t>& targets, int32_t monitor_count = -1) {
  IVqDataPtr doc = CreateVqData();
  // A negative count stands for the number of targets, so {0, 9} without a second argument writes
  // 2. Pass a count of zero or more to make it disagree with the records.
  doc->WriteInteger("MonitorCount", monitor_count < 0 ? static_cast<int32_t>(targets.size()) : monitor_count);
  IVqDataPtr monitors = doc->WriteVqData("Monitors");
  for (int32_t target : targets) {
    IVqDataPtr record = monitors->AddVqData();
    record->WriteBoolean("Enabled", true);
    record->WriteInteger("TargetMonitor", target);
  }
  return doc;
}

std::vector<int32_t> Targets(const IVqDisplayViewList& view) {
  std::vector<int32_t> targets;
  for (int i = 0; i < view.GetViewCount(); ++i) targets.push_back(view.GetView(i)->GetTargetMonitor());
  return targets;
}

// Targets are corrected when the view is built by the factory. In the cases that change, each
// record ends up with its own index: {-1, 3} becomes {0, 1}, although 3 alone would be acceptable.
// Targets from 0 to 7 are kept even above the record count, as {6} and {7, 2, 0} show.
TEST(ViewDocumentsTest, TargetMonitorsAreMadeUniqueAndKeptWithinEight) {
  struct Case {
    std::vector<int32_t> stored;
    std::vector<int32_t> built;
  };
  const std::vector<Case> cases = {
      {{0, 0}, {0, 1}},
      {{0, 9}, {0, 1}},
      {{5, 5}, {5, 5}},  // a duplicate beyond the record count stays
      {{1, 1, 2}, {0, 1, 2}},
      {{7, 2, 0}, {7, 2, 0}},
      {{-1, 3}, {0, 1}},
      {{2, -2147483647 - 1}, {0, 1}},
      {{-5}, {0}},
      {{2147483647}, {0}},
      {{6}, {6}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    IVqDisplayViewListPtr view = CreateVqDisplayViewList(ViewTargeting(c.stored), kViewDocumentsSite);
    EXPECT_EQ(Targets(*view), c.built) << ::testing::PrintToString(c.stored);
  }
  // Loading alone takes the targets as they stand.
  TVqDisplayViewList view(0, vtGlobal, "", {});
  view.LoadFromVqData(ViewTargeting({-1, -1}), kViewDocumentsSite);
  EXPECT_EQ(Targets(view), (std::vector<int32_t>{-1, -1}));
  // Negative targets are matched by value like others, and of two records with the same target the
  // first one is returned.
  EXPECT_EQ(view.GetViewByTargetMonitor(-1), view.GetView(0));
}

// A layout of n panels.
TVqLayoutPtr Panels(int n) {
  auto layout = std::make_unique<TVqLayout>(1.0f, false);
  // The layout takes ownership of each panel, while the panel gets a plain pointer to the layout
  // it belongs to.
  for (int i = 0; i < n; ++i) layout->AddItem(std::make_unique<TVqLayoutItem>(layout.get(), nullptr, i));
  return layout;
}

TEST(ViewDocumentsTest, BandwidthFollowsTheEnabledTargetMonitors) {
  TVqDisplayViewList view(2, vtGlobal, "", kViewDocumentsSite);
  // The temporary layout lives until the end of this statement, which is enough because AddView
  // copies it. The third argument is the target monitor, set opposite to the record order here so
  // that a mix-up of index and target would show.
  view.AddView(true, Panels(1).get(), 1, true);
  view.AddView(true, Panels(4).get(), 0, true);
  // Record 0 targets monitor 1, which is off; record 1 targets monitor 0 and needs 120.
  EXPECT_FALSE(view.IsUsableAtBandwidth(100, 2, {true, false}));
  // A bandwidth equal to the need is enough: 120 passes where 100 failed.
  EXPECT_TRUE(view.IsUsableAtBandwidth(120, 2, {true, false}));
  EXPECT_TRUE(view.IsUsableAtBandwidth(100, 2, {false, true}));
  EXPECT_TRUE(view.IsUsableAtBandwidth(100, 1, {true, true}));  // only record 0 is looked at
  EXPECT_TRUE(view.IsUsableAtBandwidth(100, 2, {}));            // targets outside the array are off
  // A bandwidth of -1 passes even with both monitors on, so it is not compared as a number. Zero
  // is compared, as the test of hostile documents shows.
  EXPECT_TRUE(view.IsUsableAtBandwidth(-1, 2, {true, true}));
}

TEST(ViewDocumentsTest, HostileViewDocumentsGiveClearResults) {
  // A monitor count far above the records, and negative target monitors: only the records
  // that exist are looked at, and no target indexes anything.
  TVqDisplayViewList view(0, vtGlobal, "", {});
  view.LoadFromVqData(ViewTargeting({-1, 1}, 2147483647), kViewDocumentsSite);
  // The documents from ViewTargeting carry no layout, so record 1 gets its four panels here.
  // GetView hands out the live record, and the change takes effect in the view.
  view.GetView(1)->GetLayout()->LoadFromVqData(Panels(4)->SaveToVqData());
  EXPECT_EQ(view.GetMonitorCount(), 2147483647);
  // The array has one entry, so target 1 lies outside it and counts as off, as does target -1.
  // With a second entry in the next check, record 1 is on and its four panels need more than 0.
  EXPECT_TRUE(view.IsUsableAtBandwidth(0, 2147483647, {true}));
  EXPECT_FALSE(view.IsUsableAtBandwidth(0, 2147483647, {true, true}));
  EXPECT_TRUE(view.IsUsableAtBandwidth(0, -5, {true, true}));
  view.LoadFromVqData(ViewTargeting({0}, -7), kViewDocumentsSite);
  EXPECT_TRUE(view.IsUsableAtBandwidth(0, 8, {true}));

  // Entries of the wrong type load as empty records; a missing "Layout" as the defaults.
  IVqDataPtr odd = CreateVqData();
  odd->WriteString("Monitors", "not a document");
  odd->WriteInteger("AudioStates", 3);
  EXPECT_EQ(CreateVqDisplayViewList(odd, kViewDocumentsSite)->GetViewCount(), 0);
  IVqDataPtr mixed = ViewTargeting({0});
  // The integer becomes a second entry next to the valid record, which is why two views are
  // expected below.
  mixed->ReadVqData("Monitors")->AddInteger(5);
  mixed->ReadVqData("AudioStates")->AddString("loud");
  IVqDisplayViewListPtr loaded = CreateVqDisplayViewList(mixed, kViewDocumentsSite);
  ASSERT_EQ(loaded->GetViewCount(), 2);
  EXPECT_EQ(loaded->GetView(1)->GetLayout()->GetItemCount(), 0);

  // A record whose layout is too large refuses the view and leaves a loaded one as it was.
  IVqDataPtr huge = ViewTargeting({0, 1});
  // The oversized layout goes into the second record, so the first one loads without trouble
  // before the refusal comes.
  IVqDataPtr items = huge->ReadVqData("Monitors")->ReadVqData(1)->WriteVqData("Layout")->WriteVqData("Items");
  // The loop includes the limit itself and so adds one panel more than is allowed.
  for (int i = 0; i <= TVqLayout::kMaxItemCount; ++i) items->AddVqData();
  EXPECT_TRUE(Raises<EVqLayout>([&] { CreateVqDisplayViewList(huge, kViewDocumentsSite); }));
  TVqDisplayViewList kept(0, vtGlobal, "", {});
  kept.LoadFromVqData(VqDataFromText(ReadFixture("view_global.txt")), kViewDocumentsSite);
  EXPECT_TRUE(Raises<EVqLayout>([&] { kept.LoadFromVqData(huge, kViewDocumentsSite); }));
  EXPECT_EQ(kept.GetViewCount(), 2);
  // The refused document also has two records, so the count alone would not reveal a partial load.
  // The layout name does.
  EXPECT_EQ(kept.GetView(1)->GetLayout()->GetName(), "Right wall");
}

}  // namespace
}  // namespace vq::testing
