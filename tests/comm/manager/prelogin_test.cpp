// Links that have not logged in, over loopback and on the manual clock: their handshake is
// bounded from the accept and their login from the handshake, whoever serves them; the number
// waiting is capped in all and per address; their frames are small until the login; and
// over-long login names are refused at a cost of a line or two of log.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "comm/connection/link_test_util.h"
#include "comm/session/login.h"
#include "comm/manager/communication.h"
#include "comm/manager/prelogin_watch.h"
#include "core/clock.h"
#include "data/messages/comm_errors.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_clock.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::LogCapture;
using testing::RawClient;
using testing::ReadyWithTheClockStill;

class PreloginAcceptAll : public IVqCommUserAuthentication {
 public:
  std::atomic<int> calls{0};
  TVqAuthenticationResult Authenticate(const TGUID&, const TVqNetworkAddress&, const std::string&,
                                       const TPasswordWithText&, TGUID& user_id) override {
    ++calls;
    user_id = user;
    return TVqAuthenticationResult::arAccepted;
  }
  TGUID user = CreateGUID();
};

// An accepted link as the watch sees it: records the tick of the process clock at which it was
// closed.
class RecordedLink final : public IVqTCPServerClientSocket {
 public:
  IVqTCPSocketPtr GetSocket() const override { return nullptr; }
  IVqTCPServerSocketPtr GetTCPServer() const override { return nullptr; }
  void Disconnect() override { closed_at.store(Clock().TickMs()); }
  std::atomic<uint64_t> closed_at{0};
};

// True when the peer sees its link end while the clock stands still.
bool EndsWithTheClockStill(TManualClock& clock, RawClient& peer) {
  auto ended = std::async(std::launch::async, [&peer] {
    try {
      peer.frames->ReadVqData(kInfiniteTimeout);
    } catch (...) {
      return true;
    }
    return false;
  });
  return ReadyWithTheClockStill(clock, ended, std::chrono::seconds(20)) && ended.get();
}

// The handshake of a "Connection" link, up to (not including) the link type.
void ShakeHands(RawClient& peer) {
  TVqCommunicationConnect connect(peer.frames);
  auto provider = CreateSSLProvider(nullptr, csDisabled);
  peer.handshake = RunClientHandshake(connect, *provider, nullptr, {});
}

class PreLoginLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_clock = SetClock(clock);
    server = CreateCommunication(nullptr, auth, false);
    server->StartServer(0);
    port = server->GetTCPPort();
  }
  void TearDown() override {
    server->Shutdown();
    SetClock(old_clock);
  }

  std::shared_ptr<TManualClock> clock = std::make_shared<TManualClock>();
  IClockPtr old_clock;
  std::shared_ptr<PreloginAcceptAll> auth = std::make_shared<PreloginAcceptAll>();
  IVqCommunicationPtr server;
  int port = 0;
};

// Nothing serves the link at all here (no task, no thread): the watch alone closes it, on the
// tick its handshake bound ends, and a link past its handshake gets its login bound instead.
TEST(PreLoginWatchTest, ALinkNobodyServesIsClosedAtItsBoundFromTheAccept) {
  ScopedManualClock clock;
  TVqPreLoginWatch watch;
  const uint64_t accepted = clock->TickMs();
  auto silent = std::make_shared<RecordedLink>();
  auto shook_hands = std::make_shared<RecordedLink>();
  ASSERT_TRUE(watch.Admit(silent, "10.0.0.1"));
  ASSERT_TRUE(watch.Admit(shook_hands, "10.0.0.2"));
  ASSERT_TRUE(testing::WaitForSleepers(clock.clock(), 1));
  clock->Advance(1000);
  watch.HandshakeDone(shook_hands.get(), nullptr, nullptr);
  clock->Advance(3999);
  clock->Advance(1);
  ASSERT_TRUE(Eventually([&] { return silent->closed_at.load() != 0; }));
  EXPECT_EQ(silent->closed_at.load(), accepted + 5000);
  EXPECT_EQ(watch.Waiting(), 1u);
  clock->Advance(25999);
  clock->Advance(1);
  ASSERT_TRUE(Eventually([&] { return shook_hands->closed_at.load() != 0; }));
  EXPECT_EQ(shook_hands->closed_at.load(), accepted + 1000 + 30000);
  EXPECT_EQ(watch.Waiting(), 0u);
}

// The bound counts from the accept, not per read: a peer that sends its link type at 4.5 s,
// which a read with its own 5 s would wait on until 9.5 s, is closed at 5 s.
TEST_F(PreLoginLinkTest, TheHandshakeBoundCountsFromTheAccept) {
  RawClient peer;
  peer.Connect(port);
  ShakeHands(peer);  // answered at once: the link has been accepted
  clock->Advance(4500);
  TVqCommunicationConnect(peer.frames).WriteType(kLinkTypeConnection);
  clock->Advance(500);
  EXPECT_TRUE(EndsWithTheClockStill(*clock, peer));
}

// A link that shakes hands and answers but never logs in is closed 30 s after its handshake; a
// link that logged in stays.
TEST_F(PreLoginLinkTest, ALinkThatNeverLogsInIsClosedAtItsLoginBound) {
  RawClient idle;
  RawClient user;
  idle.Open(port, false);
  user.Open(port, false);
  user.Login(CreateGUID(), "alice", "pw");
  clock->Advance(29000);
  EXPECT_NO_THROW(idle.channel->SendRequest("Noop", nullptr, 20));  // still served at 29 s
  clock->Advance(1000);
  ASSERT_TRUE(Eventually([&] { return !idle.frames->GetConnected(); })) << "the idle link outlived its bound";
  clock->Advance(5000);
  EXPECT_TRUE(user.Login(CreateGUID(), "alice", "pw")->ReadBoolean("Result"));
}

TEST_F(PreLoginLinkTest, WaitingLinksAreCappedInAllAndPerAddress) {
  server->SetPreLoginLimits({5000, 30000, 3, 2});
  LogCapture log;
  RawClient a, b, c, d, e, f;
  a.Connect(port);
  b.Connect(port);
  ShakeHands(a);
  ShakeHands(b);
  c.Connect(port);  // a third from 127.0.0.1
  EXPECT_TRUE(EndsWithTheClockStill(*clock, c));
  d.ConnectFrom(port, "127.0.0.2");
  ShakeHands(d);
  e.ConnectFrom(port, "127.0.0.3");  // a fourth in all
  EXPECT_TRUE(EndsWithTheClockStill(*clock, e));
  EXPECT_EQ(LogCapture::Count("links wait for their login"), 1);  // one line a second

  // A link that logged in no longer counts.
  TVqCommunicationConnect(a.frames).WriteType(kLinkTypeConnection);
  a.SendConnectionInfo(false);
  a.ReadResult();
  a.StartChannel();
  a.Login(CreateGUID(), "alice", "pw");
  f.ConnectFrom(port, "127.0.0.3");
  ShakeHands(f);
}

// Before the login a frame may hold 16 KiB: a header that announces more ends the link before
// any of its body is sent, so nothing of that size is ever held for it. After the login the
// connection's own limit applies, and the name bound answers an over-long name instead.
TEST_F(PreLoginLinkTest, FramesAreSmallUntilTheLoginAndLongNamesAreRefused) {
  RawClient hostile;
  hostile.Connect(port);
  const uint8_t header[5] = {kFrameContentMessage, 0x01, 0x40, 0x00, 0x00};  // 16385 bytes announced
  hostile.frames->GetSocket()->Write(header, sizeof header);
  EXPECT_TRUE(EndsWithTheClockStill(*clock, hostile));

  LogCapture log;
  // What the log gained since the last call.
  const auto logged = [] {
    size_t bytes = 0;
    for (const std::string& line : LogCapture::Take()) bytes += line.size();
    return bytes;
  };
  const std::string huge(500000, 'n');
  RawClient user;
  user.Open(port, true);
  logged();
  // Before the login the frame alone ends the link.
  EXPECT_ANY_THROW(user.Login(CreateGUID(), huge, "pw"));
  ASSERT_TRUE(Eventually([&] { return server->GetConnectionCount() == 0; }));
  EXPECT_LT(logged(), 1024u);

  RawClient second;
  second.Open(port, true);
  second.Login(CreateGUID(), "alice", "pw");
  logged();
  try {
    second.Login(CreateGUID(), huge, "pw");
    ADD_FAILURE() << "a 500,000-byte name was taken";
  } catch (const EVqRemoteVqException& e) {
    EXPECT_EQ(e.MessageCode(), kMsgCommLoginFailed);
    EXPECT_LT(e.Message().size(), 200u);
  }
  EXPECT_LT(logged(), 1024u);
  EXPECT_EQ(auth->calls.load(), 1);

  // The longest name and password fields a peer may send fit the frame bound before login.
  RawClient longest;
  longest.Open(port, true);
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("LoginID", CreateGUID());
  request->WriteText("LoginName", std::string(kMaxLoginNameBytes, 'm'));
  request->WriteStringRaw("Password", std::string(kMaxPasswordFieldBytes, 'h'));
  request->WriteRawData("PasswordText", longest.handshake.Challenge.Encrypt(std::string(kMaxPasswordFieldBytes, 'p')));
  request->WriteRawData("Token", longest.handshake.Challenge.Encrypt(std::string(kMaxPasswordFieldBytes, 't')));
  request->WriteString("PhoneID", "");
  EXPECT_LT(request->GetStreamSize(), kFrameSizeLimitBeforeLogin - 1024);  // room for the channel's envelope
  EXPECT_TRUE(longest.channel->SendRequest("Login", request, 20)->ReadBoolean("Result"));
  // What a phone sends (272 bytes here, 7,287 for the longest above).
  IVqDataPtr usual = CreateVqData();
  usual->WriteGUID("LoginID", CreateGUID());
  usual->WriteText("LoginName", "operator@example.com");
  usual->WriteStringRaw("Password", std::string(64, 'h'));
  usual->WriteRawData("PasswordText", longest.handshake.Challenge.Encrypt("correct horse battery"));
  usual->WriteRawData("Token", longest.handshake.Challenge.Encrypt(""));
  usual->WriteString("PhoneID", std::string(36, 'p'));
  EXPECT_LT(usual->GetStreamSize(), 512u);
  EXPECT_EQ(auth->calls.load(), 2);
}

}  // namespace
}  // namespace vq
