/*
 * Opens two sessions on one login and starts a camera's live video: commands go over the
 * "SiteManager" session, frames come back over the "Stream" session. The constructor does the
 * whole setup in a fixed order: join for the site ID, bind a new stream ID, then subscribe with
 * both. Resizing and stopping name the same camera and stream ID again and go through Call, which
 * wraps them for "VideoMonitoringManager".
 */
#include "vqclient/phone_watch.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "comm/session/session_intf.h"
#include "data/vq_data.h"

namespace vq::tools {

PhoneWatch::PhoneWatch(const IVqCommunicationPtr& communication, const IVqClientLoginPtr& login,
                       const PhoneWatchRequest& request, int32_t timeout_s, DatagramHandler on_datagram,
                       EndHandler on_end)
    : request_(request), timeout_s_(timeout_s) {
  IVqDataPtr site_request = CreateVqData();
  site_request->WriteBoolean("VirtualSiteSupported", true);
  IVqDataPtr site_response;
  site_ = login->CreateSession("SiteManager", site_request, site_response, "phone");
  site_->Start(std::make_shared<TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
  IVqDataPtr join = CreateVqData();
  join->WriteText("ClientProgramVersion", "vqclient 0.1");
  join->WriteBoolean("Version2", true);
  join->WriteString("ClientType", "Mobile");
  const IVqDataPtr joined = site_->SendRequest("ClientJoinRequest", join, timeout_s_);
  // Without a join answer the site ID stays all zero and the setup goes on.
  site_id_ = joined ? joined->ReadGUID("SiteID") : TGUID{};

  IVqDataPtr stream_response;
  stream_ = login->CreateSession("Stream", nullptr, stream_response, "phone stream");
  // From here on the handlers can run on the reader thread, even before the constructor has
  // returned, so they must not rely on a finished PhoneWatch object.
  stream_->Start(std::make_shared<TVqSessionEventsWrapper>(
      nullptr, [on_datagram = std::move(on_datagram)](const IVqDatagramPtr& d) { on_datagram(d); },
      [on_end = std::move(on_end)](const IVqSessionPtr&) { on_end(); }));
  stream_id_ = CreateGUID();
  IVqDataPtr bind = CreateVqData();
  bind->WriteGUID("StreamID", stream_id_);
  // The stream ID has to be bound before the subscription below, which names it as the target of
  // the video.
  stream_->SendRequest("CreateTCPStream", bind, timeout_s_);

  IVqDataPtr start = CreateVqData();
  start->WriteGUID("SiteID", site_id_);
  start->WriteGUID("CameraID", request_.camera);
  start->WriteGUID("StreamID", stream_id_);
  start->WriteGUID("HostID", communication->GetLocalHostID());
  start->WriteBoolean("LowQuality", request_.low);
  start->WriteInteger("DisplayWidth", request_.display_width);
  start->WriteInteger("DisplayHeight", request_.display_height);
  if (request_.quality) start->WriteInteger("Quality", *request_.quality);
  if (!request_.features.empty()) {
    IVqDataPtr features = start->WriteVqData("ClientFeatures");
    for (const std::string& f : request_.features) features->AddString(f);
  }
  Call("StartVideoMonitoringTCP", start);
}

PhoneWatch::~PhoneWatch() { Stop(); }

IVqDataPtr PhoneWatch::Call(const std::string& procedure, const IVqDataPtr& data) {
  IVqDataPtr call = CreateVqData();
  call->WriteString("ComponentID", "VideoMonitoringManager");
  call->WriteString("ProcName", procedure);
  call->WriteVqData("Data", data);
  // The same limit goes to the server in the document and bounds the wait on this side.
  call->WriteInteger("Timeout", timeout_s_);
  return site_->SendRequest("CallRegisteredProc", call, timeout_s_);
}

void PhoneWatch::AskForSize(int32_t width, int32_t height) {
  IVqDataPtr resize = CreateVqData();
  resize->WriteGUID("CameraID", request_.camera);
  resize->WriteGUID("StreamID", stream_id_);
  IVqDataPtr fps = resize->WriteVqData("MobileFPS");
  fps->WriteString("Type", "res");
  fps->WriteInteger("Width", width);
  fps->WriteInteger("Height", height);
  Call("SetVideoMonitoringCompression", resize);
}

void PhoneWatch::Stop() {
  // The flag is set before the work, so the destructor does not repeat a Stop that was called by
  // hand, even one that failed.
  if (std::exchange(stopped_, true)) return;
  IVqDataPtr stop = CreateVqData();
  stop->WriteGUID("SiteID", site_id_);
  stop->WriteGUID("CameraID", request_.camera);
  stop->WriteGUID("StreamID", stream_id_);
  stop->WriteBoolean("LowQuality", request_.low);
  try {
    Call("StopVideoMonitoringTCP", stop);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vqclient: StopVideoMonitoringTCP failed: %s\n", e.what());
  }
  // Only now may the sessions go: the unsubscription above was sent over site_.
  stream_->Disconnect();
  site_->Disconnect();
}

}  // namespace vq::tools
