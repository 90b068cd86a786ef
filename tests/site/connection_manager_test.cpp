// The connection manager with a real site: listing, the domain tree from "GetSites", connects
// to other sites of the tree, site-change notifications on the dispatcher thread, the relay of
// a lost primary into a failover, and the teardown.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "data/messages/comm_errors.h"
#include "support/eventually.h"
#include "site/connection_manager.h"
#include "site/site_errors.h"
#include "site_test_util.h"

namespace vq {
namespace {

using testing::AdminAt;
using testing::ServerID;
using testing::SiteSim;
using testing::Eventually;
using A = TVqSiteChangeEventAction;

// Initialising this constant runs the catalogue registration at program start, ahead of the test
// bodies below.
const bool kCatalogue = testing::RegisterSiteCatalogue();

// Builds the child's ID by adding one to D1 of the simulated site's ID. The tests rely on the tree
// from "GetSites" holding a site under exactly this ID, since an ID outside the tree fails with a
// different message.
TGUID ChildSiteID() {
  TGUID id = testing::kSiteID;
  ++id.D1;
  return id;
}

// Collects what the handlers report. They write on the dispatcher thread while the test reads on
// its own, so the lock guards each access to the lines, and Lines() hands out a copy that can be
// compared after the lock is released.
struct Recorded {
  std::mutex lock;
  std::vector<std::string> lines;
  std::thread::id thread;
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> g(lock);
    lines.push_back(line);
    // Only the thread of the latest line is kept.
    thread = std::this_thread::get_id();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(lock);
    return lines;
  }
};

// The enumerator's integer value is the index, so the table has to follow the enum's order. A new
// action needs its string at the matching place, or the lookup returns a wrong name or reads past
// the seven entries.
std::string Name(A a) {
  static const char* const names[] = {"BeforeConnect", "Connected",    "FailedToConnect", "BeforeDisconnect",
                                      "Disconnected",  "SiteNameChange", "Reconnected"};
  return names[static_cast<int>(a)];
}

// Counts lost servers, split by whether the server was the primary one. The counters are atomic
// because the test polls them while callbacks may arrive on another thread.
struct LossRecorder : IVqSiteConnectionEvents {
  std::atomic<int> primary{0}, other{0};
  void OnSiteServerDisconnect(const IVqSiteConnectionPtr&, const IVqServerConnectionPtr&, bool is_primary) override {
    ++(is_primary ? primary : other);
  }
};

class ConnectionManagerTest : public testing::CommunicationFixture {
 protected:
  // A site connection that reports its lost servers to the manager.
  static IVqSiteConnectionPtr ConnectFor(const IVqConnectionManagerPtr& manager, const SiteSim& site) {
    TVqSiteConnectionParams params = AdminAt(site.Address(0));
    // The manager is passed as the event sink through a cast to the events interface. If it did
    // not implement that interface the cast would give null, and no loss would reach the manager.
    params.Events = std::dynamic_pointer_cast<IVqSiteConnectionEvents>(manager);
    return CreateSiteConnection(std::move(params));
  }
  // The owner pointer is the key of a subscription. The tests pass addresses of local ints whose
  // values don't matter, only that they differ. The handler captures the fixture, so the fixture
  // has to outlive its use.
  void Subscribe(const IVqConnectionManagerPtr& manager, const void* owner, const std::string& who) {
    manager->SubscribeSiteChangeEvent({owner, [this, who](const TGUID& id, A a) {
                                         recorded_.Add(who + " " + Name(a) + (id == ChildSiteID() ? " child" : ""));
                                       }});
  }
  Recorded recorded_;
};

TEST_F(ConnectionManagerTest, ListsItsConnectionBuildsTheDomainTreeAndRefusesWhatItCannotReach) {
  SiteSim site;
  IVqConnectionManagerPtr manager = CreateConnectionManager();
  int a = 0, b = 0;
  Subscribe(manager, &a, "a");
  Subscribe(manager, &b, "b");
  // A second subscription under the same owner throws. The expected lines at the end also prove
  // that it left no handler behind, as none begins with "a again".
  EXPECT_THROW(Subscribe(manager, &a, "a again"), EVqConnectionManager);

  IVqSiteConnectionPtr connection = ConnectFor(manager, site);
  manager->SetPrimarySiteConnection(connection);
  manager->AddNewSiteConnectionToList(connection, false);
  manager->RefreshDomainTree();

  EXPECT_TRUE(manager->GetConnected());
  EXPECT_TRUE(manager->MultiSiteConnection()) << "true with one listed connection";
  EXPECT_EQ(manager->GetSiteConnection(testing::kSiteID), connection);
  EXPECT_EQ(manager->GetAliveSiteConnection(testing::kSiteID), connection);
  EXPECT_EQ(manager->GetConnectedSiteIDs(), (TGUIDArray{testing::kSiteID}));
  ASSERT_TRUE(manager->GetRootSite());
  EXPECT_EQ(manager->GetRootSite()->GetServers().size(), 3u);
  // One request after the refresh and two reads of the root site shows that GetRootSite answers
  // from the tree already loaded.
  EXPECT_EQ(site.Requests("call=DomainManager.GetSites").size(), 1u);
  EXPECT_EQ(manager->CallRegisteredProc(testing::kSiteID, ServerID(1), "Test", "WhoAmI", nullptr, 30)->ReadInteger("Server"), 1);
  IVqDataPtr debug = manager->GetDebugData();
  EXPECT_TRUE(debug->ReadVqData("SiteConnections")->Exists(GUIDToString(testing::kSiteID)));
  EXPECT_EQ(debug->ReadVqData("RootSite")->GetCount(), manager->GetRootSite()->GetDebugData()->GetCount());

  // The child site of the tree has no servers; an ID outside the tree is refused at once.
  try {
    // The attempt gets as far as notifying: both handlers see BeforeConnect and then
    // FailedToConnect for the child.
    manager->ConnectToSite(ChildSiteID());
    FAIL() << "a site without servers cannot be reached";
  } catch (const EVqConnectionManager& e) {
    EXPECT_EQ(e.Message(), "Cannot connect to site.");
  }
  try {
    // This refusal comes before any notification, so it adds nothing to the recorded lines.
    manager->ConnectToSite(CreateGUID());
    FAIL() << "a site outside the tree is refused";
  } catch (const EVqConnectionManager& e) {
    EXPECT_EQ(e.Message(), "Invalid SiteID.");
  }
  // Creating a session on an unconnected site first tries to connect to it, which gives the second
  // group of four child lines.
  EXPECT_THROW(manager->CreateSession(ChildSiteID(), ServerID(0), "Stream", "s"), EVqConnectionManager);
  try {
    // The refusal is raised before BeforeDisconnect is sent; the only such pair recorded comes
    // from Disconnect below.
    manager->DisconnectFromSite(testing::kSiteID);
    FAIL() << "the primary's site stays";
  } catch (const EVqConnectionManager& e) {
    EXPECT_EQ(e.Message(), "Cannot disconnect from primary connection.");
  }

  manager->Disconnect();
  EXPECT_FALSE(connection->GetConnected());
  EXPECT_FALSE(manager->GetConnected());
  EXPECT_EQ(manager->GetPrimarySiteConnection(), nullptr);
  EXPECT_EQ(manager->GetSiteConnection(testing::kSiteID), nullptr);
  // Repeating the call is allowed and sends no further events.
  manager->Disconnect();
  // Handlers run asynchronously, so the queue must be drained before the lines are compared.
  ASSERT_TRUE(FlushSiteChangeNotifications(60000));
  // Twelve lines: four from ConnectToSite, four from CreateSession and four from the first
  // Disconnect. Each event reaches a and then b before the next event starts. The last four lack
  // "child" because they carry the primary site's ID.
  EXPECT_EQ(recorded_.Lines(),
            (std::vector<std::string>{"a BeforeConnect child", "b BeforeConnect child", "a FailedToConnect child",
                                      "b FailedToConnect child", "a BeforeConnect child", "b BeforeConnect child",
                                      "a FailedToConnect child", "b FailedToConnect child", "a BeforeDisconnect",
                                      "b BeforeDisconnect", "a Disconnected", "b Disconnected"}));
  EXPECT_NE(recorded_.thread, std::this_thread::get_id()) << "handlers run on the dispatcher thread";
}

TEST_F(ConnectionManagerTest, ConnectedIsFollowedByReconnectedAndUnsubscribedHandlersAreSkipped) {
  IVqConnectionManagerPtr manager = CreateConnectionManager();
  int a = 0, b = 0;
  Subscribe(manager, &a, "a");
  Subscribe(manager, &b, "b");
  // One scConnected yields two rounds, Connected to both handlers and then Reconnected to both,
  // hence four lines.
  manager->NotifySiteChangeEvent(testing::kSiteID, A::scConnected);
  ASSERT_TRUE(FlushSiteChangeNotifications(60000));
  EXPECT_EQ(recorded_.Lines(), (std::vector<std::string>{"a Connected", "b Connected", "a Reconnected", "b Reconnected"}));
  manager->UnsubscribeSiteChangeEvent(&a);
  manager->SiteNameChanged(testing::kSiteID);
  ASSERT_TRUE(FlushSiteChangeNotifications(60000));
  EXPECT_EQ(recorded_.Lines().back(), "b SiteNameChange");
  // Four earlier lines plus one from b; a handler still subscribed for a would have made it six.
  EXPECT_EQ(recorded_.Lines().size(), 5u);
}

// A minimal descriptor whose debug data holds just its name, so the test can tell which object the
// manager's debug document shows under an ID.
struct Descriptor : IVqSiteConnectionDesc {
  Descriptor(TGUID id, std::string name) : id_(id), name_(std::move(name)) {}
  IVqDataPtr GetDebugData() override {
    IVqDataPtr data = CreateVqData();
    data->WriteString("Name", name_);
    return data;
  }
  TGUID GetDescID() const override { return id_; }
  bool GetUpdateServerAddresses() const override { return true; }
  void SetServerAddresses(const std::vector<TVqNetworkAddress>& addresses) override { addresses_ = addresses; }
  TGUID id_;
  std::string name_;
  std::vector<TVqNetworkAddress> addresses_;
};

TEST_F(ConnectionManagerTest, DescriptorsAreListedByIDAndTheDebugDocumentShowsTheWholeManager) {
  IVqConnectionManagerPtr manager = CreateConnectionManager();
  const TGUID first = CreateGUID(), second = CreateGUID();
  auto a = std::make_shared<Descriptor>(first, "a");
  auto b = std::make_shared<Descriptor>(second, "b");
  auto a_again = std::make_shared<Descriptor>(first, "a again");
  manager->AddNewSiteConnectionDesc(a);
  manager->AddNewSiteConnectionDesc(b);
  // A duplicate ID is accepted and kept in insertion order; lookups by ID then find the earlier
  // entry.
  manager->AddNewSiteConnectionDesc(a_again);
  EXPECT_EQ(manager->GetSiteConnectionDescs(), (TVqSiteConnectionDescArray{a, b, a_again}));
  EXPECT_EQ(manager->GetSiteConnectionDesc(first), a) << "the first with the ID";
  EXPECT_EQ(manager->GetVerifiedSiteConnectionDesc(second), b);
  EXPECT_EQ(manager->GetSiteConnectionDesc(CreateGUID()), nullptr);
  try {
    // The verified lookup throws where the plain one returns null.
    manager->GetVerifiedSiteConnectionDesc(CreateGUID());
    FAIL() << "an unknown descriptor ID is refused";
  } catch (const EVqConnectionManager& e) {
    EXPECT_EQ(e.Message(), "Invalid SiteConnectionDescID");
  }
  // Deleting removes just the first match, so the later descriptor with the same ID becomes the
  // one found.
  manager->DeleteSiteConnectionDesc(first);
  EXPECT_EQ(manager->GetSiteConnectionDesc(first), a_again);
  // An unknown ID is ignored: three were added and one deleted, so two remain.
  manager->DeleteSiteConnectionDesc(CreateGUID());
  EXPECT_EQ(manager->GetSiteConnectionDescs().size(), 2u);

  manager->SetDefaultConnectionDescID(second);
  EXPECT_EQ(manager->GetDefaultConnectionDescID(), second);
  // Choosing a default does not connect, so the connected descriptor's ID stays null.
  EXPECT_TRUE(manager->GetConnectedSiteConnectionDescID().IsNull());
  EXPECT_EQ(manager->GetLoginName(), "");
  EXPECT_EQ(manager->GetPassword().PlainText, "");

  IVqDataPtr debug = manager->GetDebugData();
  EXPECT_EQ(debug->ReadString("ClassName"), "TVqConnectionManager");
  EXPECT_EQ(debug->ReadGUID("DefaultConnectionID"), second);
  EXPECT_TRUE(debug->ReadGUID("ConnectedSiteConnectionDescID").IsNull());
  EXPECT_FALSE(debug->ReadBoolean("Connected"));
  // The default of -1 tells a missing entry from a stored zero.
  EXPECT_EQ(debug->ReadInteger("RetryCount", -1), 0);
  EXPECT_TRUE(debug->Exists("RootSite")) << "present without a root site too";
  IVqDataPtr descs = debug->ReadVqData("SiteConnectionsDescs");
  EXPECT_EQ(descs->GetCount(), 2);
  EXPECT_EQ(descs->ReadVqData(GUIDToString(second))->ReadString("Name"), "b");
  EXPECT_EQ(descs->ReadVqData(GUIDToString(first))->ReadString("Name"), "a again");
}

TEST_F(ConnectionManagerTest, ALostPrimaryServerIsRelayedAndReplacedWithoutACall) {
  SiteSim site;
  IVqConnectionManagerPtr manager = CreateConnectionManager();
  auto losses = std::make_shared<LossRecorder>();
  manager->SubscribeSiteConnectionEvents(losses);
  IVqSiteConnectionPtr connection = ConnectFor(manager, site);
  manager->AddNewSiteConnectionToList(connection, true);
  // Calling server 1 opens a connection besides the primary one to server 0, so that there is a
  // non-primary server to lose.
  connection->CallRegisteredProc(ServerID(1), "Test", "WhoAmI", nullptr, 30);

  site.StopServer(1);
  // Waiting here before stopping server 0 keeps the two losses apart, each checked against its own
  // counter.
  ASSERT_TRUE(Eventually([&] { return losses->other.load() == 1; }));
  site.StopServer(0);
  ASSERT_TRUE(Eventually([&] { return losses->primary.load() == 1; }));
  // The manager queued the failover itself: a new primary comes without any call.
  ASSERT_TRUE(Eventually([&] { return connection->IsPrimaryServerConnected(); }));
  // Servers 0 and 1 are stopped, which leaves 2 as the only one of the site's three that can take
  // over.
  EXPECT_EQ(connection->GetPrimaryServerID(), ServerID(2));
  manager->UnsubscribeSiteConnectionEvents(losses);
  manager.reset();  // waits for the queued failover, then disconnects
  // The test's own pointer keeps the connection object alive, so its state can still be read after
  // the manager is released.
  EXPECT_FALSE(connection->GetConnected());
}

}  // namespace
}  // namespace vq
