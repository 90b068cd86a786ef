#include "comm/manager/link_refusal.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

#include "comm/channel/channel_message.h"
#include "comm/handshake/communication_connect.h"
#include "comm/handshake/password_challenge.h"
#include "comm/session/comm_manager_errors.h"
#include "comm/session/connection.h"
#include "comm/session/session.h"
#include "comm/transport/frame_format.h"
#include "core/clock.h"
#include "data/messages/error_document.h"
#include "data/vq_data.h"

namespace vq {

TVqTlsRefusalBudget::TVqTlsRefusalBudget(uint64_t cpu_us_per_second, uint64_t most_cpu_us)
    : per_second_(cpu_us_per_second),
      most_(static_cast<int64_t>(most_cpu_us)),
      left_(most_),
      at_ms_(Clock().TickMs()) {}

void TVqTlsRefusalBudget::RefillLocked() {
  const uint64_t now = Clock().TickMs();
  if (now <= at_ms_) return;
  const uint64_t gained = (now - at_ms_) * per_second_ / 1000;
  at_ms_ = now;
  left_ = gained >= static_cast<uint64_t>(most_ - left_) ? most_ : left_ + static_cast<int64_t>(gained);
}

bool TVqTlsRefusalBudget::MayStart() {
  std::lock_guard<std::mutex> g(lock_);
  RefillLocked();
  return left_ > 0;
}

void TVqTlsRefusalBudget::Charge(uint64_t cpu_us) {
  std::lock_guard<std::mutex> g(lock_);
  RefillLocked();
  left_ -= static_cast<int64_t>(std::min<uint64_t>(cpu_us, uint64_t{1} << 40));
}

namespace {

// The mobile refusal's code for a version the server does not serve.
constexpr int kMobileErrorUnsupportedVersion = 3;

// The calling thread's CPU time: a clock read, no descriptor.
uint64_t ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// One link's side of the exchange, driven by the frames as they complete.
class TVqLinkRefusal final : public IVqLinkRefusal {
 public:
  TVqLinkRefusal(const TGUID& host_id, TVqCommunicationSSLSupport support, std::string text, TVqLinkRefusalTls tls)
      : host_id_(host_id), support_(support), text_(std::move(text)), tls_(std::move(tls)) {
    if (tls_.Ctx) SSL_CTX_up_ref(tls_.Ctx);
  }
  ~TVqLinkRefusal() override {
    if (ssl_) SSL_free(ssl_);  // and its two buffers
    if (tls_.Ctx) SSL_CTX_free(tls_.Ctx);
  }
  TVqLinkRefusal(const TVqLinkRefusal&) = delete;
  TVqLinkRefusal& operator=(const TVqLinkRefusal&) = delete;

  bool Take(std::span<const uint8_t> received, TBytes& reply) override {
    // What TLS costs the thread is charged to the budget; plain steps are not.
    const bool timed = tls_.Budget && (ssl_ || step_ == Step::kVersion);
    const uint64_t start = timed ? ThreadCpuUs() : 0;
    const bool done = TakeTimed(received, reply);
    if (timed && ssl_) tls_.Budget->Charge(ThreadCpuUs() - start);
    return done;
  }

  bool Said() const override { return said_; }

 private:
  enum class Step { kVersion, kType, kConnectionInfo, kCommand, kSessionInfo };

  bool TakeTimed(std::span<const uint8_t> received, TBytes& reply) {
    if (ssl_) return Secure(received, reply);
    TBytes rest;
    const bool done = Frames(received, reply, &rest);
    // The version info switched the link to TLS: what followed it is the TLS handshake's.
    if (done || !ssl_ || rest.empty()) return done;
    return Secure(rest, reply);
  }

  // The frames of the protocol in `received` (plain bytes, or those TLS gave), their answers
  // appended to `out`. With `rest`, the bytes after a frame that switched the link to TLS go
  // there instead. True once the exchange is over.
  bool Frames(std::span<const uint8_t> received, TBytes& out, TBytes* rest) {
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
      if (content == kFrameContentMessage) done = OnMessage(body, out);
      if (!done && ssl_ && rest) {
        rest->assign(in_.begin() + static_cast<std::ptrdiff_t>(at), in_.end());
        in_.clear();
        return false;
      }
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
    return done;
  }

  // Ciphertext from the peer: the handshake while it lasts, then the protocol's frames inside
  // TLS, their answers encrypted into `reply`; once the refusal is said, the TLS close follows
  // it. True once the exchange is over (a TLS failure or the peer's close included).
  bool Secure(std::span<const uint8_t> received, TBytes& reply) {
    if (!received.empty() && BIO_write(SSL_get_rbio(ssl_), received.data(), static_cast<int>(received.size())) <= 0) {
      return Failed(reply);
    }
    if (!secure_) {
      const int rc = SSL_do_handshake(ssl_);
      if (rc != 1) {
        if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) return Failed(reply);
        Drain(reply);
        return false;
      }
      secure_ = true;
      // The server's first words inside TLS: its host ID and the link's challenge.
      IVqDataPtr info = CreateVqData();
      info->WriteGUID("HostID", host_id_);
      info->WriteRawData("Challenge", challenge_.Data());
      TBytes plain;
      Append(*info, plain);
      if (!Encrypt(plain)) return Failed(reply);
    }
    TBytes plain_out;
    bool done = false;
    uint8_t buffer[4096];
    while (!done) {
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) {
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_READ) break;
        // The peer's close, or a broken record: nothing more to say.
        return Failed(reply);
      }
      done = Frames(std::span<const uint8_t>(buffer, static_cast<size_t>(n)), plain_out, nullptr);
    }
    if (!plain_out.empty() && !Encrypt(plain_out)) return Failed(reply);
    if (done && said_) SSL_shutdown(ssl_);
    Drain(reply);
    return done;
  }

  // Plaintext into records, in the link's output buffer.
  bool Encrypt(const TBytes& plain) {
    size_t at = 0;
    while (at < plain.size()) {
      const int n = SSL_write(ssl_, plain.data() + at, static_cast<int>(plain.size() - at));
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // The records OpenSSL made, onto what is sent.
  void Drain(TBytes& reply) {
    BIO* out = SSL_get_wbio(ssl_);
    for (size_t pending = BIO_ctrl_pending(out); pending > 0; pending = BIO_ctrl_pending(out)) {
      const size_t at = reply.size();
      reply.resize(at + pending);
      const int n = BIO_read(out, reply.data() + at, static_cast<int>(pending));
      reply.resize(at + static_cast<size_t>(std::max(n, 0)));
      if (n <= 0) break;
    }
  }

  // The TLS side failed: what it still has to send (an alert) goes, then the link closes. The
  // thread's error queue is emptied: it outlives the link.
  bool Failed(TBytes& reply) {
    Drain(reply);
    ERR_clear_error();
    return true;
  }

  // Starts the server's side of TLS over two memory buffers, as the link's reader would over
  // its socket. Unlike a link that is taken in, no certificate is asked of the peer: the link
  // is refused whoever it is, and checking one would cost the thread a signature check more.
  bool StartTls() {
    if (!tls_.Ctx) return false;
    ssl_ = SSL_new(tls_.Ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!ssl_ || !in || !out) {
      if (in) BIO_free(in);
      if (out) BIO_free(out);
      if (ssl_) SSL_free(ssl_);
      ssl_ = nullptr;
      ERR_clear_error();
      return false;
    }
    // An empty input buffer asks for more, as a socket with nothing yet would.
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl_, in, out);
    SSL_set_accept_state(ssl_);
    SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
    // The link ends with its refusal: a ticket to resume it would be work for nothing.
    SSL_set_num_tickets(ssl_, 0);
    return true;
  }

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
    const int32_t version = static_cast<int32_t>(std::min(client.Version, CurrentCommunicationVersion).AsInteger());
    challenge_ = TVqPasswordChallenge::Generate();
    IVqDataPtr answer = CreateVqData();
    answer->WriteInteger("CommunicationVersion", version);
    if (provider->GetSSLVersion() > 0) {
      // With the budget spent the link is closed unanswered, as one the thread has no room for.
      if (!tls_.Ctx || (tls_.Budget && !tls_.Budget->MayStart()) || !StartTls()) return true;
      answer->WriteInteger("SSLVersion", provider->GetSSLVersion());
    } else {
      answer->WriteGUID("HostID", host_id_);
      answer->WriteRawData("Challange", challenge_.Data());
    }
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
  const TVqLinkRefusalTls tls_;
  SSL* ssl_ = nullptr;   // from the version info on, when the link runs TLS
  bool secure_ = false;  // its handshake is over
  Step step_ = Step::kVersion;
  TVqPasswordChallenge challenge_;
  TBytes in_;
  bool said_ = false;
};

}  // namespace

std::unique_ptr<IVqLinkRefusal> CreateLinkRefusal(const TGUID& local_host_id, TVqCommunicationSSLSupport support,
                                                  const std::string& text, const TVqLinkRefusalTls& tls) {
  return std::make_unique<TVqLinkRefusal>(local_host_id, support, text, tls);
}

}  // namespace vq
