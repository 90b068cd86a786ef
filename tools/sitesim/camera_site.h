// The cameras of the simulated site, shared by all its servers: each plays a clip in a loop, the
// frames of a raw elementary stream that FFmpeg encodes when the site starts (or a file the
// configuration names), and is recorded by one server, which can change while the site runs
// (a camera that moves). A camera's stream can be cut: frames stop while the link stays up. A
// camera can be stopped for one user: that user's streams of it end and new ones are refused,
// as a server does for a user whose right to the camera was taken away.
//
// Clips are made with the ffmpeg command line from its test pattern into the user's cache
// folder ($XDG_CACHE_HOME or ~/.cache, "corvane-gateway/clips"), named by their settings, so a
// later start reuses them once they read back whole; nothing of them is committed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "sitesim/site_config.h"

namespace vq::tools {

struct ClipPacket {
  std::vector<uint8_t> bytes;  // one access unit (Annex B) or one JPEG
  bool key = false;
};

struct CameraClip {
  int width = 0, height = 0;
  std::vector<ClipPacket> packets;  // begins with a key frame
};

// Makes the clip of `codec` ("h264", "h265", "mjpeg") in `folder` unless it is there already
// and returns its path. Raises std::runtime_error naming what failed.
std::string MakeClip(const std::string& folder, const std::string& codec, int width, int height, int fps, int gop,
                     int seconds);
// The packets of a raw elementary stream of `codec`; raises when the file has none or does
// not begin with a key frame.
std::shared_ptr<const CameraClip> ReadClip(const std::string& path, const std::string& codec);
// The clip made in `folder` (MakeClip) and read. A file there that does not read as the clip
// its name promises (its size, a frame for each tick of its seconds) is made again once;
// raises when that one does not either.
std::shared_ptr<const CameraClip> LoadMadeClip(const std::string& folder, const std::string& codec, int width,
                                               int height, int fps, int gop, int seconds);
// The default folder of made clips.
std::string DefaultClipFolder();

class CameraSite {
 public:
  // server_id gives the ID of the server with the index.
  CameraSite(std::vector<CameraConfig> cameras, std::function<TGUID(int)> server_id, int servers);

  // Makes and reads every camera's clips; raises naming the camera that has none.
  void LoadClips(const std::string& folder);
  size_t Count() const { return cameras_.size(); }
  const CameraConfig& Config(size_t i) const { return cameras_[i]; }
  // The index of the camera, or -1.
  int Find(const TGUID& camera_id) const;
  // The main (or low-quality) clip; the main one when the camera has no low one.
  std::shared_ptr<const CameraClip> Clip(size_t i, bool low) const;

  int ServerOf(size_t i) const { return state_[i]->server.load(); }
  TGUID ServerIDOf(size_t i) const { return server_id_(ServerOf(i)); }
  // The ID of the site's server with the index.
  TGUID ServerID(int index) const { return server_id_(index); }
  void MoveTo(size_t i, int server) { state_[i]->server = server; }
  bool Cut(size_t i) const { return state_[i]->cut.load(); }
  void SetCut(size_t i, bool cut) { state_[i]->cut = cut; }
  // Whether the camera is stopped for the login name; StopFor stops it for the rest of the run.
  bool StoppedFor(size_t i, const std::string& user) const;
  void StopFor(size_t i, const std::string& user);
  int Servers() const { return servers_; }

  // "CameraManager"."GetCameraList": {Cameras: [{CameraID, Name, ServerID, RegisteredServerID,
  // Enabled, Config {Resolution, SubFeatures, PrivacyZones}}]}.
  IVqDataPtr BuildCameraList() const;
  // "CameraManager"."GetImage" of camera i: {Image: its clip's first key frame framed as the
  // camera's live frames are (a native MJPEG frame, else a custom H.264 or H.265 frame),
  // DisplaySettings: {RotationType}}, the picture a server takes of the camera it records.
  IVqDataPtr BuildSnapshot(size_t i) const;

 private:
  struct State {
    std::atomic<int> server{0};
    std::atomic<bool> cut{false};
    mutable std::mutex lock;
    std::set<std::string> stopped_for;  // login names; under lock
  };
  std::vector<CameraConfig> cameras_;
  std::vector<std::unique_ptr<State>> state_;
  std::vector<std::shared_ptr<const CameraClip>> main_, low_;
  std::function<TGUID(int)> server_id_;
  int servers_;
};

}  // namespace vq::tools
