// Fixtures for the link tests: a TLS stand-in socket and a frame-level peer that speaks the
// handshake and the "Connection" messages by hand, so tests can send what a real peer would
// (or would not).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/channel/tcp_channel.h"
#include "comm/session/connection.h"
#include "comm/handshake/communication_connect.h"
#include "comm/tls/tls_socket.h"
#include "comm/transport/tcp_client_socket.h"
#include "core/clock.h"
#include "core/guid.h"
#include "data/vq_data.h"

namespace vq::testing {

// A read before login is cut off by the handshake limit (5 s on the process clock): `read`,
// which blocks until the link ends, is still waiting 4 s in and ends (by raising) soon after
// the limit, as `clock` is moved on.
inline void ExpectReadEndsAtHandshakeLimit(TManualClock& clock, std::function<void()> read) {
  auto closed = std::async(std::launch::async, [read] {
    try {
      read();
    } catch (...) {
      return true;
    }
    return false;
  });
  clock.Advance(4000);
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  for (int i = 0; i < 2000 && closed.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
    clock.Advance(250);
  }
  EXPECT_TRUE(closed.get());
}

// Stays plain but accepts the switch to TLS, recording it: lets the handshake's TLS path run
// where no TLS engine is wanted.
class StubSSLSocket final : public IVqSSLSocket {
 public:
  explicit StubSSLSocket(IVqTCPSocketPtr socket) : socket_(std::move(socket)) {}
  TVqNetworkAddress GetLocalAddress() const override { return socket_->GetLocalAddress(); }
  TVqNetworkAddress GetPeerAddress() const override { return socket_->GetPeerAddress(); }
  bool GetConnected() const override { return socket_->GetConnected(); }
  bool GetIsSecure() const override { return switched; }
  void Read(void* b, int n) override { socket_->Read(b, n); }
  void ReadAsync(void* b, int n) override { socket_->ReadAsync(b, n); }
  bool WaitForRead(uint32_t t) override { return socket_->WaitForRead(t); }
  void Write(const void* b, int n) override { socket_->Write(b, n); }
  void Write(const void* h, int hn, const void* d, int dn) override { socket_->Write(h, hn, d, dn); }
  void Disconnect() override { socket_->Disconnect(); }
  void SetSendStallLimit(uint32_t limit_ms) override { socket_->SetSendStallLimit(limit_ms); }
  bool HasInput(uint32_t wait_us) override { return socket_->HasInput(wait_us); }
  int BeginIdleWatch() override { return socket_->BeginIdleWatch(); }
  void EndIdleWatch(bool fired = false, uint64_t fired_ms = 0) override { socket_->EndIdleWatch(fired, fired_ms); }
  uint64_t GetInputSinceMs() const override { return socket_->GetInputSinceMs(); }
  void SSLAccept(SSL_CTX*) override { switched = true; }
  void SSLConnect(SSL_CTX*, const IVqSSLSessionCachePtr&, const TVqNetworkAddress&) override { switched = true; }
  IVqTCPSocketPtr GetTCPSocket() const override { return socket_; }

  std::atomic<bool> switched{false};

 private:
  IVqTCPSocketPtr socket_;
};

// Answers requests on a hand-made peer's channel.
class ScriptedCallback : public IVqTCPChannelCallback {
 public:
  std::function<void(const IVqTCPChannelRequestPtr&)> on_request;
  std::mutex lock;
  std::vector<IVqTCPChannelRequestPtr> kept;  // requests left unanswered on purpose
  std::atomic<int> requests{0};

  void OnRequest(const IVqTCPChannelRequestPtr& request) override {
    ++requests;
    if (on_request) {
      on_request(request);
    } else {
      std::lock_guard<std::mutex> g(lock);
      kept.push_back(request);
    }
  }
  void OnDatagram(const IVqTCPChannelDatagramPtr&) override {}
  void OnDisconnect(const IVqTCPChannelPtr&) override {}
};

// The client end of a "Connection" link, written by hand.
struct RawClient {
  IVqTCPClientSocketPtr socket;
  IVqTCPSocketPtr bound;  // ConnectFrom's socket
  IVqTCPConnectionPtr frames;
  TVqClientHandshake handshake;
  IVqTCPServerChannelPtr channel;
  std::shared_ptr<ScriptedCallback> callback = std::make_shared<ScriptedCallback>();
  std::thread reader;

  ~RawClient() { Close(); }

  void Connect(int port) {
    socket = CreateTCPClientSocket();
    socket->Connect("127.0.0.1", port, 5000);
    frames = CreateTCPConnection(socket);
  }
  // Connects from another loopback address (127.0.0.2, ...), as a second peer host would.
  void ConnectFrom(int port, const char* source_ip) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_ip, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const bool connected = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                           ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (!connected) ::close(fd);
    ASSERT_TRUE(connected) << source_ip;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    bound = CreateTCPSocket(fd);
    frames = CreateTCPConnection(bound);
  }
  void Handshake(TVqCommunicationSSLSupport support = csDisabled) {
    TVqCommunicationConnect connect(frames);
    auto provider = CreateSSLProvider(nullptr, support);
    handshake = RunClientHandshake(connect, *provider, nullptr, {});
    connect.WriteType(kLinkTypeConnection);
  }
  // ConnectionInfo; mobile_platform empty: not a mobile peer.
  void SendConnectionInfo(bool mobile, const std::string& platform = "MobileGateway", int major = 1, int minor = 2,
                          bool with_version = true) {
    IVqDataPtr info = CreateVqData();
    info->WriteGUID("HostID", CreateGUID());
    info->WriteGUID("ConnectionID", CreateGUID());
    if (mobile) {
      info->WriteString("Device", "Mobile");
      if (with_version) {
        IVqDataPtr v = info->WriteVqData("Version");
        v->WriteString("Platform", platform);
        v->WriteInteger("MajorVersion", major);
        v->WriteInteger("MinorVersion", minor);
      }
    }
    frames->WriteVqData(info);
  }
  IVqDataPtr ReadResult() { return frames->ReadVqData(10000); }
  // Full connect up to a running channel; returns the connection result.
  IVqDataPtr Open(int port, bool mobile) {
    Connect(port);
    Handshake();
    SendConnectionInfo(mobile);
    IVqDataPtr result = ReadResult();
    StartChannel();
    return result;
  }
  void StartChannel() {
    channel = CreateTCPServerChannel(frames);
    reader = std::thread([ch = channel, cb = callback] { ch->ProcessMessages(cb, nullptr); });
  }
  IVqDataPtr Login(const TGUID& login_id, const std::string& name, const std::string& plain,
                   const std::string& phone_id = {}, bool with_phone = false) {
    IVqDataPtr req = CreateVqData();
    req->WriteGUID("LoginID", login_id);
    req->WriteText("LoginName", name);
    req->WriteStringRaw("Password", "hash");
    req->WriteRawData("PasswordText", handshake.Challenge.Encrypt(plain));
    req->WriteRawData("Token", handshake.Challenge.Encrypt("token"));
    if (with_phone) req->WriteString("PhoneID", phone_id);
    return channel->SendRequest("Login", req, 20);
  }
  void Close() {
    if (channel) channel->Disconnect();
    if (socket) socket->Disconnect();
    if (bound) bound->Disconnect();
    if (reader.joinable()) reader.join();
    std::lock_guard<std::mutex> g(callback->lock);
    callback->kept.clear();
  }
};

}  // namespace vq::testing
