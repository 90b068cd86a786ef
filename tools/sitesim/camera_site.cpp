/*
 * Makes the test clips with ffmpeg, reads them into memory as packets, and answers camera list and
 * snapshot requests from them. LoadClips takes each camera either through LoadMadeClip, which uses
 * MakeClip and ReadClip and checks the result, or straight through ReadClip for a configured file.
 * The vectors cameras_, state_, main_ and low_ share one index per camera. LoadClips must have
 * finished before Clip or BuildSnapshot is called, as both index the clip vectors without a lock.
 * What changes later, the recording server, the cut flag and the stopped users, lives in each
 * camera's State.
 */
#include "sitesim/camera_site.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "data/vq_data.h"
#include "sitesim/activity_log.h"
#include "video/custom_frame.h"
#include "video/imaging/native_frame.h"

extern char** environ;

namespace vq::tools {
namespace {

// The result serves as FFmpeg's name for the raw format, both when writing and reading, and as the
// file extension. An unknown codec raises here, so MakeClip fails before it touches the disk.
const char* FormatOf(const std::string& codec) {
  if (codec == "h264") return "h264";
  if (codec == "h265") return "hevc";
  if (codec == "mjpeg") return "mjpeg";
  throw std::runtime_error("unknown codec " + codec);
}

// Whether an access unit holds an IDR (H.264 type 5) or IRAP (H.265 types 16 to 21) slice.
bool HoldsKeySlice(const std::vector<uint8_t>& au, bool h265) {
  // Looks for the three-byte start code 00 00 01. The four-byte form 00 00 00 01 is found too, one
  // position later.
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
    const uint8_t header = au[i + 3];
    // The type sits in different bits: an H.264 header 0x65 gives 0x65 & 0x1F = 5, and an H.265
    // header 0x26 gives 0x26 >> 1 = 19, both key slices.
    const int type = h265 ? (header >> 1) & 0x3F : header & 0x1F;
    if (h265 ? (type >= 16 && type <= 21) : type == 5) return true;
    // With the loop's own step this moves on by three, from the start code to the header byte.
    i += 2;
  }
  return false;
}

// Runs the program with the arguments, its output discarded and its error output in
// `error_file`; the exit code (-1 when it cannot run).
int RunProgram(const std::vector<std::string>& args, const std::string& error_file) {
  // The pointers borrow the strings in args, which must stay unchanged until the spawn returns.
  // The list has to end with a null pointer.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // The p variant searches PATH, so a bare "ffmpeg" is enough. No shell is involved, and paths
  // with spaces need no quoting.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait, which is then taken up again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and gives -1 as well.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FirstLine(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return {};
  // A line longer than 511 bytes is cut there; a missing or empty file gives an empty string.
  char buf[512] = {};
  const bool got = std::fgets(buf, sizeof(buf), f) != nullptr;
  std::fclose(f);
  std::string line = got ? buf : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

std::string DefaultClipFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // An empty variable counts as unset: with XDG_CACHE_HOME empty and HOME=/home/op the base is
  // /home/op/.cache, and with neither it is /tmp.
  std::string base = cache && *cache ? cache : home && *home ? std::string(home) + "/.cache" : std::string("/tmp");
  return base + "/corvane-gateway/clips";
}

std::string MakeClip(const std::string& folder, const std::string& codec, int width, int height, int fps, int gop,
                     int seconds) {
  // For example "h265-1920x1080-25fps-gop50-10s.hevc". The fixed encoder options below are not
  // part of the name, so after changing them the old files must be deleted or they will go on
  // being used.
  const std::string name = codec + "-" + std::to_string(width) + "x" + std::to_string(height) + "-" +
                           std::to_string(fps) + "fps-gop" + std::to_string(gop) + "-" + std::to_string(seconds) +
                           "s." + FormatOf(codec);
  const std::string path = folder + "/" + name;
  if (std::filesystem::exists(path)) return path;
  std::filesystem::create_directories(folder);
  // Made under a name of this process and renamed whole, so sites started together never read
  // half a clip.
  const std::string temp = path + ".part" + std::to_string(getpid());
  const std::string errors = temp + ".err";
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                       ":rate=" + std::to_string(fps),
                                   "-t", std::to_string(seconds)};
  const std::string g = std::to_string(gop);
  if (codec == "h264") {
    // Equal largest and smallest key intervals with scene cuts off put a key frame at exactly
    // every gop-th frame: gop 50 at 25 fps gives one each two seconds. There are no B-frames, so
    // frames are stored in display order, and repeated headers let a decoder start at any key
    // frame.
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "30", "-bf", "0", "-g", g,
                             "-keyint_min", g, "-sc_threshold", "0", "-x264-params", "repeat-headers=1", "-pix_fmt",
                             "yuv420p"});
  } else if (codec == "h265") {
    args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-crf", "32", "-x265-params",
                             "keyint=" + g + ":min-keyint=" + g +
                                 ":bframes=0:scenecut=0:repeat-headers=1:log-level=error",
                             "-pix_fmt", "yuv420p"});
  } else {
    // Only "mjpeg" gets here, as FormatOf has refused other names. Each JPEG stands alone, so gop
    // is not passed on.
    args.insert(args.end(), {"-c:v", "mjpeg", "-q:v", "6", "-pix_fmt", "yuvj422p"});
  }
  // The format must be named, because the temporary name ends in ".part" and a process ID, from
  // which ffmpeg could not tell it.
  args.insert(args.end(), {"-f", FormatOf(codec), "-y", temp});
  Report("making the clip " + name);
  const int rc = RunProgram(args, errors);
  // Read before the error file is removed, which happens on success and failure alike.
  const std::string why = FirstLine(errors);
  std::filesystem::remove(errors);
  if (rc != 0) {
    std::filesystem::remove(temp);
    throw std::runtime_error("ffmpeg could not make the clip " + name +
                             (rc < 0 ? ": ffmpeg did not run" : ": " + (why.empty() ? "exit " + std::to_string(rc) : why)));
  }
  // Both names are in one folder, so the rename replaces the target in a single step. If two
  // processes made the same clip, the later one wins with a whole file.
  std::filesystem::rename(temp, path);
  return path;
}

std::shared_ptr<const CameraClip> ReadClip(const std::string& path, const std::string& codec) {
  auto clip = std::make_shared<CameraClip>();
  AVFormatContext* input = nullptr;
  // The demuxer follows from codec and not from the file's extension, so a configured clip may
  // have any name.
  const AVInputFormat* format = av_find_input_format(FormatOf(codec));
  if (avformat_open_input(&input, path.c_str(), format, nullptr) < 0) {
    throw std::runtime_error("cannot read the clip " + path);
  }
  // If probing fails, the size stays 0 and the check after the loop raises.
  if (avformat_find_stream_info(input, nullptr) >= 0 && input->nb_streams > 0) {
    clip->width = input->streams[0]->codecpar->width;
    clip->height = input->streams[0]->codecpar->height;
  }
  AVPacket* pkt = av_packet_alloc();
  // A read error ends the loop just as the end of the file does. For made clips the frame count in
  // LoadMadeClip shows the loss.
  while (av_read_frame(input, pkt) >= 0) {
    ClipPacket packet;
    packet.bytes.assign(pkt->data, pkt->data + pkt->size);
    packet.key = codec == "mjpeg" || HoldsKeySlice(packet.bytes, codec == "h265");
    av_packet_unref(pkt);
    if (clip->packets.empty() && !packet.key) continue;  // a clip starts at a key frame
    clip->packets.push_back(std::move(packet));
  }
  av_packet_free(&pkt);
  avformat_close_input(&input);
  // Frames ahead of the first key frame were dropped above, so no packets means that no key frame
  // was found at all.
  if (clip->packets.empty() || clip->width <= 0 || clip->height <= 0) {
    throw std::runtime_error("the clip " + path + " holds no " + codec + " key frame");
  }
  return clip;
}

CameraSite::CameraSite(std::vector<CameraConfig> cameras, std::function<TGUID(int)> server_id, int servers)
    : cameras_(std::move(cameras)), server_id_(std::move(server_id)), servers_(servers) {
  for (const CameraConfig& c : cameras_) {
    // With two servers the indexes are 0 and 1, so a camera on server 2 is refused.
    if (c.server >= servers_) {
      throw std::runtime_error("camera " + c.name + " is recorded by server " + std::to_string(c.server) +
                               ", but the site has " + std::to_string(servers_));
    }
    // State holds atomics and a mutex and cannot be moved, so the vector keeps pointers to it.
    auto state = std::make_unique<State>();
    state->server = c.server;
    state_.push_back(std::move(state));
  }
}

std::shared_ptr<const CameraClip> LoadMadeClip(const std::string& folder, const std::string& codec, int width,
                                               int height, int fps, int gop, int seconds) {
  // A made clip holds a frame for each tick of its seconds at its rate, at its size.
  auto check = [&](const std::shared_ptr<const CameraClip>& clip, const std::string& path) {
    // At 25 fps for 10 seconds exactly 250 packets are expected.
    if (clip->width != width || clip->height != height ||
        clip->packets.size() != static_cast<size_t>(fps) * static_cast<size_t>(seconds)) {
      throw std::runtime_error("the clip " + path + " holds " + std::to_string(clip->packets.size()) + " frames at " +
                               std::to_string(clip->width) + "x" + std::to_string(clip->height));
    }
    return clip;
  };
  // Outside the try on purpose: when ffmpeg itself fails, the error goes to the caller and no
  // second attempt is made.
  const std::string path = MakeClip(folder, codec, width, height, fps, gop, seconds);
  try {
    return check(ReadClip(path, codec), path);
  } catch (const std::exception& e) {
    // A file of the clip folder that another run left damaged (a full disk, a killed copy)
    // is made again, once, rather than keeping every later start from running.
    Report(std::string(e.what()) + "; making it again");
  }
  // Without this, MakeClip would find the file and return the damaged clip again.
  std::filesystem::remove(path);
  const std::string again = MakeClip(folder, codec, width, height, fps, gop, seconds);
  return check(ReadClip(again, codec), again);
}

void CameraSite::LoadClips(const std::string& folder) {
  main_.clear();
  low_.clear();
  for (const CameraConfig& c : cameras_) {
    try {
      // A configured file skips the size and frame count check, as its own size and length are
      // accepted.
      main_.push_back(c.clip.empty() ? LoadMadeClip(folder, c.codec, c.width, c.height, c.fps, c.gop, c.seconds)
                                     : ReadClip(c.clip, c.codec));
      if (c.low_width > 0 || !c.low_clip.empty()) {
        low_.push_back(c.low_clip.empty()
                           ? LoadMadeClip(folder, c.codec, c.low_width, c.low_height, c.fps, c.gop, c.seconds)
                           : ReadClip(c.low_clip, c.codec));
      } else {
        // Each camera gets an entry in low_, so an index fits both vectors; here the two entries
        // share one clip.
        low_.push_back(main_.back());
      }
    } catch (const std::exception& e) {
      throw std::runtime_error("camera " + c.name + ": " + e.what());
    }
  }
}

bool CameraSite::StoppedFor(size_t i, const std::string& user) const {
  std::lock_guard<std::mutex> g(state_[i]->lock);
  return state_[i]->stopped_for.contains(user);
}

void CameraSite::StopFor(size_t i, const std::string& user) {
  std::lock_guard<std::mutex> g(state_[i]->lock);
  state_[i]->stopped_for.insert(user);
}

int CameraSite::Find(const TGUID& camera_id) const {
  for (size_t i = 0; i < cameras_.size(); ++i) {
    if (cameras_[i].id == camera_id) return static_cast<int>(i);
  }
  return -1;
}

std::shared_ptr<const CameraClip> CameraSite::Clip(size_t i, bool low) const { return low ? low_[i] : main_[i]; }

IVqDataPtr CameraSite::BuildCameraList() const {
  IVqDataPtr answer = CreateVqData();
  IVqDataPtr list = answer->WriteVqData("Cameras");
  for (size_t i = 0; i < cameras_.size(); ++i) {
    const CameraConfig& c = cameras_[i];
    IVqDataPtr camera = list->AddVqData();
    camera->WriteGUID("CameraID", c.id);
    camera->WriteText("Name", c.name);
    camera->WriteBoolean("Enabled", true);
    // ServerID follows MoveTo, while RegisteredServerID stays with the configured server. A camera
    // moved from server 0 to 1 shows the ID of 1 here and that of 0 below.
    camera->WriteGUID("ServerID", ServerIDOf(i));
    camera->WriteGUID("RegisteredServerID", server_id_(c.server));
    IVqDataPtr config = camera->WriteVqData("Config");
    IVqDataPtr resolution = config->WriteVqData("Resolution");
    resolution->WriteInteger("Width", c.width);
    resolution->WriteInteger("Height", c.height);
    IVqDataPtr features = config->WriteVqData("SubFeatures");
    if (c.ptz) features->AddText("PTZ");
    if (c.low_width > 0) features->AddText("DualStream");
    IVqDataPtr display = config->WriteVqData("DisplaySettings")->WriteVqData("Rotation");
    display->WriteString("Type", c.rotation);
    if (!c.zone_id.IsNull()) {
      // The zone's ID is the name of its node, not a value inside it. The points form a single
      // polygon under "Masks".
      IVqDataPtr zone = config->WriteVqData("PrivacyZones")->WriteVqData("Zones")->WriteVqData(GUIDToString(c.zone_id));
      zone->WriteText("Name", "Privacy zone");
      IVqDataPtr polygon = zone->WriteVqData("Masks")->AddVqData();
      for (const auto& [x, y] : c.zone) {
        IVqDataPtr point = polygon->AddVqData();
        point->WriteInteger("X", x);
        point->WriteInteger("Y", y);
      }
    }
  }
  return answer;
}

IVqDataPtr CameraSite::BuildSnapshot(size_t i) const {
  const CameraConfig& c = cameras_[i];
  const std::shared_ptr<const CameraClip> clip = main_[i];
  if (!clip || clip->packets.empty()) throw std::runtime_error("camera " + c.name + " has no clip");
  const ClipPacket& key = clip->packets.front();  // a clip begins with a key frame
  IVqDataPtr answer = CreateVqData();
  if (c.codec == "mjpeg") {
    TVqNativeHeader header;
    header.Width = uint32_t(clip->width);
    header.Height = uint32_t(clip->height);
    header.Format = vfSTDMJPEG;
    const std::vector<uint8_t> native = BuildNativeFrame(header, key.bytes.data(), key.bytes.size());
    answer->WriteRawData("Image", native.data(), native.size());
  } else {
    answer->WriteVqMem("Image", CreateCustomVideoFrame(c.codec == "h265" ? vfCustomVideoH265 : vfCustomVideoH264,
                                                       clip->width, clip->height, key.bytes.data(), key.bytes.size()));
  }
  // The snapshot names the rotation "RotationType" directly under "DisplaySettings", unlike the
  // camera list, which nests it as "Rotation" with a "Type".
  answer->WriteVqData("DisplaySettings")->WriteString("RotationType", c.rotation);
  return answer;
}

}  // namespace vq::tools
