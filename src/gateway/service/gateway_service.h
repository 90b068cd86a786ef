// TVqGatewayService: the one owner of a running gateway. It makes, starts and stops, in one
// written order, everything a gateway runs on: the client library's managers of its site
// logins, its own communication manager (with its TLS material), the stream reader's connect
// workers and the phones' stream writer, the gateway server, the push manager and the RTSP
// server. No process-wide value is set but the site layer's list of client managers (the same
// factories for every service), so two services can run in one process (tests do), each on
// its own port and links. It names no component: the parts a component needs once per run
// (the push manager) are the dispatch table's service parts.
//
// Start order: client managers -> local storage -> communication manager (TLS) -> stream
// reader -> stream writer ("Stream") -> gateway server ("SiteManager") -> service parts (push
// manager) -> listener -> RTSP server.
// Stop takes the RTSP server down first (its players and its own site login), then closes the
// listener, so no new login (and no new site login) starts once the stop has begun, then takes
// the rest down in the reverse order of the start; the local storage, saved, goes last.
//
// The RTSP server runs when the INI's [RtspServer] section gives it a port; otherwise, or when
// it cannot be made or started, the gateway serves phones alone and the log says why.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "data/config/config_storage.h"
#include "gateway/gateway_dispatch.h"
#include "gateway/gateway_service_context.h"
#include "gateway/service/gateway_server.h"
#include "rtsp/rtsp_library.h"
#include "rtspserver/rtsp_server.h"
#include "site/stream/stream_reader.h"
#include "site/stream/stream_writer.h"

namespace vq {

// Frames queued per stream at most, whatever the INI asks: each may be a large key frame, and
// a phone that stops reading must not make the gateway hold seconds of video for it.
inline constexpr int32_t kMaxSendFrameBufferSize = 300;
// The stream writer's frame-queue limit for the INI's [TCP] SendFrameBufferSize (logged).
int32_t GatewayFrameBufferSize(const TVqGatewayConfig& config);

// Where the RTSP server finds its settings, and how it serves.
struct TVqGatewayRTSPOptions {
  // The gateway's INI file, read again for its [RtspServer] section; empty: no RTSP server.
  std::string IniFile;
  TRTSPServerOptions Library;  // address, no-video time-out, client threads
  // Free ports of the system's choosing in place of the configured ones (tests).
  bool AnyPorts = false;
};

class TVqGatewayService final {
 public:
  explicit TVqGatewayService(TVqGatewayServerOptions options, TVqGatewayRTSPOptions rtsp = {});
  ~TVqGatewayService();
  TVqGatewayService(const TVqGatewayService&) = delete;
  TVqGatewayService& operator=(const TVqGatewayService&) = delete;

  // Brings the gateway up; raises the first failure, after which Stop undoes what exists.
  void Start();
  // Takes it down; safe after a partial start and when called twice.
  void Stop();

  int32_t GetPort() const;
  const TVqGatewayServerPtr& GetServer() const { return server_; }
  IVqCommunicationPtr GetCommunication() const;
  IVqStreamWriterControlPtr GetStreamWriter() const;
  // "GatewayLocalConfig.vqe" in the state folder while started with one; null otherwise.
  TVqConfig* GetLocalStorage() const;
  // The push manager while started with a push service account; null otherwise.
  IVqGatewayPushMessageManagerPtr GetPushManager() const { return context_->GetPushManager(); }
  // The RTSP server while started with one (running or not: its configuration may be invalid);
  // null otherwise.
  IVqRTSPServerPtr GetRTSPServer() const;

 private:
  // Makes, configures and starts the RTSP server; logs what fails and never raises.
  void StartRTSPServer();
  void TellRTSPLoginIdentity();

  const TVqGatewayServerOptions options_;
  const TVqGatewayRTSPOptions rtsp_options_;
  // What the clients' components reach of this service's parts, while they run.
  const TVqGatewayServiceContextPtr context_;
  const TVqGatewayServerPtr server_;
  mutable std::mutex lock_;  // the parts below, while Start and Stop change them
  IVqCommunicationPtr communication_;
  TVqStreamReaderUsePtr stream_reader_;
  IVqStreamWriterControlPtr stream_writer_;
  std::unique_ptr<TVqConfig> local_storage_;
  struct RunningPart {
    std::string Name;
    TVqGatewayServicePartStop Stop;
  };
  std::vector<RunningPart> parts_;  // the service parts that run, in their start order
  IVqRTSPServerPtr rtsp_server_;
  bool started_ = false;
};

}  // namespace vq
