// TVqGatewayService: the one owner of a running gateway. It makes, starts and stops, in one
// written order, everything a gateway runs on: its own communication manager (with its TLS
// material), its connection manager, the stream reader's connect workers and the phones'
// stream writer, the gateway server and the push manager; the RTSP server joins here. No
// process-wide value is set, so two services can run in one process (tests do), each on its
// own port and links.
//
// Start order: local storage -> communication manager (TLS) -> connection manager -> stream reader -> stream
// writer ("Stream") -> gateway server ("SiteManager") -> push manager -> listener. Stop closes the listener
// first, so no new login (and no new site login) starts once the stop has begun, then takes
// the rest down in the reverse order of the start; the local storage, saved, goes last.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "comm/manager/communication.h"
#include "data/config/config_storage.h"
#include "gateway/gateway_push.h"
#include "gateway/gateway_server.h"
#include "site/connection_manager.h"
#include "site/stream/stream_reader.h"
#include "site/stream/stream_writer.h"

namespace vq {

// Frames queued per stream at most, whatever the INI asks: each may be a large key frame, and
// a phone that stops reading must not make the gateway hold seconds of video for it.
inline constexpr int32_t kMaxSendFrameBufferSize = 300;
// The stream writer's frame-queue limit for the INI's [TCP] SendFrameBufferSize (logged).
int32_t GatewayFrameBufferSize(const TVqGatewayConfig& config);

class TVqGatewayService final {
 public:
  explicit TVqGatewayService(TVqGatewayServerOptions options);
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
  IVqGatewayPushMessageManagerPtr GetPushManager() const { return push_slot_->Get(); }

 private:
  const TVqGatewayServerOptions options_;
  // Where the dispatch table's "PushMessageManager" finds the manager of the current run.
  const TVqGatewayPushSlotPtr push_slot_;
  const TVqGatewayServerPtr server_;
  mutable std::mutex lock_;  // the parts below, while Start and Stop change them
  IVqCommunicationPtr communication_;
  IVqConnectionManagerPtr connection_manager_;
  TVqStreamReaderUsePtr stream_reader_;
  IVqStreamWriterControlPtr stream_writer_;
  std::unique_ptr<TVqConfig> local_storage_;
  IVqGatewayPushMessageManagerPtr push_;
  bool started_ = false;
};

}  // namespace vq
