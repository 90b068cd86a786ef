/*
 * Runs a live watch of one camera: the options become a PhoneWatchRequest, and PhoneWatch passes
 * datagrams and the disconnect to a shared FrameSink through callbacks. The main loop handles no
 * frames itself. It polls the sink's state, triggers its once-a-second tick, sends at most one
 * resize request and decides when to end.
 */
#include "watch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>

#include "comm/session/session_intf.h"
#include "core/guid.h"
#include "data/vq_data.h"
#include "frame_sink.h"
#include "vqclient/phone_watch.h"

namespace vq::tools {
int RunWatch(const IVqCommunicationPtr& communication, const IVqClientLoginPtr& login, const WatchOptions& options,
             int32_t timeout_s) {
  const std::optional<TGUID> camera = TryStringToGUID(options.camera);
  if (!camera) throw std::runtime_error("--watch needs a braced camera GUID");
  const FrameFiles files(options.output, options.times);
  auto sink = std::make_shared<FrameSink>("watch", files.Output(), files.Times());

  PhoneWatchRequest request;
  request.camera = *camera;
  request.low = options.low;
  request.display_width = options.display_width;
  request.display_height = options.display_height;
  request.quality = options.quality;
  request.features = options.features;
  std::weak_ptr<FrameSink> weak = sink;
  // Declared after the sink and the files, so it is destroyed before them. The weak references
  // turn a late callback into a no-op.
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

  StopOnSignals();
  const auto begin = std::chrono::steady_clock::now();
  auto next = begin + std::chrono::seconds(1);
  // Starting as true when no resize was asked for keeps the loop from ever dereferencing an empty
  // options.resize.
  bool resized = !options.resize;
  while (!StopAsked() && !sink->Disconnected()) {
    // A frame count takes precedence over the clock. By time, seconds * 500 is half the run in
    // milliseconds: 10 seconds gives 5000 ms. With seconds at 0 the threshold is 0, so the request
    // goes out on the first pass.
    const bool resize_now = options.resize_after > 0
                                ? sink->Frames() >= uint64_t(options.resize_after)
                                : std::chrono::steady_clock::now() - begin >= std::chrono::milliseconds(options.seconds * 500);
    // Checked before the limits below, so a resize due in the same pass as the end is still sent.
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
  // Unlike the play mode, a watch that received no frames still counts as a success.
  return 0;
}

}  // namespace vq::tools
