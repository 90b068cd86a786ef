// What vqclient's watch and play modes do with the "Stream" datagrams of their stream session:
// the "Video" frames (custom or native) are counted and their elementary data written to a
// file (Annex B for H.264 and H.265, concatenated JPEGs for MJPEG) from the first key frame on,
// with one line of times per frame if asked; once a second a line of counts goes to stdout.
//
// Threading: OnDatagram and OnDisconnect run on the session's reader thread; the rest on the
// mode's own loop. Every member takes the sink's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "comm/session/session_intf.h"

namespace vq::tools {

// The files a watch or a play writes its frames and their times to (an empty path: none),
// closed when it goes. Raises std::runtime_error naming a file that cannot be written.
class FrameFiles {
 public:
  FrameFiles(const std::string& output, const std::string& times);
  ~FrameFiles();
  FrameFiles(const FrameFiles&) = delete;
  FrameFiles& operator=(const FrameFiles&) = delete;
  FILE* Output() const { return out_; }
  FILE* Times() const { return times_; }

 private:
  FILE* out_ = nullptr;
  FILE* times_ = nullptr;
};

// Ctrl-C and SIGTERM from now on end the mode's loop: true once one came.
void StopOnSignals();
bool StopAsked();

class FrameSink {
 public:
  // `prefix` begins every line ("watch", "play"); `playback_id`: only the "Video" packets of
  // that playback number count (a play), none: every one (a live watch).
  FrameSink(std::string prefix, FILE* out, FILE* times, std::optional<int32_t> playback_id = std::nullopt)
      : prefix_(std::move(prefix)), out_(out), times_(times), playback_id_(playback_id) {}

  void OnDatagram(const IVqDatagramPtr& datagram);
  void OnDisconnect();
  // Our own end of the session is not reported as the server's.
  void Closing();
  // "<prefix>: <n> fps, <total> frames (<key> key), <bytes> bytes"
  void Tick();

  bool Disconnected();
  bool WriteFailed();
  uint64_t Frames();
  long long LongestGapMs();

 private:
  void Line(const char* text);

  const std::string prefix_;
  std::mutex lock_;
  FILE* out_;
  FILE* times_;
  const std::optional<int32_t> playback_id_;
  bool started_ = false;
  bool disconnected_ = false;
  bool closing_ = false;
  bool write_failed_ = false;
  std::chrono::steady_clock::time_point last_frame_;
  std::chrono::steady_clock::duration longest_gap_{};
  uint64_t frames_ = 0, second_frames_ = 0, keys_ = 0, bytes_ = 0, losses_ = 0, unknown_ = 0;
};

}  // namespace vq::tools
