#include "comm/manager/link_refusal.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "comm/channel/channel_message.h"
#include "comm/handshake/communication_connect.h"
#include "comm/handshake/password_challenge.h"
#include "comm/session/comm_manager_errors.h"
#include "comm/session/connection.h"
#include "comm/session/session.h"
#include "comm/transport/frame_format.h"
#include "data/messages/error_document.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// The mobile refusal's code for a version the server does not serve.
constexpr int kMobileErrorUnsupportedVersion = 3;

// One link's side of the exchange, driven by the frames as they complete.
class TVqLinkRefusal final : public IVqLinkRefusal {
 public:
  TVqLinkRefusal(const TGUID& host_id, TVqCommunicationSSLSupport support, std::string text)
      : host_id_(host_id), support_(support), text_(std::move(text)) {}

  bool Take(std::span<const uint8_t> received, TBytes& reply) override {
    in_.insert(in_.end(), received.begin(), received.end());
    size_t at = 0;
    bool done = false;
    while (!done && in_.size() - at >= kFrameHeaderSize) {
      const uint8_t* header = in_.data() + at;
      const uint32_t size = FrameBodySize(header);
      // Every message before a login is small; a peer that announces more is none.
      if (size > kFrameSizeLimitBeforeLogin) return true;
      if (in_.size() - at - kFrameHeaderSize < size) break;
      const uint8_t content = header[0];
      const std::span<const uint8_t> body(header + kFrameHeaderSize, size);
      at += kFrameHeaderSize + size;
      // Frames of other kinds are passed over, as the frame reader does.
      if (content == kFrameContentMessage) done = OnMessage(body, reply);
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
    return done;
  }

  bool Said() const override { return said_; }

 private:
  enum class Step { kVersion, kType, kConnectionInfo, kCommand, kSessionInfo };

  // True once the exchange is over.
  bool OnMessage(std::span<const uint8_t> body, TBytes& reply) {
    switch (step_) {
      case Step::kVersion:
        return OnVersion(CreateVqDataFromBytes(body), reply);
      case Step::kType: {
        const std::string type = ParseType(CreateVqDataFromBytes(body));
        if (type == kLinkTypeConnection) {
          step_ = Step::kConnectionInfo;
          return false;
        }
        if (type == kLinkTypeSession) {
          step_ = Step::kSessionInfo;
          return false;
        }
        return true;
      }
      case Step::kConnectionInfo:
        return OnConnectionInfo(CreateVqDataFromBytes(body), reply);
      case Step::kCommand:
        return OnCommand(body, reply);
      case Step::kSessionInfo: {
        // Read as the server reads it (a malformed one raises and ends the link).
        ParseSessionInfo(CreateVqDataFromBytes(body), challenge_);
        IVqDataPtr result = CreateVqData();
        result->WriteBoolean("Result", false);
        result->WriteText("Reason", text_);
        Append(*result, reply);
        said_ = true;
        return true;
      }
    }
    return true;
  }

  bool OnVersion(const IVqDataPtr& data, TBytes& reply) {
    const TVqClientVersionInfo client = ParseClientVersionInfo(data, CurrentCommunicationVersion);
    IVqCommunicationSSLProviderPtr provider = CreateSSLProvider(nullptr, support_);
    if (!provider->NegotiateSSLVersion(client.SSLSupport, client.SSLVersion)) {
      IVqDataPtr required = CreateVqData();
      required->WriteBoolean("SSLRequired", true);
      Append(*required, reply);
      return true;
    }
    if (provider->GetSSLVersion() > 0) return true;
    challenge_ = TVqPasswordChallenge::Generate();
    IVqDataPtr answer = CreateVqData();
    answer->WriteInteger("CommunicationVersion",
                         static_cast<int32_t>(std::min(client.Version, CurrentCommunicationVersion).AsInteger()));
    answer->WriteGUID("HostID", host_id_);
    answer->WriteRawData("Challange", challenge_.Data());
    Append(*answer, reply);
    step_ = Step::kType;
    return false;
  }

  bool OnConnectionInfo(const IVqDataPtr& data, TBytes& reply) {
    TGUID peer_host_id, connection_id;
    bool is_mobile = false;
    IVqDataPtr mobile_version;
    ParseConnectionInfo(data, peer_host_id, connection_id, is_mobile, mobile_version);
    IVqDataPtr result = CreateVqData();
    if (is_mobile && mobile_version->ReadString("Platform", "") != "MobileGateway" &&
        mobile_version->ReadInteger("MajorVersion", 0) < 2) {
      result->WriteBoolean("Result", false);
      result->WriteInteger("ErrorCode", kMobileErrorUnsupportedVersion);
      Append(*result, reply);
      return true;
    }
    if (is_mobile) result->WriteBoolean("ServerSupportMobile", true);
    result->WriteBoolean("Result", true);
    Append(*result, reply);
    step_ = Step::kCommand;
    return false;
  }

  // The connection's channel: its first command is refused, whatever it is, but a keep-alive.
  bool OnCommand(std::span<const uint8_t> body, TBytes& reply) {
    TChannelMessage message;
    if (!DecodeChannelMessage(body.data(), body.size(), nullptr, {}, message)) return false;
    if (message.type != TChannelMessageType::cmRequest) return false;
    std::string command;
    IVqDataPtr data;
    ReadRequestItems(*message.document, command, data);
    if (command == "Noop") {
      AppendChannel(TChannelMessageType::cmResponse, message.id, nullptr, reply);
      return false;
    }
    const IVqDataPtr error = CreateErrorDocument(EVqCommLoginFailedText(text_));
    AppendChannel(TChannelMessageType::cmError, message.id, error.get(), reply);
    said_ = true;
    return true;
  }

  // One frame holding the document's stream form, as the frame connection writes it.
  static void Append(IVqData& doc, TBytes& out) {
    TBytes body(static_cast<size_t>(doc.GetStreamSize()));
    body.resize(doc.SaveToBuffer(body.data()));
    AppendFrame(body, out);
  }

  static void AppendChannel(TChannelMessageType type, uint32_t id, const IVqData* doc, TBytes& out) {
    AppendFrame(EncodeChannelMessage(type, id, doc), out);
  }

  static void AppendFrame(const TBytes& body, TBytes& out) {
    uint8_t header[kFrameHeaderSize];
    WriteFrameHeader(header, kFrameContentMessage, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), header, header + kFrameHeaderSize);
    out.insert(out.end(), body.begin(), body.end());
  }

  const TGUID host_id_;
  const TVqCommunicationSSLSupport support_;
  const std::string text_;
  Step step_ = Step::kVersion;
  TVqPasswordChallenge challenge_;
  TBytes in_;
  bool said_ = false;
};

}  // namespace

std::unique_ptr<IVqLinkRefusal> CreateLinkRefusal(const TGUID& local_host_id, TVqCommunicationSSLSupport support,
                                                  const std::string& text) {
  return std::make_unique<TVqLinkRefusal>(local_host_id, support, text);
}

}  // namespace vq
