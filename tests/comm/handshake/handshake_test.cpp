// The link handshake: TLS negotiation for every pair of levels, the version and challenge
// messages as they travel, and the password challenge's sealing.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "comm/connection/link_test_util.h"
#include "comm/handshake/communication_connect.h"
#include "comm/handshake/password_challenge.h"
#include "comm/handshake/ssl_support.h"
#include "comm/transport/tcp_listener.h"
#include "comm/comm_test_util.h"
#include "core/clock.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"

namespace vq {
namespace {

using testing::StubSSLSocket;

// What one side of a link ends up with; kRefused stands for that side having caught
// EVqCommSSLConnectionRequired.
enum class Outcome { kPlain, kTLS, kRefused };

// Indexes the names by the level's numeric value, so their order must follow the enum; a new level
// needs an entry here or the read runs past the array.
const char* Name(TVqCommunicationSSLSupport s) {
  static const char* names[] = {"csDisabled", "csAvoidSSL", "csPreferSSL", "csSSLRequired"};
  return names[static_cast<int>(s)];
}

// One row of the negotiation table. The server's level comes first, and the order matters: both
// levels have the same type, so swapped values would still compile.
struct Pair {
  TVqCommunicationSSLSupport server, client;
  Outcome expected;
};

// Rows: the server's level; columns: the client's level.
const Pair kTable[] = {
    {csDisabled, csDisabled, Outcome::kPlain},       {csDisabled, csAvoidSSL, Outcome::kPlain},
    {csDisabled, csPreferSSL, Outcome::kPlain},      {csDisabled, csSSLRequired, Outcome::kRefused},
    {csAvoidSSL, csDisabled, Outcome::kPlain},       {csAvoidSSL, csAvoidSSL, Outcome::kPlain},
    {csAvoidSSL, csPreferSSL, Outcome::kPlain},      {csAvoidSSL, csSSLRequired, Outcome::kTLS},
    {csPreferSSL, csDisabled, Outcome::kPlain},      {csPreferSSL, csAvoidSSL, Outcome::kPlain},
    {csPreferSSL, csPreferSSL, Outcome::kTLS},       {csPreferSSL, csSSLRequired, Outcome::kTLS},
    {csSSLRequired, csDisabled, Outcome::kRefused},  {csSSLRequired, csAvoidSSL, Outcome::kTLS},
    {csSSLRequired, csPreferSSL, Outcome::kTLS},     {csSSLRequired, csSSLRequired, Outcome::kTLS},
};

// Both sequences over real loopback sockets, with a TLS stand-in that records the switch.
TEST(HandshakeTest, NegotiationTableOverLoopback) {
  for (const Pair& pair : kTable) {
    SCOPED_TRACE(std::string(Name(pair.server)) + " / " + Name(pair.client));
    auto sockets = testing::MakeSocketPair();
    // Each wrapper is used twice, as the stream under the frame connection and as the socket the
    // handshake switches. It has to be the same object in both places, or the frames after the
    // switch would not travel over the switched stream.
    auto server_ssl = std::make_shared<StubSSLSocket>(sockets.server);
    auto client_ssl = std::make_shared<StubSSLSocket>(sockets.client);
    const TGUID server_host = CreateGUID();

    // The server needs its own thread because each side blocks on the other's messages. It returns
    // its result instead of sharing variables, so the main thread reads nothing from it before
    // get().
    auto server = std::async(std::launch::async, [&]() -> std::pair<Outcome, TVqServerHandshake> {
      TVqCommunicationConnect connect(CreateTCPConnection(server_ssl));
      auto provider = CreateSSLProvider(nullptr, pair.server);
      try {
        TVqServerHandshake hs = RunServerHandshake(connect, *provider, server_ssl.get(), server_host);
        // Reading one more message after the handshake shows that both sides left the stream at
        // the same point, plain or switched.
        EXPECT_EQ(connect.ReadType(), "Connection");
        return {hs.Secure ? Outcome::kTLS : Outcome::kPlain, hs};
      } catch (const EVqCommSSLConnectionRequired&) {
        return {Outcome::kRefused, {}};
      }
    });

    Outcome client_outcome;
    TVqClientHandshake client_hs;
    {
      TVqCommunicationConnect connect(CreateTCPConnection(client_ssl));
      auto provider = CreateSSLProvider(nullptr, pair.client);
      try {
        client_hs = RunClientHandshake(connect, *provider, client_ssl.get(), {});
        // The server thread is waiting for this type before it returns, so a successful client has
        // to send it.
        connect.WriteType("Connection");
        client_outcome = client_hs.Secure ? Outcome::kTLS : Outcome::kPlain;
      } catch (const EVqCommSSLConnectionRequired&) {
        client_outcome = Outcome::kRefused;
      }
    }
    auto [server_outcome, server_hs] = server.get();
    EXPECT_EQ(server_outcome, pair.expected);
    EXPECT_EQ(client_outcome, pair.expected);
    EXPECT_EQ(server_ssl->switched.load(), pair.expected == Outcome::kTLS);
    EXPECT_EQ(client_ssl->switched.load(), pair.expected == Outcome::kTLS);
    // A refused side has only a default-constructed handshake, so there is no host ID or challenge
    // to compare.
    if (pair.expected != Outcome::kRefused) {
      EXPECT_EQ(client_hs.PeerHostID, server_host);
      EXPECT_EQ(client_hs.Challenge.Data(), server_hs.Challenge.Data());
      EXPECT_EQ(client_hs.Challenge.Data().size(), TVqPasswordChallenge::kSize);
    }
    sockets.client->Disconnect();
    sockets.server->Disconnect();
  }
}

// The same table through the two decision functions alone, with the refusal source checked:
// the client's own refusal comes from UseSSLVersion.
TEST(HandshakeTest, NegotiationRuleMatchesTable) {
  for (const Pair& pair : kTable) {
    SCOPED_TRACE(std::string(Name(pair.server)) + " / " + Name(pair.client));
    auto server = CreateSSLProvider(nullptr, pair.server);
    auto client = CreateSSLProvider(nullptr, pair.client);
    // What the client sends: support and version only when not disabled.
    IVqDataPtr sent = CreateVqData();
    sent->WriteInteger("CommunicationVersion", 0x10000);
    // Leaving both fields out is how a disabled client says so; the server then has to read the
    // absence as csDisabled with version 0.
    if (client->GetSSLSupport() != csDisabled && client->GetSSLVersion() > 0) {
      sent->WriteInteger("SSLSupport", static_cast<int32_t>(client->GetSSLSupport()));
      sent->WriteInteger("SSLVersion", client->GetSSLVersion());
    }
    TVqClientVersionInfo info = ParseClientVersionInfo(sent, CurrentCommunicationVersion);
    const bool accepted = server->NegotiateSSLVersion(info.SSLSupport, info.SSLVersion);
    // Only the server decides here: it turns down a client that requires TLS when it is disabled
    // itself, and a disabled client when it requires TLS. The client is not asked in those rows.
    if (!accepted) {
      EXPECT_EQ(pair.expected, Outcome::kRefused);
      continue;
    }
    // The client adopts what the server settled on, where 0 means plain. With csAvoidSSL on the
    // server and csSSLRequired on the client, the server accepts with a version above 0, so the
    // row ends in TLS on both sides.
    client->UseSSLVersion(server->GetSSLVersion());
    EXPECT_EQ(server->GetSSLVersion() > 0 ? Outcome::kTLS : Outcome::kPlain, pair.expected);
    EXPECT_EQ(client->GetSSLVersion(), server->GetSSLVersion());
  }
}

TEST(HandshakeTest, ClientVersionInfoReadingRules) {
  struct Case {
    bool has_support;
    int support;
    bool has_version;
    int version;
    TVqCommunicationSSLSupport want_support;
    int want_version;
  } cases[] = {
      {false, 0, false, 0, csDisabled, 0},    // only CommunicationVersion
      {true, 2, true, 0, csDisabled, 0},      // preferred but version 0
      {true, 5, true, 1, csDisabled, 0},      // unknown level
      {true, 0, true, 1, csDisabled, 0},      // level 0 is disabled whatever the version
      {true, 3, true, -4, csDisabled, 0},     // negative version
      {true, 2, true, 1, csPreferSSL, 1},
      {true, 3, true, 7, csSSLRequired, 7},
  };
  // An offer is taken whole or dropped whole: level 2 with version 0 comes back as csDisabled and
  // 0, not as csPreferSSL without a version. A usable version is passed on unchanged, as 7 is,
  // since agreeing on one is a later step.
  for (const Case& c : cases) {
    IVqDataPtr d = CreateVqData();
    if (c.has_support) d->WriteInteger("SSLSupport", c.support);
    if (c.has_version) d->WriteInteger("SSLVersion", c.version);
    TVqClientVersionInfo info = ParseClientVersionInfo(d, CurrentCommunicationVersion);
    EXPECT_EQ(info.SSLSupport, c.want_support) << c.support << "/" << c.version;
    EXPECT_EQ(info.SSLVersion, c.want_version) << c.support << "/" << c.version;
    EXPECT_EQ(info.Version.AsInteger(), 0x10000u);  // absent: the default
  }
}

TEST(HandshakeTest, ServerAgreesTheSmallerVersionAndSpellsTheChallengeAsPeersExpect) {
  auto sockets = testing::MakeSocketPair();
  auto server = std::async(std::launch::async, [&] {
    TVqCommunicationConnect connect(CreateTCPConnection(sockets.server));
    auto provider = CreateSSLProvider(nullptr, csAvoidSSL);
    // No TLS socket is needed, because the hello below offers no TLS and csAvoidSSL then stays
    // plain.
    return RunServerHandshake(connect, *provider, nullptr, CreateGUID());
  });
  auto frames = CreateTCPConnection(sockets.client);
  IVqDataPtr hello = CreateVqData();
  // Higher than the server's own version, so the reply and the server's result must both come down
  // to 0x10000.
  hello->WriteInteger("CommunicationVersion", 0x20000);
  frames->WriteVqData(hello);
  IVqDataPtr reply = frames->ReadVqData(10000);
  TVqServerHandshake hs = server.get();
  EXPECT_EQ(reply->ReadInteger("CommunicationVersion"), 0x10000);
  EXPECT_EQ(hs.Version.AsInteger(), 0x10000u);
  // The plain reply says "Challange"; a reader looking for the other spelling finds nothing.
  EXPECT_EQ(reply->ReadRawData("Challange"), hs.Challenge.Data());
  EXPECT_TRUE(reply->ReadRawData("Challenge").empty());
  // In a plain reply the field is absent rather than 0.
  EXPECT_FALSE(reply->Exists("SSLVersion"));
}

// The refusal is the TLS-required reply and nothing else, whichever side required TLS.
TEST(HandshakeTest, RefusalReplyCarriesOnlySSLRequired) {
  // The first pair is a client requiring TLS from a server that has it disabled; the second is a
  // server requiring TLS from a client that offers none, where 0 means the fields are left out.
  for (auto [server_level, client_support] : {std::pair{csDisabled, 3}, std::pair{csSSLRequired, 0}}) {
    auto sockets = testing::MakeSocketPair();
    auto server = std::async(std::launch::async, [&, level = server_level] {
      TVqCommunicationConnect connect(CreateTCPConnection(sockets.server));
      auto provider = CreateSSLProvider(nullptr, level);
      EXPECT_THROW(RunServerHandshake(connect, *provider, nullptr, CreateGUID()), EVqCommSSLConnectionRequired);
    });
    auto frames = CreateTCPConnection(sockets.client);
    IVqDataPtr hello = CreateVqData();
    hello->WriteInteger("CommunicationVersion", 0x10000);
    if (client_support) {
      hello->WriteInteger("SSLSupport", client_support);
      hello->WriteInteger("SSLVersion", 1);
    }
    frames->WriteVqData(hello);
    IVqDataPtr reply = frames->ReadVqData(10000);
    server.get();
    // A single field means that a refused peer learns neither the host ID nor a challenge.
    EXPECT_EQ(reply->GetCount(), 1);
    EXPECT_TRUE(reply->ReadBoolean("SSLRequired"));
  }
}

TEST(HandshakeTest, ServerReplyParsing) {
  IVqDataPtr required = CreateVqData();
  required->WriteBoolean("SSLRequired", true);
  EXPECT_THROW(ParseServerVersionInfo(required, CurrentCommunicationVersion), EVqCommSSLConnectionRequired);

  IVqDataPtr negative = CreateVqData();
  negative->WriteInteger("SSLVersion", -1);
  // A negative version is a malformed reply and must stay distinct from the TLS-required refusal
  // above.
  EXPECT_THROW(ParseServerVersionInfo(negative, CurrentCommunicationVersion), EVqCommProtocolError);

  IVqDataPtr tls = CreateVqData();
  tls->WriteInteger("SSLVersion", 1);
  tls->WriteGUID("HostID", CreateGUID());  // ignored: it comes later over TLS
  TVqServerVersionInfo info = ParseServerVersionInfo(tls, CurrentCommunicationVersion);
  EXPECT_EQ(info.SSLVersion, 1);
  EXPECT_TRUE(info.HostID.IsNull());

  IVqDataPtr ssl_error = CreateVqData();
  ssl_error->WriteBoolean("Success", false);
  TGUID host;
  TVqPasswordChallenge challenge;
  // A failure reported over TLS surfaces as a certificate error, not as a missing host ID or
  // challenge.
  EXPECT_THROW(ParseSSLServerInfo(ssl_error, host, challenge), EVqCommSSLCertificateError);

  IVqDataPtr ssl_ok = CreateVqData();
  const TGUID id = CreateGUID();
  ssl_ok->WriteGUID("HostID", id);
  // Over TLS the field is spelled "Challenge", unlike in the plain reply, so the two readers
  // cannot share one name. Three bytes are accepted too: parsing does not insist on kSize.
  ssl_ok->WriteRawData("Challenge", std::vector<uint8_t>{1, 2, 3});
  ParseSSLServerInfo(ssl_ok, host, challenge);
  EXPECT_EQ(host, id);
  EXPECT_EQ(challenge.Data(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(HandshakeTest, ClientRefusesALevelAboveItsOwn) {
  auto client = CreateSSLProvider(nullptr, csDisabled);
  // The two refusals differ in kind: a server choosing TLS for a disabled client breaks the
  // protocol, while one choosing plain for a client that requires TLS gets the same error as a
  // refused link.
  EXPECT_THROW(client->UseSSLVersion(1), EVqCommProtocolError);
  auto required = CreateSSLProvider(nullptr, csSSLRequired);
  EXPECT_THROW(required->UseSSLVersion(0), EVqCommSSLConnectionRequired);
}

// A client that connects and says nothing is not waited for beyond the handshake limit.
TEST(HandshakeTest, SilentClientTimesOut) {
  auto sockets = testing::MakeSocketPair();
  auto clock = std::make_shared<TManualClock>();
  // The manual clock has to be in place before the server thread starts, or its time limit would
  // run on the real one.
  IClockPtr old = SetClock(clock);
  auto server = std::async(std::launch::async, [&] {
    TVqCommunicationConnect connect(CreateTCPConnection(sockets.server));
    auto provider = CreateSSLProvider(nullptr, csAvoidSSL);
    try {
      RunServerHandshake(connect, *provider, nullptr, CreateGUID());
    } catch (const EVqCommTimeout&) {
      return true;
    }
    return false;
  });
  // Stops short of the limit, and the real 200 ms wait then shows the server still listening. The
  // thread may begin its read only after this step, so the loop that follows keeps advancing by
  // 500 until the thread ends instead of relying on one jump.
  clock->Advance(4000);
  EXPECT_EQ(server.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  while (server.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) clock->Advance(500);
  // True only for EVqCommTimeout; another exception would be rethrown by get() and fail the test.
  EXPECT_TRUE(server.get());
  // The clock is shared by the process, so it is put back for later tests, and only once the
  // server thread has finished with it.
  SetClock(old);
}

TEST(PasswordChallengeTest, SealsPerLink) {
  TVqPasswordChallenge a = TVqPasswordChallenge::Generate();
  TVqPasswordChallenge b = TVqPasswordChallenge::Generate();
  EXPECT_EQ(a.Data().size(), 20u);
  EXPECT_NE(a.Data(), b.Data());

  // An empty password seals to nothing, without salt, and empty input opens to an empty password.
  EXPECT_TRUE(a.Encrypt("").empty());
  EXPECT_EQ(a.Decrypt({}), "");
  const std::string secret = "pässwörd";
  std::vector<uint8_t> sealed = a.Encrypt(secret);
  // Sealing adds a fixed 8 bytes to the byte length, not the character count: as UTF-8 this secret
  // is 8 characters but 10 bytes, so 18 come out.
  EXPECT_EQ(sealed.size(), secret.size() + 8);
  EXPECT_EQ(a.Decrypt(sealed), secret);
  // Opening with another link's challenge does not throw; the mismatch shows only as different
  // text, which the caller has to compare.
  EXPECT_NE(b.Decrypt(sealed), secret);
  EXPECT_NE(a.Encrypt(secret), sealed);  // fresh salt each time
}

}  // namespace
}  // namespace vq
