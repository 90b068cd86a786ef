// The view manager over a stand-in site: which calls each edit sends with and without the
// site's optional features, what it reports, that SetViewList keeps the view objects callers
// hold, and what hostile view lists leave behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/domain/site_manager.h"
#include "client/views/view_manager.h"
#include "client/client_test_util.h"
#include "support/expect_raise.h"

namespace vq::testing {
namespace {

// A fake site connection records each call and answers with replies set beforehand, so the tests
// can compare the exact sequence of procedures an edit sends. The fixture connects it to a site
// manager and a view manager and starts with a site that lists two views. Offer sets the features
// the site announces, Accept makes procedures succeed, and NewCalls returns the calls made since
// it was last asked. Because of that running position, a test must call NewCalls after its
// preparation to drop those calls before it checks an edit.
const TGUID kViewA = StringToGUID("{7E000000-0000-4000-8000-00000000000A}");
const TGUID kViewB = StringToGUID("{7E000000-0000-4000-8000-00000000000B}");
const TGUID kViewC = StringToGUID("{7E000000-0000-4000-8000-00000000000C}");

// Builds the document by saving a real view, so it has the form a site would send. Each record
// targets the monitor of its own index, which keeps the targets unique, and AddView copies the one
// layout for each record.
IVqDataPtr ViewDoc(const TGUID& id, const std::string& name, int monitors = 1) {
  TVqDisplayViewList view(monitors, vtGlobal, name, {});
  view.SetViewID(id);
  TVqLayout layout(1.0f, false);
  for (int i = 0; i < monitors; ++i) view.AddView(true, &layout, i, true);
  return view.SaveToVqData();
}

// The order of the entries matters, since the manager lists the views in the order in which the
// site sent them.
IVqDataPtr ViewList(const std::vector<IVqDataPtr>& views) {
  IVqDataPtr list = CreateVqData();
  for (const IVqDataPtr& view : views) list->AddVqData(view);
  return list;
}

IVqDataPtr Features(const std::vector<std::string>& names) {
  IVqDataPtr reply = CreateVqData();
  IVqDataPtr features = reply->WriteVqData("Features");
  for (const std::string& name : names) features->AddString(name);
  return reply;
}

// Holds a fresh site and both managers for each test. Some tests call TearDown and SetUp
// themselves to start again halfway, so SetUp must reset everything a test can change.
class ViewManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new connection starts with no calls, and a position left from the old one would hide its
    // first calls.
    seen_ = 0;
    site_ = std::make_shared<FakeSiteConnection>();
    // This manager works on the same connection as the view manager. Marking the site as virtual
    // here is what stops the view manager from asking it.
    site_manager_ = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
    views_ = CreateClientSiteComponent<TVqClientViewMgr>(ParamsOf(site_));
    site_->SetReply("DisplayViewManager.GetViewList",
                    ViewList({ViewDoc(kViewA, "Zentrale \xC3\x9C" "bersicht"), ViewDoc(kViewB, "Night")}));
  }
  void TearDown() override { site_->Disconnect(); }

  // The calls since the last look, as "Procedure" names of the view component.
  std::vector<std::string> NewCalls() {
    std::vector<std::string> calls = site_->Calls();
    std::vector<std::string> fresh;
    // Cuts the component name, so "DisplayViewManager.GetViewList" becomes "GetViewList". A name
    // without a dot is kept whole, because adding 1 to npos wraps round to 0.
    for (size_t i = seen_; i < calls.size(); ++i) fresh.push_back(calls[i].substr(calls[i].find('.') + 1));
    seen_ = calls.size();
    return fresh;
  }
  // Needs at least one request to have been sent, because back() on an empty list is undefined.
  IVqDataPtr LastRequest() { return site_->Requests().back(); }
  // Replaces the whole set of features, so an empty list takes earlier ones away. The GetFeatures
  // call it causes is dropped, together with other calls not yet looked at.
  void Offer(const std::vector<std::string>& features) {
    site_->SetReply("DisplayViewManager.GetFeatures", Features(features));
    views_->RefreshFeaturesList();
    NewCalls();
  }
  // An empty document is enough for a call to count as done. A procedure without a reply fails,
  // and the tests use this to play a site that refuses an edit.
  void Accept(const std::vector<std::string>& procs) {
    for (const std::string& proc : procs) site_->SetReply("DisplayViewManager." + proc, CreateVqData());
  }
  std::vector<TGUID> ListedIDs() {
    std::vector<TGUID> ids;
    for (const auto& entry : views_->GetGlobalList()) ids.push_back(entry.first);
    return ids;
  }

  std::shared_ptr<FakeSiteConnection> site_;
  std::shared_ptr<TVqClientSiteManager> site_manager_;
  std::shared_ptr<TVqClientViewMgr> views_;
  size_t seen_ = 0;
};

TEST_F(ViewManagerTest, NothingIsLoadedAtConnectAndListsComeOnRequest) {
  views_->OnSiteConnect();
  EXPECT_TRUE(NewCalls().empty());
  EXPECT_FALSE(views_->IsFeatureSupported("SetView"));

  Offer({"SetView", "SetViewList"});
  EXPECT_TRUE(views_->IsFeatureSupported("SetView"));
  // Feature names are compared with their case, unlike the names of views.
  EXPECT_FALSE(views_->IsFeatureSupported("setview"));
  views_->RefreshList();
  EXPECT_EQ(NewCalls(), std::vector<std::string>{"GetViewList"});
  EXPECT_EQ(ListedIDs(), (std::vector<TGUID>{kViewA, kViewB}));
  ASSERT_NE(views_->GetView(kViewB), nullptr);
  // The views in the reply were built with a null site ID, so the ID seen here comes from the
  // connection.
  EXPECT_EQ(views_->GetView(kViewB)->GetSiteID(), site_->site_id);
  EXPECT_EQ(views_->GetView(kViewC), nullptr);

  // An empty answer leaves no features.
  site_->SetReply("DisplayViewManager.GetFeatures", nullptr);
  views_->RefreshFeaturesList();
  EXPECT_FALSE(views_->IsFeatureSupported("SetView"));

  views_->OnSiteDisconnect();
  EXPECT_TRUE(views_->GetGlobalList().empty());
}

TEST_F(ViewManagerTest, AVirtualSiteIsNeverAsked) {
  views_->RefreshList();
  NewCalls();
  IVqDataPtr info = CreateVqData();
  info->WriteGUID("SiteID", site_->site_id);
  info->WriteBoolean("VirtualSite", true);
  site_manager_->RefreshSiteFromVqData(*info);
  // The reply is now an empty list. If a request still got through, the views loaded before would
  // vanish and the check of the IDs would fail.
  site_->SetReply("DisplayViewManager.GetViewList", ViewList({}));
  views_->RefreshList();
  views_->RefreshFeaturesList();
  EXPECT_TRUE(NewCalls().empty());
  EXPECT_EQ(ListedIDs(), (std::vector<TGUID>{kViewA, kViewB}));
  EXPECT_FALSE(views_->IsFeatureSupported("SetView"));
}

TEST_F(ViewManagerTest, AddViewSendsWhatTheSiteOffersAndReportsWhatHappened) {
  struct Case {
    const char* name;
    std::string view_name;
    std::vector<std::string> features;
    std::vector<std::string> accepted;
    std::vector<std::string> calls;
    bool result;
    bool takes_existing_id;
  };
  // The name of the first view in other case, umlaut included. The literal is split so that the B
  // after the escape is not read as another hex digit.
  const std::string other_case = "ZENTRALE \xC3\xBC" "BERSICHT";
  const std::vector<Case> cases = {
      {"a new name goes with AddView", "Lobby", {"SetView"}, {"AddView"}, {"AddView", "GetViewList"}, true, false},
      {"a known name is replaced with SetView",
       other_case, {"SetView"}, {"SetView"}, {"SetView", "GetViewList"}, true, true},
      {"without SetView the old view is deleted first",
       other_case, {}, {"DeleteView", "AddView"}, {"DeleteView", "AddView", "GetViewList"}, true, true},
      {"a failed SetView falls back to delete and add",
       other_case, {"SetView"}, {"DeleteView", "AddView"}, {"SetView", "DeleteView", "AddView", "GetViewList"}, true,
       true},
      {"a refused delete adds nothing", other_case, {}, {}, {"DeleteView", "GetViewList"}, false, true},
      {"a failed add is reported", "Lobby", {}, {}, {"AddView", "GetViewList"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // a fresh site and manager per case
    SetUp();
    // The features must be known before the edit, as they decide between SetView and the pair of
    // DeleteView and AddView. The list must be loaded too, since names are looked up in it.
    Offer(c.features);
    views_->RefreshList();
    Accept(c.accepted);
    NewCalls();
    // The view is local on purpose. The type in each request then tells how it was saved: AddView
    // sends it as "Global", while SetView sends the view's own "Local".
    auto view = std::make_shared<TVqDisplayViewList>(1, vtLocal, c.view_name, TGUID{});
    const TGUID own_id = view->GetViewID();
    EXPECT_EQ(views_->AddView(view), c.result);
    EXPECT_EQ(NewCalls(), c.calls);
    // A view whose name is already known takes over the ID of the old view, even when the site
    // then refuses the delete and the result is false.
    EXPECT_EQ(view->GetViewID(), c.takes_existing_id ? kViewA : own_id);
    for (size_t i = 0; i < c.calls.size(); ++i) {
      // Calls and requests run in step, so the last requests belong to the calls just checked.
      // With 5 requests and 2 calls, i = 0 gives index 3 and i = 1 gives index 4.
      const IVqDataPtr request = site_->Requests()[site_->Requests().size() - c.calls.size() + i];
      if (c.calls[i] == "AddView") {
        EXPECT_EQ(request->ReadString("ViewType"), "Global");
      } else if (c.calls[i] == "SetView") {
        EXPECT_EQ(request->ReadString("ViewType"), "Local");
      } else if (c.calls[i] == "DeleteView") {
        EXPECT_EQ(request->ReadGUID("ViewID"), kViewA);
      }
    }
  }
  EXPECT_FALSE(views_->AddView(nullptr));
}

TEST_F(ViewManagerTest, RenameReportsWhatHappenedAndKeepsTheOldNameOnFailure) {
  views_->RefreshList();
  IVqDisplayViewListPtr night = views_->GetView(kViewB);
  ASSERT_NE(night, nullptr);

  Offer({"SetView"});
  Accept({"SetView"});
  EXPECT_TRUE(views_->RenameView(night, "Late"));
  // A rename through SetView is one call and does not reload the list. The way through delete and
  // add, checked below, does reload it.
  EXPECT_EQ(NewCalls(), std::vector<std::string>{"SetView"});
  EXPECT_EQ(LastRequest()->ReadText("DisplayName"), "Late");
  EXPECT_EQ(night->GetDisplayName(), "Late");

  Offer({});
  Accept({"DeleteView", "AddView"});
  EXPECT_TRUE(views_->RenameView(night, "Later"));
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"DeleteView", "AddView", "GetViewList"}));

  TearDown();  // a fresh site that refuses every edit
  SetUp();
  views_->RefreshList();
  night = views_->GetView(kViewB);
  NewCalls();
  EXPECT_FALSE(views_->RenameView(night, "Never"));
  // The refused delete ends the rename at once, with neither an add nor a reload. AddView differs
  // here, as it reloads the list even after a refusal.
  EXPECT_EQ(NewCalls(), std::vector<std::string>{"DeleteView"});
  EXPECT_EQ(night->GetDisplayName(), "Night");
  EXPECT_FALSE(views_->RenameView(nullptr, "x"));
}

TEST_F(ViewManagerTest, DeleteLeavesTheListOnlyWhenTheSiteTookIt) {
  views_->RefreshList();
  EXPECT_FALSE(views_->DeleteView(kViewA));
  EXPECT_EQ(ListedIDs(), (std::vector<TGUID>{kViewA, kViewB}));
  Accept({"DeleteView"});
  EXPECT_TRUE(views_->DeleteView(kViewA));
  // The site's prepared answer still contains the deleted view, so a reload would bring it back.
  // The manager takes the entry out of its own list instead, and DeleteView stays the last
  // request.
  EXPECT_EQ(ListedIDs(), (std::vector<TGUID>{kViewB}));
  EXPECT_EQ(LastRequest()->ReadGUID("ViewID"), kViewA);
}

TEST_F(ViewManagerTest, FindViewByNameIgnoresCaseBeyondAscii) {
  views_->RefreshList();
  // Starts with an ID that neither view in the list has, so the next check proves that the search
  // has written it.
  TGUID id = kViewC;
  EXPECT_TRUE(views_->FindViewByName("zentrale \xC3\xBC" "bersicht", id));
  EXPECT_EQ(id, kViewA);
  EXPECT_TRUE(views_->FindViewByName("NIGHT", id));
  EXPECT_EQ(id, kViewB);
  // Part of a name is no match, and a failed search leaves the ID as it was, here from the search
  // for "NIGHT".
  EXPECT_FALSE(views_->FindViewByName("Nigh", id));
  EXPECT_EQ(id, kViewB);
}

TEST_F(ViewManagerTest, SetViewListKeepsTheObjectsCallersHold) {
  views_->RefreshList();
  IVqDisplayViewListPtr held_a = views_->GetView(kViewA);
  IVqDisplayViewListPtr held_b = views_->GetView(kViewB);
  held_a->SetTag(42);
  // The wanted list covers three situations: the first view changes its name and gets a second
  // monitor, the second is absent and so is to go, and the third is new.
  TVqDisplayViewKeyedList wanted = {{kViewA, CreateVqDisplayViewList(ViewDoc(kViewA, "Renamed", 2), {})},
                                    {kViewC, CreateVqDisplayViewList(ViewDoc(kViewC, "New"), {})}};
  NewCalls();

  // Without the feature nothing is sent and nothing changes.
  EXPECT_FALSE(views_->SetViewList(wanted));
  EXPECT_TRUE(NewCalls().empty());
  EXPECT_EQ(ListedIDs(), (std::vector<TGUID>{kViewA, kViewB}));

  Offer({"SetView", "SetViewList"});
  // A failed call changes nothing either.
  EXPECT_FALSE(views_->SetViewList(wanted));
  // The failed call is not followed by GetViewList, so the old list is left alone.
  EXPECT_EQ(NewCalls(), std::vector<std::string>{"SetViewList"});
  EXPECT_EQ(views_->GetView(kViewA), held_a);

  Accept({"SetViewList"});
  // The site answers in the reverse order of the wanted list. The IDs checked below follow this
  // answer, which shows that the list is rebuilt from the site and not from the argument.
  site_->SetReply("DisplayViewManager.GetViewList",
                  ViewList({wanted[1].second->SaveToVqDataAsGlobal(), wanted[0].second->SaveToVqDataAsGlobal()}));
  EXPECT_TRUE(views_->SetViewList(wanted));
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"SetViewList", "GetViewList"}));
  // GetViewList is the last request, so the one before it is SetViewList. Its entries are named by
  // the view ID in text form.
  const IVqDataPtr sent = site_->Requests()[site_->Requests().size() - 2]->ReadVqData("Views");
  ASSERT_EQ(sent->GetCount(), 2);
  EXPECT_EQ(sent->GetName(0), "{7E000000-0000-4000-8000-00000000000A}");
  EXPECT_EQ(sent->ReadVqData(1)->ReadText("DisplayName"), "New");

  EXPECT_EQ(ListedIDs(), (std::vector<TGUID>{kViewC, kViewA}));
  EXPECT_EQ(views_->GetView(kViewA), held_a);  // the same object, with the new content
  EXPECT_EQ(held_a->GetDisplayName(), "Renamed");
  EXPECT_EQ(held_a->GetViewCount(), 2);
  // The tag set by the holder survives, so new content is loaded into the existing object without
  // resetting what the caller put there.
  EXPECT_EQ(held_a->GetTag(), 42);
  EXPECT_EQ(views_->GetView(kViewB), nullptr);  // gone from the site, still valid for its holder
  EXPECT_EQ(held_b->GetDisplayName(), "Night");

  // A view list that comes back empty-handed (a null answer) is a failure.
  site_->SetReply("DisplayViewManager.GetViewList", nullptr);
  // The site still accepts SetViewList here. The result is false because the reload after it
  // fails, and the objects held before stay in the list.
  EXPECT_FALSE(views_->SetViewList(wanted));
  EXPECT_EQ(views_->GetView(kViewA), held_a);
}

TEST_F(ViewManagerTest, HostileViewListsLeaveClearResults) {
  Offer({"SetViewList"});
  Accept({"SetViewList"});
  views_->RefreshList();
  IVqDisplayViewListPtr held = views_->GetView(kViewA);

  // A view whose layout is too large, after a good one and a stray integer.
  IVqDataPtr huge = ViewDoc(kViewC, "Huge");
  IVqDataPtr items =
      huge->ReadVqData("Monitors")->ReadVqData(0)->ReadVqData("Layout")->ReadVqData("Items");
  for (int i = 0; i <= TVqLayout::kMaxItemCount; ++i) items->AddVqData();
  // The order is deliberate: a good view, a stray integer, then the oversized one. It shows how
  // far each way of loading gets before the refusal.
  IVqDataPtr hostile = ViewList({ViewDoc(kViewB, "Night")});
  hostile->AddInteger(-1);
  hostile->AddVqData(huge);
  site_->SetReply("DisplayViewManager.GetViewList", hostile);

  // SetViewList raises the refusal and keeps its list and objects.
  EXPECT_TRUE(Raises<EVqLayout>([&] { views_->SetViewList({}); }));
  EXPECT_EQ(ListedIDs(), (std::vector<TGUID>{kViewA, kViewB}));
  EXPECT_EQ(views_->GetView(kViewA), held);

  // RefreshList logs it and keeps the views before it (the stray integer reads as an empty
  // view with a zero ID).
  LogCapture log;
  views_->RefreshList();
  EXPECT_EQ(ListedIDs(), (std::vector<TGUID>{kViewB, TGUID{}}));
  // The message gives the number of panels found, 4097, which is one above the limit used in the
  // loop.
  EXPECT_EQ(LogCapture::Count("4097 panels"), 1) << AllLines();
}

TEST_F(ViewManagerTest, WithoutASiteConnectionEveryCallIsRefusedAndLogged) {
  // Parameters left at their defaults carry no connection. The two refresh calls below must return
  // without raising, and the edits report false.
  TVqClientSiteComponentCreateParams params;
  TVqClientViewMgr orphan(params);
  orphan.RefreshList();
  orphan.RefreshFeaturesList();
  auto view = std::make_shared<TVqDisplayViewList>(1, vtGlobal, "x", TGUID{});
  EXPECT_FALSE(orphan.AddView(view));
  EXPECT_FALSE(orphan.DeleteView(kViewA));
  EXPECT_FALSE(orphan.RenameView(view, "y"));
  // The new name must not stick to the view when the rename could not be sent.
  EXPECT_EQ(view->GetDisplayName(), "x");
  EXPECT_FALSE(orphan.SetViewList({}));
}

}  // namespace
}  // namespace vq::testing
