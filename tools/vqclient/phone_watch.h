// One phone's live watch of a camera, as the phone apps do it through a gateway or a site
// server: on an established login it opens a "SiteManager" session and joins (for the site
// ID), binds a "Stream" session to a fresh stream ID ("CreateTCPStream") and subscribes the
// camera with "VideoMonitoringManager"."StartVideoMonitoringTCP". vqclient's watch mode and the
// phone load tool share it.
//
// Ownership: the watch holds both sessions; the login and the manager stay the caller's.
// Threading: the constructor and Stop block on the server's answers (timeout_s each); the
// datagram and end callbacks run on the stream session's reader thread and must be quick.
// Failures: the constructor raises what the link or the server raised; Stop reports a failed
// unsubscription to stderr and closes the sessions anyway.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "core/guid.h"

namespace vq::tools {

struct PhoneWatchRequest {
  TGUID camera;
  bool low = false;
  int display_width = 1920, display_height = 1080;
  std::optional<int32_t> quality;     // "Quality"; none: the server's default
  std::vector<std::string> features;  // "ClientFeatures"; none: not sent
};

class PhoneWatch {
 public:
  using DatagramHandler = std::function<void(const IVqDatagramPtr&)>;
  using EndHandler = std::function<void()>;

  PhoneWatch(const IVqCommunicationPtr& communication, const IVqClientLoginPtr& login, const PhoneWatchRequest& request,
             int32_t timeout_s, DatagramHandler on_datagram, EndHandler on_end);
  ~PhoneWatch();
  PhoneWatch(const PhoneWatch&) = delete;
  PhoneWatch& operator=(const PhoneWatch&) = delete;

  const TGUID& StreamID() const { return stream_id_; }
  // "SetVideoMonitoringCompression" {MobileFPS: {Type: "res"}}: another display size.
  void AskForSize(int32_t width, int32_t height);
  // Unsubscribes and closes both sessions; once only, later calls do nothing.
  void Stop();

 private:
  IVqDataPtr Call(const std::string& procedure, const IVqDataPtr& data);

  const PhoneWatchRequest request_;
  const int32_t timeout_s_;
  IVqClientSessionPtr site_;
  IVqClientSessionPtr stream_;
  TGUID site_id_{};
  TGUID stream_id_{};
  bool stopped_ = false;
};

}  // namespace vq::tools
