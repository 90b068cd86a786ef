// What a link refused for lack of descriptors hears: the real client, over loopback, against a
// listener whose link is served by the refusal alone, as the refusing thread serves it. A
// phone's login (mobile or not) fails with the refusal's text instead of "Not connected."; a
// session link gets the failure result with it as the reason; both the same inside real TLS
// when the levels agree on it. A link that needs TLS where the refusal has no context or no
// budget left, and bytes no peer sends, end the link without an answer.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "comm/handshake/communication_connect.h"
#include "comm/manager/communication.h"
#include "comm/manager/link_refusal.h"
#include "comm/session/session.h"
#include "comm/transport/tcp_client_socket.h"
#include "comm/transport/tcp_connection.h"
#include "comm/tls/openssl_utils.h"
#include "comm/tls/tls_socket.h"
#include "comm/transport/tcp_listener.h"
#include "core/clock.h"
#include "data/vq_data.h"
#include "support/test_tls_setup.h"

namespace vq {
namespace {

constexpr const char* kText = "The test server is at its limit of open files. Try again later.";

// Accepts one link and serves it with `refusal` until it is said (or the link ends), then shuts
// the sending side and waits for the peer to close; returns whether the refusal was said.
bool ServeOneLink(TcpListener& listener, IVqLinkRefusal& refusal) {
  const int fd = listener.AcceptFd(10000);
  if (fd < 0) return false;
  TBytes out;
  bool done = false;
  while (!done) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) break;
    uint8_t buffer[512];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    try {
      done = refusal.Take(std::span<const uint8_t>(buffer, static_cast<size_t>(n)), out);
    } catch (const std::exception&) {
      done = true;
    }
    if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    out.clear();
  }
  shutdown(fd, SHUT_WR);
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) == 1) {
    char c;
    if (recv(fd, &c, 1, 0) <= 0) break;
  }
  close(fd);
  return refusal.Said();
}

TEST(LinkRefusalTest, ALoginIsRefusedWithTheText) {
  for (const bool mobile : {true, false}) {
    SCOPED_TRACE(mobile ? "mobile" : "not mobile");
    TcpListener listener;
    listener.Open(0);
    auto refusal = CreateLinkRefusal(CreateGUID(), csAvoidSSL, kText);
    auto served = std::async(std::launch::async, [&] { return ServeOneLink(listener, *refusal); });
    IVqCommunicationPtr client = CreateCommunication(nullptr, nullptr, mobile);
    std::string failure;
    try {
      IVqClientConnectionPtr connection = client->CreateConnection();
      connection->Connect(TVqNetworkAddress("127.0.0.1", listener.Port()));
      connection->CreateLogin("alice", TPasswordWithText::Create("", "s3cret", ""));
      ADD_FAILURE() << "the login was let in";
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find(kText), std::string::npos) << failure;
    EXPECT_TRUE(served.get());
    client->Shutdown();
  }
}

// A TLS context as the communication manager makes it, over the test material.
SSL_CTX* MakeContext(bool server) {
  const TVqSSLCtxSetup setup = testing::TestTlsSetup(server);
  return CreateVqSSLContext([&](SSL_CTX* ctx) {
    setup(ctx);
    return true;
  });
}

struct ServerContext {
  SSL_CTX* ctx = MakeContext(true);
  ServerContext() = default;
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;
  ~ServerContext() { SSL_CTX_free(ctx); }
};

// The logins of a phone whose TLS level and the server's agree on TLS: refused with the text,
// over TLS, whichever side asked for it.
TEST(LinkRefusalTest, ALoginOverTlsIsRefusedWithTheTextInsideTls) {
  ServerContext server;
  struct Case {
    const char* name;
    TVqCommunicationSSLSupport server, client;
    bool mobile;
  };
  const Case cases[] = {
      {"both prefer TLS", csPreferSSL, csPreferSSL, true},
      {"the phone requires it", csAvoidSSL, csSSLRequired, true},
      {"the server requires it", csSSLRequired, csAvoidSSL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpListener listener;
    listener.Open(0);
    auto refusal = CreateLinkRefusal(CreateGUID(), c.server, kText, {server.ctx, nullptr});
    auto served = std::async(std::launch::async, [&] { return ServeOneLink(listener, *refusal); });
    IVqCommunicationPtr client = CreateCommunication(nullptr, nullptr, c.mobile);
    client->InitSSLCtx(testing::TestTlsSetup(false));
    client->SetSSLSupport(c.client);
    std::string failure;
    bool secure = false;
    try {
      IVqClientConnectionPtr connection = client->CreateConnection();
      connection->Connect(TVqNetworkAddress("127.0.0.1", listener.Port()));
      secure = connection->GetIsSecure();
      connection->CreateLogin("alice", TPasswordWithText::Create("", "s3cret", ""));
      ADD_FAILURE() << "the login was let in";
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find(kText), std::string::npos) << failure;
    EXPECT_TRUE(secure) << "the link did not run TLS";
    EXPECT_TRUE(served.get());
    client->Shutdown();
  }
}

// Where a session link's handshake takes its TLS context from.
struct ClientContext final : IVqCommunicationSSLCtxProvider {
  SSL_CTX* ctx = MakeContext(false);
  ~ClientContext() override { SSL_CTX_free(ctx); }
  SSL_CTX* GetSSLCtx() const override { return ctx; }
  IVqSSLSessionCachePtr GetSSLSessionCache() const override { return nullptr; }
};

// A session link: the failure result with the text, over a link that runs TLS or not.
TEST(LinkRefusalTest, ASessionLinkGetsTheFailureResultWithTheText) {
  ServerContext server;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    TcpListener listener;
    listener.Open(0);
    auto refusal = CreateLinkRefusal(CreateGUID(), tls ? csSSLRequired : csAvoidSSL, kText, {server.ctx, nullptr});
    auto served = std::async(std::launch::async, [&] { return ServeOneLink(listener, *refusal); });
    IVqTCPClientSocketPtr socket = CreateTCPClientSocket();
    socket->Connect("127.0.0.1", listener.Port(), 5000);
    IVqSSLSocketPtr link = CreateSSLSocket(socket);
    TVqSessionConnect connect(CreateTCPConnection(link));
    auto provider = CreateSSLProvider(std::make_shared<ClientContext>(), csAvoidSSL);
    const TVqNetworkAddress address("127.0.0.1", listener.Port());
    EXPECT_EQ(RunClientHandshake(connect, *provider, link.get(), address).Secure, tls);
    connect.WriteSessionType();
    IVqDataPtr info = CreateVqData();
    info->WriteGUID("HostID", CreateGUID());
    info->WriteGUID("ConnectionID", CreateGUID());
    info->WriteGUID("LoginID", CreateGUID());
    info->WriteGUID("SessionID", CreateGUID());
    info->WriteString("SessionKey", "Stream");
    connect.Connection()->WriteVqData(info);
    std::string failure;
    try {
      connect.ReadResult();
      ADD_FAILURE() << "the session was let in";
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find(kText), std::string::npos) << failure;
    link->Disconnect();
    EXPECT_TRUE(served.get());
  }
}

// The CPU of TLS refusals draws on one budget, refilled on the process clock up to its most:
// a refusal starts TLS only while some is left, and one that took more than was left must wait
// for the refill to pay that back; a link that finds it spent is closed after its version info
// with nothing said, as one the thread has no TLS for.
TEST(LinkRefusalTest, TlsRefusalsPastTheirCpuBudgetAreClosedUnanswered) {
  auto clock = std::make_shared<TManualClock>();
  const IClockPtr old = SetClock(clock);
  {
    TVqTlsRefusalBudget budget(1000, 500);  // a microsecond each millisecond, at most 500
    EXPECT_TRUE(budget.MayStart());
    budget.Charge(600);
    EXPECT_FALSE(budget.MayStart()) << "overdrawn by 100";
    clock->Advance(100);
    EXPECT_FALSE(budget.MayStart()) << "paid back, nothing left";
    clock->Advance(1);
    EXPECT_TRUE(budget.MayStart());
    // A long pause refills it to its most, no more.
    clock->Advance(60000);
    budget.Charge(499);
    EXPECT_TRUE(budget.MayStart());
    budget.Charge(1);
    EXPECT_FALSE(budget.MayStart());
  }
  ServerContext server;
  IVqDataPtr version = CreateVqData();
  version->WriteInteger("CommunicationVersion", 0x00010000);
  version->WriteInteger("SSLSupport", 3);
  version->WriteInteger("SSLVersion", 1);
  TBytes body(static_cast<size_t>(version->GetStreamSize()));
  body.resize(version->SaveToBuffer(body.data()));
  TBytes frame{0xA0};
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
  frame.insert(frame.end(), body.begin(), body.end());
  // A budget of one microsecond that is never refilled: the first link's start of TLS (its
  // SSL object made, its answer written) takes more than that.
  auto budget = std::make_shared<TVqTlsRefusalBudget>(0, 1);
  // True when the link goes on to its TLS handshake, false when it is closed unanswered.
  auto starts_tls = [&](SSL_CTX* ctx) {
    auto refusal = CreateLinkRefusal(CreateGUID(), csPreferSSL, kText, {ctx, budget});
    TBytes reply;
    const bool done = refusal->Take(frame, reply);
    EXPECT_EQ(done, reply.empty());
    EXPECT_FALSE(refusal->Said());
    return !done;
  };
  EXPECT_TRUE(starts_tls(server.ctx));
  EXPECT_FALSE(starts_tls(server.ctx)) << "the budget is spent";
  clock->Advance(60000);
  EXPECT_FALSE(starts_tls(server.ctx)) << "a budget without a refill stays spent";
  // Without a context the link is closed unanswered, whatever the budget.
  budget = std::make_shared<TVqTlsRefusalBudget>(0, 1000000);
  EXPECT_FALSE(starts_tls(nullptr));
  EXPECT_TRUE(starts_tls(server.ctx));
  SetClock(old);
}

// Frames fed in pieces of every size give the same answers; what no peer sends ends the
// exchange unsaid.
TEST(LinkRefusalTest, WhatIsNoPeerOfTheProtocolEndsUnsaid) {
  auto frame = [](const IVqDataPtr& doc) {
    TBytes body(static_cast<size_t>(doc->GetStreamSize()));
    body.resize(doc->SaveToBuffer(body.data()));
    TBytes out{0xA0};
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  IVqDataPtr version = CreateVqData();
  version->WriteInteger("CommunicationVersion", 0x00010000);
  IVqDataPtr tls_version = CreateVqData();
  tls_version->WriteInteger("CommunicationVersion", 0x00010000);
  tls_version->WriteInteger("SSLSupport", 3);
  tls_version->WriteInteger("SSLVersion", 1);
  IVqDataPtr other_type = CreateVqData();
  other_type->WriteString("Type", "Other");
  const TBytes huge_header{0xA0, 0xFF, 0xFF, 0xFF, 0x00};
  struct Case {
    const char* name;
    TBytes bytes;
    bool answered_first;  // the version info got its server reply
  };
  TBytes plain_then_other = frame(version);
  const TBytes other = frame(other_type);
  plain_then_other.insert(plain_then_other.end(), other.begin(), other.end());
  const Case cases[] = {
      {"a client that requires TLS", frame(tls_version), false},
      {"a link type that is none", plain_then_other, true},
      {"a frame larger than any before a login", huge_header, false},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto refusal = CreateLinkRefusal(CreateGUID(), csAvoidSSL, kText);
      TBytes reply;
      bool done = false;
      for (size_t at = 0; at < c.bytes.size() && !done; at += piece) {
        const size_t n = std::min(piece, c.bytes.size() - at);
        done = refusal->Take(std::span<const uint8_t>(c.bytes.data() + at, n), reply);
      }
      EXPECT_TRUE(done);
      EXPECT_FALSE(refusal->Said());
      EXPECT_EQ(!reply.empty(), c.answered_first);
    }
  }
}

}  // namespace
}  // namespace vq
