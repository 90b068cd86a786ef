// A simulated site of one or more servers in one process: server i listens on its own port
// with its own ID (the configured server ID with i added to its last byte) and answers for the
// whole site; any one can be stopped and started again while the others run, by a
// "SiteSimControl" request to any running server (when control is allowed): StopServer,
// StartServer or RestartServer (down and up again, its links closed), or RenameSite {Name}
// (every later join and "GetSiteInfo" carries the new name).
//
// Control requests run on the site's own control thread, one at a time: a stop of another
// server is answered once that server is down, a start once it listens again, and a stop or
// restart of the answering server is answered just before it goes down.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sitesim/request_log.h"
#include "sitesim/site_server.h"

namespace vq::tools {

struct SiteClusterOptions {
  SiteServerOptions base;  // port: the first server's (0: free ports), the others follow
  int servers = 1;
  bool allow_control = false;
  std::string request_log;  // empty: none
  std::string clip_folder;  // where made clips are kept; empty: DefaultClipFolder()
};

class SiteCluster {
 public:
  explicit SiteCluster(SiteClusterOptions options);
  ~SiteCluster();
  SiteCluster(const SiteCluster&) = delete;
  SiteCluster& operator=(const SiteCluster&) = delete;

  // Starts every server; raises (nothing left listening) when one cannot start.
  void Start();
  // Stops the control thread and every server. Idempotent.
  void Stop();

  std::vector<int32_t> Ports() const;
  size_t FixtureCount() const;
  SiteIdentity Identity() const { return servers_.front()->Identity(); }
  // Stops or starts one server (false: no such server).
  bool StopServer(int index);
  bool StartServer(int index);
  // Starts every stopped server (SIGUSR1), so a site wholly down can come back. Serialised
  // with the control requests.
  void StartStoppedServers();

 private:
  std::vector<SiteServerEntry> Topology() const;
  void OnControl(const IVqRequestPtr& request, int from);
  // "SendEvent": the events of the named server, or of every running one; {Sent}.
  IVqDataPtr SendEvents(const IVqDataPtr& request);
  void RunControl();

  SiteClusterOptions options_;
  // A control action on a camera: {Camera} and the action's own items.
  IVqDataPtr ControlCamera(const std::string& action, const IVqDataPtr& request);

  std::shared_ptr<RequestLog> log_;
  std::shared_ptr<CameraSite> cameras_;
  std::shared_ptr<PlaybackRecordings> recordings_;
  std::vector<std::unique_ptr<SiteServer>> servers_;

  std::mutex servers_lock_;  // one stop or start at a time
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::pair<IVqRequestPtr, int>> control_queue_;
  bool stopping_ = false;
  std::thread control_thread_;
};

}  // namespace vq::tools
