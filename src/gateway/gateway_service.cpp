#include "gateway/gateway_service.h"

#include "core/debug_log.h"
#include "gateway/gateway_errors.h"
#include "gateway/gateway_local_storage.h"
#include "gateway/gateway_tls.h"

namespace vq {
namespace {

template <typename Step>
void Logged(const char* what, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    DebugPrintFmt("[System] Cannot terminate module: %s. (Exception: \"%s\")", what, e.what());
  }
}

// The gateway's own table gets the push route of this service; a table the caller gave is kept.
TVqGatewayServerOptions WithPushRoute(TVqGatewayServerOptions options, const TVqGatewayPushSlotPtr& slot) {
  if (!options.Dispatch) {
    TVqGatewayDispatchTable table = MakeGatewayDispatchTable();
    RegisterGatewayPushMessages(table, slot);
    options.Dispatch = std::make_shared<const TVqGatewayDispatchTable>(std::move(table));
  }
  return options;
}

}  // namespace

int32_t GatewayFrameBufferSize(const TVqGatewayConfig& config) {
  if (!config.SendFrameBufferSize) return kDefaultSendFrameBufferSize;
  int32_t limit = *config.SendFrameBufferSize;
  if (limit > kMaxSendFrameBufferSize) {
    DebugPrintFmt("[TCP] SendFrameBufferSize=%d is above the most the gateway queues; %d is used", limit,
                  kMaxSendFrameBufferSize);
    limit = kMaxSendFrameBufferSize;
  }
  // Zero or less leaves the writer at its default.
  limit = EffectiveFrameBufferSize(limit);
  DebugPrintFmt("[TCP] SendFrameBufferSize=%d", limit);
  return limit;
}

TVqGatewayService::TVqGatewayService(TVqGatewayServerOptions options)
    : options_(options),
      push_slot_(std::make_shared<TVqGatewayPushSlot>()),
      server_(std::make_shared<TVqGatewayServer>(WithPushRoute(std::move(options), push_slot_))) {}

TVqGatewayService::~TVqGatewayService() { Stop(); }

int32_t TVqGatewayService::GetPort() const {
  std::lock_guard<std::mutex> g(lock_);
  return communication_ ? communication_->GetTCPPort() : options_.Config.Port;
}

IVqCommunicationPtr TVqGatewayService::GetCommunication() const {
  std::lock_guard<std::mutex> g(lock_);
  return communication_;
}

IVqStreamWriterControlPtr TVqGatewayService::GetStreamWriter() const {
  std::lock_guard<std::mutex> g(lock_);
  return stream_writer_;
}

TVqConfig* TVqGatewayService::GetLocalStorage() const {
  std::lock_guard<std::mutex> g(lock_);
  return local_storage_.get();
}

void TVqGatewayService::Start() {
  std::lock_guard<std::mutex> g(lock_);
  if (started_) throw EVqGateway("The gateway is already started.");
  started_ = true;
  if (!options_.StateDir.empty()) local_storage_ = OpenGatewayLocalStorage(options_.StateDir);
  // The site's servers see the links of this manager; outbound links emulate a mobile client.
  communication_ = CreateCommunication(nullptr, server_, true);
  ConfigureGatewayTls(*communication_, options_.Config.Tls, options_.Config.TlsLevel, options_.StateDir);
  const TVqPreLoginLimits& pre_login = options_.Config.PreLogin;
  communication_->SetPreLoginLimits(pre_login);
  DebugPrintFmt("[TCP] MaxLinksBeforeLogin=%u, MaxLinksBeforeLoginPerAddress=%u", pre_login.MaxWaiting,
                pre_login.MaxWaitingPerAddress);
  connection_manager_ = CreateConnectionManager();
  stream_reader_ = UseStreamReader();
  TVqStreamWriterOptions writer_options;
  writer_options.FrameBufferSize = GatewayFrameBufferSize(options_.Config);
  stream_writer_ = CreateStreamWriter(communication_, writer_options);
  stream_writer_->Start();
  TVqGatewayServerParts parts;
  parts.Communication = communication_;
  parts.StreamWriter = stream_writer_;
  server_->Start(parts);
  // Before the listener: the stored accounts are loaded before any phone can subscribe.
  TVqGatewayPushParts push_parts;
  push_parts.OwnSiteID = server_->GetOwnSiteID();
  push_parts.OwnServerID = server_->GetOwnServerID();
  push_parts.Storage = local_storage_.get();
  push_parts.Communication = communication_;
  push_parts.ProbeTimeoutMs = options_.ProbeTimeoutMs;
  push_ = StartGatewayPush(options_.Config, push_parts);
  push_slot_->Set(push_);
  DebugPrint("Starting CommunicationManager...");
  communication_->StartServer(options_.Config.Port);
}

void TVqGatewayService::Stop() {
  std::lock_guard<std::mutex> g(lock_);
  if (!started_) return;
  started_ = false;
  // The listener first: no login, and so no site login, starts once the stop has begun.
  if (communication_) Logged("Listener", [&] { communication_->StopListening(); });
  // The phones' streams, then every client's site login.
  if (stream_writer_) Logged("StreamWriter", [&] { stream_writer_->Stop(); });
  // Push before the gateway server: the accounts' site logins and senders end while the
  // communication manager they dial through still runs.
  push_slot_->Set(nullptr);
  if (push_) Logged("PushMessageManager", [&] { push_->Stop(); });
  push_.reset();
  server_->Stop();
  if (communication_) {
    DebugPrint("Stopping CommunicationManager...");
    Logged("CommunicationManager", [&] { communication_->Shutdown(); });
  }
  // Calls already on the pool end before the links they answer on are released.
  server_->WaitForCalls();
  stream_writer_.reset();
  stream_reader_.reset();
  connection_manager_.reset();
  server_->Release();
  communication_.reset();
  // Saves a pending change before it goes.
  local_storage_.reset();
}

}  // namespace vq
