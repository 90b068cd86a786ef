// What logged-in peers' session links may hold: a login's links past its limit are refused at
// their admission with the reason, and when an address has as many links inside a frame as it
// may, a new frame closes a link of the user holding most of them, never the newcomer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comm/comm_test_util.h"
#include "comm/connection/link_test_util.h"
#include "comm/manager/communication.h"
#include "comm/session/session.h"
#include "comm/session/session_link_bounds.h"
#include "comm/session/session_test_util.h"
#include "comm/transport/tcp_connection.h"
#include "core/clock.h"
#include "support/log_capture.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::LogCapture;

struct NamedLogin : IVqLogin {
  explicit NamedLogin(std::string n) : name(std::move(n)) {}
  std::string name;
  TGUID GetLoginID() const override { return {}; }
  IVqConnectionPtr GetConnection() const override { return nullptr; }
  bool GetConnected() const override { return true; }
  std::string GetLoginName() const override { return name; }
  TGUID GetUserID() const override { return {}; }
  void Logout() override {}
};

// A link whose frames the bounds gate: a real socket of a local pair, so that the gate's close
// is seen as the link's end.
struct GatedLink {
  testing::SocketPair sockets = testing::MakeSocketPair();
  TVqSessionLinkPlacePtr place;
  bool Open() const { return sockets.server->GetConnected(); }
};

TEST(SessionLinkBounds, ALoginHoldsAtMostItsLimitOfLinksAndGetsThePlacesOfLinksThatEnded) {
  LogCapture log;
  ScopedManualClock clock;
  TVqSessionLinkBounds bounds;
  bounds.SetLimits({3, 64});
  auto login = std::make_shared<NamedLogin>("gina");
  auto other = std::make_shared<NamedLogin>("hans");
  std::vector<TVqSessionLinkPlacePtr> places;
  for (int i = 0; i < 3; ++i) places.push_back(bounds.Take(login, "127.0.0.1", {}));
  for (int i = 0; i < 3; ++i) {
    try {
      bounds.Take(login, "127.0.0.1", {});
      FAIL() << "a fourth link was admitted";
    } catch (const EVqCommTooManySessionLinks& e) {
      EXPECT_STREQ(e.what(), "Too many session links of this login (at most 3)");
    }
  }
  // Another login of the address has places of its own.
  TVqSessionLinkPlacePtr others = bounds.Take(other, "127.0.0.1", {});
  EXPECT_EQ(bounds.LinksOf(login.get()), 3u);
  places.pop_back();
  EXPECT_EQ(bounds.LinksOf(login.get()), 2u);
  places.push_back(bounds.Take(login, "127.0.0.1", {}));
  // Three refusals within a second make one line.
  EXPECT_EQ(LogCapture::Count("Session link from 127.0.0.1 refused: login LN=gina holds 3 session links (at most 3)"), 1);
  places.clear();
  EXPECT_EQ(bounds.LinksOf(login.get()), 0u);
}

TEST(SessionLinkBounds, AtTheAddressMostANewFrameClosesTheLongestInsideOfTheUserHoldingMost) {
  struct Case {
    const char* what;
    std::vector<std::string> inside;  // users whose links began frames, in that order
    std::string newcomer;
    size_t closed;  // which of them the newcomer's frame closes
  };
  const Case cases[] = {
      {"one user fills the address: its own oldest goes", {"gina", "gina", "gina"}, "gina", 0},
      {"another user begins: the holder of most loses its oldest", {"hans", "gina", "gina"}, "hans", 1},
      {"no user holds more than one: the oldest of all", {"gina", "hans", "ida"}, "kurt", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    ScopedManualClock clock;
    TVqSessionLinkBounds bounds;
    bounds.SetLimits({16, static_cast<uint32_t>(c.inside.size())});
    std::vector<std::unique_ptr<GatedLink>> links;
    for (const std::string& user : c.inside) {
      links.push_back(std::make_unique<GatedLink>());
      links.back()->place = bounds.Take(std::make_shared<NamedLogin>(user), "10.0.0.7", links.back()->sockets.server);
      ASSERT_TRUE(links.back()->place->FrameGate()->TryBegin());
      clock->Advance(1000);
    }
    EXPECT_EQ(bounds.InsideFrameFrom("10.0.0.7"), c.inside.size());
    GatedLink newcomer;
    newcomer.place = bounds.Take(std::make_shared<NamedLogin>(c.newcomer), "10.0.0.7", newcomer.sockets.server);
    EXPECT_TRUE(newcomer.place->FrameGate()->TryBegin());
    for (size_t i = 0; i < links.size(); ++i) EXPECT_EQ(links[i]->Open(), i != c.closed) << "link " << i;
    EXPECT_TRUE(newcomer.Open());
    EXPECT_EQ(bounds.InsideFrameFrom("10.0.0.7"), c.inside.size());
    const size_t held_ms = 1000 * (c.inside.size() - c.closed);
    EXPECT_EQ(LogCapture::Count("Session link from 10.0.0.7 closed after " + std::to_string(held_ms) +
                                " ms inside a frame: that address's session links inside a frame were at their most (" +
                                std::to_string(c.inside.size()) + ")"),
              1);
    // The closed link's end leaves nothing behind; links of another address were never counted.
    links[c.closed]->place->FrameGate()->End();
    EXPECT_EQ(bounds.InsideFrameFrom("10.0.0.7"), c.inside.size());
    EXPECT_EQ(bounds.InsideFrameFrom("10.0.0.8"), 0u);
  }
}

// End to end on a communication manager: a login's session link past the limit gets the
// failure result with the reason, and the link that ends gives its place back.
class SessionLinkBoundsLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    server = CreateCommunication(nullptr, auth, false);
    server->RegisterSessionManager("SiteManager", manager);
    server->SetSessionLinkLimits({2, 64});
    server->StartServer(0);
    client = CreateCommunication(nullptr, nullptr, true);
    connection = client->CreateConnection();
    connection->Connect(TVqNetworkAddress("127.0.0.1", server->GetTCPPort()));
    login = connection->CreateLogin("gina", TPasswordWithText::Create("h", "pw", "tok"));
  }
  void TearDown() override {
    client->Shutdown();
    server->Shutdown();
  }
  IVqClientSessionPtr Open() {
    IVqDataPtr response;
    IVqClientSessionPtr session = login->CreateSession("SiteManager", nullptr, response, "test session");
    session->Start(std::make_shared<testing::Recorder>());
    return session;
  }

  std::shared_ptr<testing::AcceptAll> auth = std::make_shared<testing::AcceptAll>();
  std::shared_ptr<testing::RecordingSessionManager> manager = std::make_shared<testing::RecordingSessionManager>();
  IVqCommunicationPtr server, client;
  IVqClientConnectionPtr connection;
  IVqClientLoginPtr login;
};

TEST_F(SessionLinkBoundsLinks, ALinkPastTheLoginsLimitIsRefusedWithTheReasonUntilOneEnds) {
  IVqClientSessionPtr first = Open();
  IVqClientSessionPtr second = Open();
  try {
    Open();
    FAIL() << "a third session link was admitted";
  } catch (const EVqCommConnectFailedWithReason& e) {
    EXPECT_EQ(e.Reason(), "Too many session links of this login (at most 2)");
  }
  first->Disconnect();
  // Its place comes back once the server's end of the link has ended.
  IVqClientSessionPtr third;
  EXPECT_TRUE(Eventually([&] {
    try {
      third = Open();
      return true;
    } catch (const EVqCommConnectFailedWithReason&) {
      return false;
    }
  }));
}

}  // namespace
}  // namespace vq
