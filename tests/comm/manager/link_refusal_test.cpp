// What a link refused for lack of descriptors hears: the real client, over loopback, against a
// listener whose link is served by the refusal alone, as the refusing thread serves it. A
// phone's login (mobile or not) fails with the refusal's text instead of "Not connected."; a
// session link gets the failure result with it as the reason; a link that needs TLS, and bytes
// no peer sends, end the link without an answer.
#include <gtest/gtest.h>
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
#include "comm/transport/tcp_listener.h"
#include "data/vq_data.h"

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

TEST(LinkRefusalTest, ASessionLinkGetsTheFailureResultWithTheText) {
  TcpListener listener;
  listener.Open(0);
  auto refusal = CreateLinkRefusal(CreateGUID(), csAvoidSSL, kText);
  auto served = std::async(std::launch::async, [&] { return ServeOneLink(listener, *refusal); });
  IVqTCPClientSocketPtr socket = CreateTCPClientSocket();
  socket->Connect("127.0.0.1", listener.Port(), 5000);
  TVqSessionConnect connect(CreateTCPConnection(socket));
  auto provider = CreateSSLProvider(nullptr, csAvoidSSL);
  RunClientHandshake(connect, *provider, nullptr, {});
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
  socket->Disconnect();
  EXPECT_TRUE(served.get());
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
