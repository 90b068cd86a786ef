// Feeds outside bytes to the server side of the link handshake as a peer's byte stream: the
// version info, the link type and a ConnectionInfo with its mobile version document. Then the
// same documents go through the client-side parsers (server replies, TLS server info) and the
// SessionInfo reader of session links. Nothing
// may crash or hang; refusals are exceptions.
//
// Input: byte 0 picks the server's TLS level (bits 0-1); the rest is the stream of frames.
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

#include "comm/session/connection.h"
#include "comm/handshake/communication_connect.h"
#include "comm/session/session.h"
#include "comm/transport/socket_errors.h"
#include "comm/transport/tcp_connection.h"
#include "data/vq_data.h"

namespace {

// A socket whose peer sent `data`; reads complete at once or end the stream. Writes vanish.
class HandshakeSocket final : public vq::IVqSocket {
 public:
  HandshakeSocket(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  vq::TVqNetworkAddress GetLocalAddress() const override { return {}; }
  vq::TVqNetworkAddress GetPeerAddress() const override { return {}; }
  bool GetConnected() const override { return connected_; }
  bool GetIsSecure() const override { return false; }
  void Read(void* buffer, int size) override {
    ReadAsync(buffer, size);
    WaitForRead(vq::kInfiniteTimeout);
  }
  void ReadAsync(void* buffer, int size) override {
    if (!connected_) vq::RaiseNotConnected();
    buffer_ = static_cast<uint8_t*>(buffer);
    want_ = size > 0 ? static_cast<size_t>(size) : 0;
  }
  bool WaitForRead(uint32_t) override {
    if (want_ == 0) return true;
    if (size_ - pos_ < want_) {
      want_ = 0;
      throw vq::EIdConnClosedGracefully(vq::kConnClosedGracefullyText);
    }
    std::memcpy(buffer_, data_ + pos_, want_);
    pos_ += want_;
    want_ = 0;
    return true;
  }
  void Write(const void*, int) override {}
  void Write(const void*, int, const void*, int) override {}
  void Disconnect() override { connected_ = false; }
  void SetSendStallLimit(uint32_t) override {}
  // Bytes in memory: a read never waits for a peer, so a reader never parks on this socket.
  bool HasInput(uint32_t) override { return true; }
  int BeginIdleWatch() override { return -1; }
  void EndIdleWatch(bool = false, uint64_t = 0) override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint8_t* buffer_ = nullptr;
  size_t want_ = 0;
  bool connected_ = true;
};

void ServerSide(const uint8_t* data, size_t size, vq::TVqCommunicationSSLSupport level) {
  auto frames = vq::CreateTCPConnection(std::make_shared<HandshakeSocket>(data, size));
  vq::TVqConnectionConnect connect(frames);
  auto provider = vq::CreateSSLProvider(nullptr, level);
  try {
    vq::RunServerHandshake(connect, *provider, nullptr, vq::TGUID{});
    if (connect.ReadType() != vq::kLinkTypeConnection) return;
    vq::TVqHostInfo host;
    vq::TGUID connection_id;
    bool mobile = false;
    vq::IVqDataPtr version;
    connect.ReadConnectionInfo(host, connection_id, mobile, version);
    if (mobile) {
      (void)version->ReadString("Platform", "");
      (void)version->ReadInteger("MajorVersion", 0);
      (void)version->ReadInteger("MinorVersion", 0);
    }
  } catch (const std::exception&) {
  }
}

void ClientParsers(const uint8_t* data, size_t size) {
  auto frames = vq::CreateTCPConnection(std::make_shared<HandshakeSocket>(data, size));
  for (int i = 0; i < 16; ++i) {
    vq::IVqDataPtr doc;
    try {
      doc = frames->ReadVqData(1000);
    } catch (const std::exception&) {
      return;
    }
    try {
      vq::ParseServerVersionInfo(doc, vq::CurrentCommunicationVersion);
    } catch (const std::exception&) {
    }
    try {
      vq::TGUID host;
      vq::TVqPasswordChallenge challenge;
      vq::ParseSSLServerInfo(doc, host, challenge);
    } catch (const std::exception&) {
    }
    try {
      // A session link's first document, its sealed fields opened with a link challenge.
      vq::ParseSessionInfo(doc, vq::TVqPasswordChallenge::Create(std::vector<uint8_t>(20, 0x5A)));
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto level = static_cast<vq::TVqCommunicationSSLSupport>(data[0] & 3);
  ServerSide(data + 1, size - 1, level);
  ClientParsers(data + 1, size - 1);
  return 0;
}
