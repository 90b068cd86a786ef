#include "gateway/service/gateway_service.h"

#include <string>
#include <string_view>

#include "alarms/client_alarm_manager.h"
#include "client/client_components.h"
#include "core/debug_log.h"
#include "data/base_object.h"
#include "data/rights/builtin_users.h"
#include "gateway/gateway_errors.h"
#include "gateway/gateway_notice.h"
#include "gateway/service/gateway_descriptors.h"
#include "gateway/service/gateway_local_storage.h"
#include "gateway/service/gateway_rtsp_login.h"
#include "gateway/service/gateway_tls.h"
#include "playback/clip_storage.h"
#include "rtspserver/rtsp_camera_streams.h"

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

// Every site login the gateway makes gets the client library's managers (rights, cameras,
// alarms, clips). The factory list is the site layer's, one per process; entering the same
// factories again replaces them with themselves, so each start may do it.
void RegisterGatewayClientManagers() {
  RegisterClientComponents();
  RegisterClientAlarmManager();
  RegisterClipStorageComponent();
}

// The [TLS] files in use (the gateway's own material is named where it is made).
void LogGatewayTlsFiles(const TVqGatewayConfig& config) {
  const TVqGatewayTlsFiles& f = config.Tls;
  if (config.TlsLevel == csDisabled || f.Empty()) return;
  auto named = [](const std::string& file) { return file.empty() ? std::string("none") : file; };
  DebugPrintFmt("TLS: [TLS] files: RootCA %s, GatewayCA %s, Certificate %s, PrivateKey %s, PassPhraseFile %s",
                named(f.RootCA).c_str(), named(f.GatewayCA).c_str(), named(f.Certificate).c_str(),
                named(f.PrivateKey).c_str(), named(f.PassPhrase).c_str());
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

TVqGatewayService::TVqGatewayService(TVqGatewayServerOptions options, TVqGatewayRTSPOptions rtsp)
    : options_(options),
      rtsp_options_(std::move(rtsp)),
      context_(std::make_shared<TVqGatewayServiceContext>()),
      server_(std::make_shared<TVqGatewayServer>(std::move(options))) {}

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

IVqRTSPServerPtr TVqGatewayService::GetRTSPServer() const {
  std::lock_guard<std::mutex> g(lock_);
  return rtsp_server_;
}

void TVqGatewayService::Start() {
  std::lock_guard<std::mutex> g(lock_);
  if (started_) throw EVqGateway("The gateway is already started.");
  started_ = true;
  for (const std::string& note : options_.Config.Notes) TellOperator(note);
  RegisterGatewayClientManagers();
  if (!options_.StateDir.empty()) local_storage_ = OpenGatewayLocalStorage(options_.StateDir);
  // The site's servers see the links of this manager; outbound links emulate a mobile client.
  communication_ = CreateCommunication(nullptr, server_, true);
  // The site keys the live video, events and full video mode the gateway asks for to this ID.
  DebugPrintFmt("Host ID: %s", GUIDToString(communication_->GetLocalHostID()).c_str());
  LogGatewayTlsFiles(options_.Config);
  ConfigureGatewayTls(*communication_, options_.Config.Tls, options_.Config.TlsLevel, options_.StateDir);
  const TVqPreLoginLimits& pre_login = options_.Config.PreLogin;
  communication_->SetPreLoginLimits(pre_login);
  communication_->SetOutOfDescriptorsRefusal(kGatewayOutOfDescriptorsRefusal);
  DebugPrintFmt("[TCP] MaxLinksBeforeLogin=%u, MaxLinksBeforeLoginPerAddress=%u", pre_login.MaxWaiting,
                pre_login.MaxWaitingPerAddress);
  DebugPrintFmt("[TCP] MaxLoginsPerUser=%u, MaxLoginsPerAddress=%u, MaxLoginsAtOnce=%u",
                options_.Config.MaxLoginsPerUser, options_.Config.MaxLoginsPerAddress,
                options_.Config.MaxLoginsAtOnce);
  communication_->SetSessionLinkLimits(options_.SessionLinks);
  DebugPrintFmt("Session links: at most %u a login, %u of one address inside a frame at once",
                options_.SessionLinks.MaxPerLogin, options_.SessionLinks.MaxInsideFramePerAddress);
  stream_reader_ = UseStreamReader();
  TVqStreamWriterOptions writer_options;
  writer_options.FrameBufferSize = GatewayFrameBufferSize(options_.Config);
  stream_writer_ = CreateStreamWriter(communication_, writer_options);
  stream_writer_->Start();
  context_->Update([&](TVqGatewayServiceContext::Parts& p) {
    p.LocalStorage = local_storage_.get();
    p.Communication = communication_;
    p.StreamWriter = stream_writer_;
    std::weak_ptr<TVqGatewayServer> server = server_;
    p.WatchFindsNoDescriptors = [server] {
      std::shared_ptr<TVqGatewayServer> running = server.lock();
      return running && running->WatchFindsNoDescriptors();
    };
  });
  TVqGatewayServerParts parts;
  parts.Communication = communication_;
  parts.Service = context_;
  server_->Start(parts);
  // Before the listener: what they load (the stored push accounts) is there before any phone
  // can ask for it.
  TVqGatewayServicePartArgs part_args;
  part_args.Config = &options_.Config;
  part_args.OwnSiteID = server_->GetOwnSiteID();
  part_args.OwnServerID = server_->GetOwnServerID();
  part_args.Storage = local_storage_.get();
  part_args.Communication = communication_;
  part_args.ProbeTimeoutMs = options_.ProbeTimeoutMs;
  part_args.Context = context_;
  const TVqGatewayDispatchTablePtr dispatch = options_.Dispatch ? options_.Dispatch : DefaultGatewayDispatchTable();
  for (const TVqGatewayDispatchTable::TServicePart& part : dispatch->GetServiceParts()) {
    if (TVqGatewayServicePartStop stop = part.Start(part_args)) parts_.push_back({part.Name, std::move(stop)});
  }
  DebugPrint("Starting CommunicationManager...");
  communication_->StartServer(options_.Config.Port);
  StartRTSPServer();
}

void TVqGatewayService::StartRTSPServer() {
  if (rtsp_options_.IniFile.empty()) return;
  IVqRTSPServerPtr rtsp;
  try {
    TVqGatewayRTSPLoginParams login_params;
    login_params.Servers = options_.Config.Servers;
    login_params.OwnSiteID = server_->GetOwnSiteID();
    login_params.OwnServerID = server_->GetOwnServerID();
    login_params.Communication = communication_;
    login_params.LocalHostID = communication_->GetLocalHostID();
    login_params.ProbeTimeoutMs = options_.ProbeTimeoutMs;
    IVqGatewayRTSPLoginPtr login = CreateGatewayRTSPLogin(std::move(login_params));
    TVqRTSPServerParams params;
    params.Login = login;
    params.CameraStreams = LiveRTSPCameraStreamsFactory(communication_->GetLocalHostID());
    params.Library = rtsp_options_.Library;
    // Strangers' links to the RTSP ports are capped as the phone port's are.
    params.Library.Links.MaxWaiting = options_.Config.PreLogin.MaxWaiting;
    params.Library.Links.MaxWaitingPerAddress = options_.Config.PreLogin.MaxWaitingPerAddress;
    params.AnyPorts = rtsp_options_.AnyPorts;
    params.TellOperator = [](std::string_view line) { TellOperator(line); };
    rtsp = CreateGatewayRTSPServer(std::move(params));
    login->SetServer(rtsp);
    rtsp->LoadConfiguration(rtsp_options_.IniFile);
  } catch (const std::exception& e) {
    DebugPrintFmt("ERROR: Cannot initialize RTSP server (%s: %s)", ClassNameOf(e).c_str(), e.what());
    return;
  }
  rtsp_server_ = rtsp;
  if (!rtsp->IsConfigurationValid()) {
    // The default: a gateway without an RTSP port serves phones alone.
    if (rtsp->Configuration().Port == 0) {
      DebugPrint("[RTSPServer] RTSP server off: [RtspServer] gives no port");
    } else {
      TellOperator("[RTSPServer] RTSP server off: [RtspServer] port " + std::to_string(rtsp->Configuration().Port) +
                   " is no TCP port");
    }
    return;
  }
  TellRTSPLoginIdentity();
  try {
    // Its server thread says when the ports listen ("RTSP server started"), or why not.
    rtsp->Start();
  } catch (const std::exception& e) {
    DebugPrintFmt("ERROR: Cannot start RTSP server (%s: %s)", ClassNameOf(e).c_str(), e.what());
    Logged("RTSPServer", [&] { rtsp->Stop(); });
    rtsp_server_.reset();
  }
}

// Which user the RTSP server logs in to the site as: a password the site does not share is the
// usual reason every player gets 503.
void TVqGatewayService::TellRTSPLoginIdentity() {
  try {
    const TVqBuiltInCommunicationUser user = BuiltInGatewayUser();
    const std::string origin = BuiltInGatewayUserOrigin();
    const std::string line = "[RTSPServer] The RTSP server logs in to the site as the built-in gateway user " +
                             user.FLoginName + ", its password from " + origin;
    if (origin.find("made now") != std::string::npos) TellOperator(line);
    else DebugPrint(line);
  } catch (const std::exception& e) {
    TellOperator("[RTSPServer] The built-in gateway user the RTSP server logs in as cannot be read: " +
                 ClassNameOf(e) + ": " + e.what());
  }
}

void TVqGatewayService::Stop() {
  std::lock_guard<std::mutex> g(lock_);
  if (!started_) return;
  started_ = false;
  // The RTSP server before the gateway server: its players, its camera streams and its own
  // site login end while the links they use still stand.
  if (rtsp_server_) {
    DebugPrint("Stopping RTSP server...");
    Logged("RTSPServer", [&] { rtsp_server_->Stop(); });
    rtsp_server_.reset();
  }
  // The listener next: no login, and so no site login, starts once the stop has begun.
  if (communication_) Logged("Listener", [&] { communication_->StopListening(); });
  // The phones' streams, then every client's site login.
  if (stream_writer_) Logged("StreamWriter", [&] { stream_writer_->Stop(); });
  // The service parts before the gateway server (push: the accounts' site logins and senders
  // end while the communication manager they dial through still runs).
  for (auto part = parts_.rbegin(); part != parts_.rend(); ++part) Logged(part->Name.c_str(), part->Stop);
  parts_.clear();
  server_->Stop();
  if (communication_) {
    DebugPrint("Stopping CommunicationManager...");
    Logged("CommunicationManager", [&] { communication_->Shutdown(); });
  }
  // Calls already on the pool end before the links they answer on are released.
  server_->WaitForCalls();
  context_->Update([](TVqGatewayServiceContext::Parts& p) { p = {}; });
  stream_writer_.reset();
  stream_reader_.reset();
  server_->Release();
  communication_.reset();
  // Saves a pending change before it goes.
  local_storage_.reset();
}

}  // namespace vq
