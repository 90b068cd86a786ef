#include "watch.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "comm/session/session_intf.h"
#include "core/guid.h"
#include "data/vq_data.h"
#include "video/custom_frame.h"
#include "video/imaging/native_frame.h"
#include "vqclient/phone_watch.h"

namespace vq::tools {
namespace {

// Everything the session's reader hands over, read by the printing thread.
class FrameSink {
 public:
  FrameSink(FILE* out, FILE* times) : out_(out), times_(times) {}

  void OnDatagram(const IVqDatagramPtr& datagram) {
    IVqDataPtr packet = datagram->GetData();
    if (!packet || datagram->GetCommand() != "Stream") return;
    const std::string stream_class = packet->ReadString("StreamClass");
    const IVqDataPtr data = packet->ReadVqData("Data");
    std::lock_guard<std::mutex> g(lock_);
    if (stream_class == "VideoMonitoring") {
      if (data->ReadString("Command") == "StopVideoMonitoringTCP") Line("watch: stopped by the server");
      return;
    }
    if (stream_class != "Video") return;
    if (data->ReadStringRaw("FrameType", "Image") != "Image") {
      ++losses_;
      Line("watch: loss of signal");
      return;
    }
    const bool key = data->ReadBoolean("KeyFrame");
    // A file begins with a key frame, so a decoder reading it never lacks a reference.
    if (!started_ && !key) return;
    started_ = true;
    const IVqMemPtr frame = data->ReadVqMem("Frame");
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    TVqCustomFrameHeader header;
    IVqMemPtr payload;
    if (UnpackCustomFrame(frame, header, payload)) {
      bytes = static_cast<const uint8_t*>(payload->GetMemory());
      size = payload->GetSize();
    } else if (frame && IsNativeFrame(static_cast<const uint8_t*>(frame->GetMemory()), frame->GetSize())) {
      const TVqNativeFrame native = ParseNativeFrame(static_cast<const uint8_t*>(frame->GetMemory()), frame->GetSize());
      bytes = static_cast<const uint8_t*>(frame->GetMemory()) + native.ElementaryOffset;
      size = native.ElementaryLength;
    } else {
      ++unknown_;
      return;
    }
    if (out_ && size > 0 && std::fwrite(bytes, 1, size, out_) != size) write_failed_ = true;
    if (times_ && std::fprintf(times_, "%lld %d\n", static_cast<long long>(data->ReadUTCTime("ImageTime")), key ? 1 : 0) < 0) {
      write_failed_ = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (frames_ > 0) longest_gap_ = std::max(longest_gap_, now - last_frame_);
    last_frame_ = now;
    ++frames_;
    ++second_frames_;
    if (key) ++keys_;
    bytes_ += size;
  }

  void OnDisconnect() {
    std::lock_guard<std::mutex> g(lock_);
    disconnected_ = true;
    if (!closing_) Line("watch: the stream session ended");
  }
  // Our own end of the session is not reported as the server's.
  void Closing() {
    std::lock_guard<std::mutex> g(lock_);
    closing_ = true;
  }

  // One line per second.
  void Tick() {
    std::lock_guard<std::mutex> g(lock_);
    std::printf("watch: %llu fps, %llu frames (%llu key), %llu bytes\n", (unsigned long long)second_frames_,
                (unsigned long long)frames_, (unsigned long long)keys_, (unsigned long long)bytes_);
    std::fflush(stdout);
    second_frames_ = 0;
  }

  bool Disconnected() {
    std::lock_guard<std::mutex> g(lock_);
    return disconnected_;
  }
  bool WriteFailed() {
    std::lock_guard<std::mutex> g(lock_);
    return write_failed_;
  }
  uint64_t Frames() {
    std::lock_guard<std::mutex> g(lock_);
    return frames_;
  }
  long long LongestGapMs() {
    std::lock_guard<std::mutex> g(lock_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap_).count();
  }

 private:
  void Line(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
  }

  std::mutex lock_;
  FILE* out_;
  FILE* times_;
  bool started_ = false;
  bool disconnected_ = false;
  bool closing_ = false;
  bool write_failed_ = false;
  std::chrono::steady_clock::time_point last_frame_;
  std::chrono::steady_clock::duration longest_gap_{};
  uint64_t frames_ = 0, second_frames_ = 0, keys_ = 0, bytes_ = 0, losses_ = 0, unknown_ = 0;
};

std::atomic<bool> g_stop{false};
void OnStopSignal(int) { g_stop = true; }

}  // namespace

int RunWatch(const IVqCommunicationPtr& communication, const IVqClientLoginPtr& login, const WatchOptions& options,
             int32_t timeout_s) {
  const std::optional<TGUID> camera = TryStringToGUID(options.camera);
  if (!camera) throw std::runtime_error("--watch needs a braced camera GUID");
  struct CloseAtExit {
    FILE* f = nullptr;
    ~CloseAtExit() {
      if (f) std::fclose(f);
    }
  } out, times;
  for (auto [file, path] : {std::pair{&out, &options.output}, std::pair{&times, &options.times}}) {
    if (path->empty()) continue;
    file->f = std::fopen(path->c_str(), "wb");
    if (!file->f) throw std::runtime_error("cannot write " + *path);
  }
  auto sink = std::make_shared<FrameSink>(out.f, times.f);

  PhoneWatchRequest request;
  request.camera = *camera;
  request.low = options.low;
  request.display_width = options.display_width;
  request.display_height = options.display_height;
  request.quality = options.quality;
  request.features = options.features;
  std::weak_ptr<FrameSink> weak = sink;
  PhoneWatch watch(
      communication, login, request, timeout_s,
      [weak](const IVqDatagramPtr& d) {
        if (auto s = weak.lock()) s->OnDatagram(d);
      },
      [weak] {
        if (auto s = weak.lock()) s->OnDisconnect();
      });
  const TGUID stream_id = watch.StreamID();
  std::printf("watch: camera %s on stream %s\n", GUIDToString(*camera).c_str(), GUIDToString(stream_id).c_str());
  std::fflush(stdout);

  g_stop = false;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  const auto begin = std::chrono::steady_clock::now();
  auto next = begin + std::chrono::seconds(1);
  bool resized = !options.resize;
  while (!g_stop && !sink->Disconnected()) {
    const bool resize_now = options.resize_after > 0
                                ? sink->Frames() >= uint64_t(options.resize_after)
                                : std::chrono::steady_clock::now() - begin >= std::chrono::milliseconds(options.seconds * 500);
    if (!resized && resize_now) {
      resized = true;
      watch.AskForSize(options.resize->first, options.resize->second);
      std::printf("watch: asked for %dx%d\n", options.resize->first, options.resize->second);
      std::fflush(stdout);
    }
    if (options.seconds > 0 && std::chrono::steady_clock::now() - begin >= std::chrono::seconds(options.seconds)) break;
    if (options.frames > 0 && sink->Frames() >= uint64_t(options.frames)) break;
    std::this_thread::sleep_until(std::min(next, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    if (std::chrono::steady_clock::now() >= next) {
      sink->Tick();
      next += std::chrono::seconds(1);
    }
  }
  // Our own end of the stream is not reported as the server's.
  sink->Closing();
  watch.Stop();
  std::printf("watch: longest gap %lld ms\n", sink->LongestGapMs());
  std::printf("watch: done: %llu frames\n", (unsigned long long)sink->Frames());
  std::fflush(stdout);
  if (sink->WriteFailed()) {
    std::fprintf(stderr, "vqclient: writing %s failed\n", (options.output + " " + options.times).c_str());
    return 1;
  }
  return 0;
}

}  // namespace vq::tools
