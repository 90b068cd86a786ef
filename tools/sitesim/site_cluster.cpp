/*
 * Builds the servers of one site over shared cameras, shared recordings and an optional shared
 * request log, then starts, stops and steers them. A control request enters through a server's
 * hook, is queued by OnControl and carried out by RunControl on the control thread. lock_ guards
 * the queue and stopping_, while servers_lock_ serialises single stops and starts with the sending
 * of events and stream stops. RunControl lets go of lock_ before an action takes servers_lock_.
 */
#include "sitesim/site_cluster.h"

#include <stdexcept>

#include "core/clock.h"
#include "data/vq_data.h"
#include "sitesim/activity_log.h"
#include "sitesim/alarm_site.h"
#include "sitesim/site_errors.h"

namespace vq::tools {
namespace {

constexpr size_t kMaxQueuedControls = 64;

// Only the last byte changes, and it wraps without a carry: 0xFE with index 3 gives 0x01. With at
// most 64 servers the IDs still differ from one another.
TGUID NthServerID(const TGUID& first, int index) {
  TGUID id = first;
  id.D4[7] = static_cast<uint8_t>(id.D4[7] + index);
  return id;
}

}  // namespace

SiteCluster::SiteCluster(SiteClusterOptions options) : options_(std::move(options)) {
  if (options_.servers < 1 || options_.servers > 64) throw std::invalid_argument("a site has 1 to 64 servers");
  if (!options_.request_log.empty()) log_ = std::make_shared<RequestLog>(options_.request_log);
  const TGUID first_server = options_.base.config.server_id;
  cameras_ = std::make_shared<CameraSite>(options_.base.config.cameras,
                                          [first_server](int i) { return NthServerID(first_server, i); },
                                          options_.servers);
  // One clock reading serves every server, so all agree on where the recorded periods lie.
  recordings_ = std::make_shared<PlaybackRecordings>(cameras_, options_.servers, Clock().UTCNow(),
                                                     options_.base.config.recording_width,
                                                     options_.base.config.recording_height);
  for (int i = 0; i < options_.servers; ++i) {
    SiteServerOptions server = options_.base;
    server.server_id = NthServerID(options_.base.config.server_id, i);
    // A base port of 8000 with three servers gives 8000, 8001 and 8002; 0 stays 0 for each of
    // them.
    if (server.port != 0) server.port += i;
    server.hooks.server_index = i;
    server.hooks.log = log_;
    server.cameras = cameras_;
    server.recordings = recordings_;
    if (options_.allow_control) {
      server.hooks.control = [this, i](const IVqRequestPtr& request) { OnControl(request, i); };
    }
    if (options_.servers > 1) server.topology = [this] { return Topology(); };
    servers_.push_back(std::make_unique<SiteServer>(std::move(server)));
  }
}

// A std::thread that is still joinable when destroyed ends the process, so the control thread has
// to be joined first.
SiteCluster::~SiteCluster() { Stop(); }

// Clips are loaded before any server is started, and the control thread comes last; a control
// request arriving in between waits in the queue.
void SiteCluster::Start() {
  if (cameras_->Count() > 0) {
    cameras_->LoadClips(options_.clip_folder.empty() ? DefaultClipFolder() : options_.clip_folder);
  }
  try {
    for (auto& server : servers_) server->Start();
  } catch (...) {
    // This also reaches the server that failed and those not tried yet, so a server's Stop must
    // cope with never having been started.
    for (auto& server : servers_) server->Stop();
    throw;
  }
  if (options_.allow_control) control_thread_ = std::thread([this] { RunControl(); });
}

// The control thread is joined before the servers go down, or a restart in progress could bring
// one up again afterwards. Requests still queued are not carried out, and stopping_ is never
// cleared, so later ones stay refused.
void SiteCluster::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (control_thread_.joinable()) control_thread_.join();
  for (auto& server : servers_) server->Stop();
}

std::vector<int32_t> SiteCluster::Ports() const {
  std::vector<int32_t> ports;
  for (const auto& server : servers_) ports.push_back(server->Port());
  return ports;
}

size_t SiteCluster::FixtureCount() const { return servers_.front()->Fixtures().Count(); }

std::vector<SiteServerEntry> SiteCluster::Topology() const {
  std::vector<SiteServerEntry> entries;
  const SiteConfig& c = options_.base.config;
  for (size_t i = 0; i < servers_.size(); ++i) {
    SiteServerEntry entry;
    entry.server_id = NthServerID(c.server_id, static_cast<int>(i));
    entry.name = c.name + " server " + std::to_string(i);
    entry.host = c.host;
    entry.port = servers_[i]->Port();
    entry.external_host = c.external_host;
    entry.external_port = c.external_host.empty() ? 0 : entry.port;
    entry.running = servers_[i]->Running();
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool SiteCluster::StopServer(int index) {
  if (index < 0 || index >= static_cast<int>(servers_.size())) return false;
  std::lock_guard<std::mutex> g(servers_lock_);
  servers_[static_cast<size_t>(index)]->Stop();
  Report("server " + std::to_string(index) + " stopped");
  return true;
}

// Starting a running server counts as success; a failed start leaves as an exception, not as
// false.
bool SiteCluster::StartServer(int index) {
  if (index < 0 || index >= static_cast<int>(servers_.size())) return false;
  std::lock_guard<std::mutex> g(servers_lock_);
  if (servers_[static_cast<size_t>(index)]->Running()) return true;
  servers_[static_cast<size_t>(index)]->Start();
  Report("server " + std::to_string(index) + " started");
  return true;
}

void SiteCluster::StartStoppedServers() {
  for (int i = 0; i < static_cast<int>(servers_.size()); ++i) {
    // Caught for each server, so one that cannot start does not keep the rest down.
    try {
      StartServer(i);
    } catch (const std::exception& e) {
      Report("server " + std::to_string(i) + " cannot start: " + e.what());
    }
  }
}

// Only queues the request, since the action may stop the very server that is calling.
void SiteCluster::OnControl(const IVqRequestPtr& request, int from) {
  std::lock_guard<std::mutex> g(lock_);
  if (stopping_ || control_queue_.size() >= kMaxQueuedControls) throw EVqSite("The site is busy");
  control_queue_.emplace_back(request, from);
  cv_.notify_all();
}

// A negative or absent Server means every running server. Naming a stopped server is no error: it
// is skipped and Sent stays 0.
IVqDataPtr SiteCluster::SendEvents(const IVqDataPtr& request) {
  const int index = request->ReadInteger("Server", -1);
  if (index >= static_cast<int>(servers_.size())) throw EVqSite("No such server");
  const IVqDataPtr event = request->Exists("Event") ? request->ReadVqData("Event") : nullptr;
  EventSource::SendResult sent;
  std::lock_guard<std::mutex> g(servers_lock_);
  for (int i = 0; i < static_cast<int>(servers_.size()); ++i) {
    if ((index < 0 || i == index) && servers_[static_cast<size_t>(i)]->Running()) {
      SiteServer& server = *servers_[static_cast<size_t>(i)];
      const EventSource::SendResult one = server.Events().Send(event, request->ReadInteger("Count", 1));
      sent.sent += one.sent;
      sent.withheld += one.withheld;
      SetDetectorStateOfEvent(server.Fixtures(), event);
    }
  }
  IVqDataPtr answer = CreateVqData();
  answer->WriteInteger("Sent", sent.sent);
  answer->WriteInteger("Withheld", sent.withheld);
  return answer;
}

IVqDataPtr SiteCluster::ControlCamera(const std::string& action, const IVqDataPtr& request) {
  const int camera = cameras_->Find(request->ReadGUID("Camera"));
  if (camera < 0) throw EVqSite("No such camera");
  const std::string name = Printable(cameras_->Config(size_t(camera)).name);
  IVqDataPtr answer = CreateVqData();
  if (action == "CutCamera") {
    const bool cut = request->ReadBoolean("Cut", true);
    cameras_->SetCut(size_t(camera), cut);
    Report("camera " + name + (cut ? " cut" : " resumed"));
    return answer;
  }
  if (action == "MoveCamera") {
    const int server = request->ReadInteger("Server", -1);
    if (server < 0 || server >= static_cast<int>(servers_.size())) throw EVqSite("No such server");
    cameras_->MoveTo(size_t(camera), server);
    Report("camera " + name + " moved to server " + std::to_string(server));
  }
  // A stop for one user refuses that user's streams of the camera from now on.
  const std::string user = action == "StopCamera" ? request->ReadText("User") : std::string();
  // The refusal is set before the stop is sent, so a client that asks again at once is already
  // refused.
  if (!user.empty()) {
    cameras_->StopFor(size_t(camera), user);
    Report("camera " + name + " stopped for user " + Printable(user));
  }
  // A stop, and a move: the streams the camera's old server sends get its stop command.
  int sent = 0;
  std::lock_guard<std::mutex> g(servers_lock_);
  for (size_t i = 0; i < servers_.size(); ++i) {
    // After MoveTo, ServerOf names the new server: with three servers and a move from 0 to 2,
    // servers 0 and 1 send the stop and 2 does not. StopCamera goes through all of them.
    if (action == "StopCamera" || static_cast<int>(i) != cameras_->ServerOf(size_t(camera))) {
      sent += servers_[i]->Video().SendStop(cameras_->Config(size_t(camera)).id, user);
    }
  }
  answer->WriteInteger("Sent", sent);
  return answer;
}

void SiteCluster::RunControl() {
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    cv_.wait(g, [&] { return stopping_ || !control_queue_.empty(); });
    if (stopping_) return;
    auto [request, from] = std::move(control_queue_.front());
    control_queue_.pop_front();
    // Released during the action, so OnControl can go on queueing and Stop can set stopping_; Stop
    // then waits in join until the action ends.
    g.unlock();
    std::string action;
    int index = -1;
    try {
      IVqDataPtr data = request->GetData();
      // Without data the action is empty and the index -1, so no branch that reads data is reached
      // and the request ends in "No such server".
      action = data ? data->ReadString("Action") : std::string();
      index = data ? data->ReadInteger("Server", -1) : -1;
      if (action == "RenameSite") {
        const std::string name = data->ReadText("Name");
        for (auto& server : servers_) server->SetSiteName(name);
        Report("site renamed to " + Printable(name));
        request->SendResponse(nullptr);
      } else if (action == "SendEvent") {
        request->SendResponse(SendEvents(data));
      } else if (action == "CutCamera" || action == "StopCamera" || action == "MoveCamera") {
        request->SendResponse(ControlCamera(action, data));
      } else if (index < 0 || index >= static_cast<int>(servers_.size())) {
        throw EVqSite("No such server");
      } else if (action == "StopServer") {
        if (index == from) request->SendResponse(nullptr);
        StopServer(index);
        if (index != from) request->SendResponse(nullptr);
      } else if (action == "RestartServer") {
        // If the request came through server 1 and names server 1, the answer must leave before
        // the stop closes its link. For another server it waits until the work is done, so a
        // failure can still be sent back as an error.
        if (index == from) request->SendResponse(nullptr);
        StopServer(index);
        StartServer(index);
        if (index != from) request->SendResponse(nullptr);
      } else if (action == "StartServer") {
        StartServer(index);
        request->SendResponse(nullptr);
      } else {
        throw EVqSite("Unknown control action");
      }
    } catch (const std::exception& e) {
      // A server answers its own stop or restart before it goes down: what fails after that
      // is only said here, or a restart that could not listen again would go unseen.
      if (!request->GetAnswered()) {
        request->SendError(e);
      } else {
        Report(Printable(action) + " of server " + std::to_string(index) + " failed: " + e.what());
      }
    }
    // The structured binding lives to the end of the loop body, where lock_ is held again; without
    // this reset the request would be let go under the lock.
    request.reset();
    g.lock();
  }
}

}  // namespace vq::tools
