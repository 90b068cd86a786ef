/*
 * Takes the video packets of a stream session, strips the frame header from the pictures and
 * appends the bare encoded data to a file. OnDatagram feeds the counters that Tick prints from
 * another thread, both under the sink's lock. FrameFiles opens and owns the two files; FrameSink
 * only borrows the handles, so the files must stay open until the last datagram has been handled.
 * A separate atomic flag carries SIGINT and SIGTERM to whoever polls StopAsked.
 */
#include "frame_sink.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

#include "data/vq_data.h"
#include "video/custom_frame.h"
#include "video/imaging/native_frame.h"

namespace vq::tools {

namespace {

std::atomic<bool> g_stop{false};
// Very little is allowed inside a signal handler, so it only sets the flag and leaves the closing
// to the loop.
void OnStopSignal(int) { g_stop = true; }

}  // namespace

FrameFiles::FrameFiles(const std::string& output, const std::string& times) {
  for (auto [file, path] : {std::pair{&out_, &output}, std::pair{&times_, &times}}) {
    if (path->empty()) continue;
    *file = std::fopen(path->c_str(), "wb");
    if (!*file) {
      // The constructor raises, so the destructor will not close what it opened already.
      if (out_) std::fclose(out_);
      throw std::runtime_error("cannot write " + *path);
    }
  }
}

FrameFiles::~FrameFiles() {
  if (out_) std::fclose(out_);
  if (times_) std::fclose(times_);
  out_ = times_ = nullptr;
}

void StopOnSignals() {
  g_stop = false;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StopAsked() { return g_stop.load(); }

void FrameSink::OnDatagram(const IVqDatagramPtr& datagram) {
  IVqDataPtr packet = datagram->GetData();
  if (!packet || datagram->GetCommand() != "Stream") return;
  const std::string stream_class = packet->ReadString("StreamClass");
  const IVqDataPtr data = packet->ReadVqData("Data");
  std::lock_guard<std::mutex> g(lock_);
  if (stream_class == "VideoMonitoring") {
    if (data->ReadString("Command") == "StopVideoMonitoringTCP") Line("stopped by the server");
    return;
  }
  if (stream_class != "Video") return;
  if (playback_id_ && data->ReadInteger("PlaybackID", -1) != *playback_id_) return;
  if (data->ReadStringRaw("FrameType", "Image") != "Image") {
    ++losses_;
    Line("loss of signal");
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
    // Points into frame's own memory, without a copy. With an offset of 40 and a length of 1000,
    // bytes 40 to 1039 go to the file.
    bytes = static_cast<const uint8_t*>(frame->GetMemory()) + native.ElementaryOffset;
    size = native.ElementaryLength;
  } else {
    ++unknown_;
    return;
  }
  // A failed write is only noted here, on the reader thread; the mode's loop learns of it through
  // WriteFailed.
  if (out_ && size > 0 && std::fwrite(bytes, 1, size, out_) != size) write_failed_ = true;
  if (times_ && std::fprintf(times_, "%lld %d\n", static_cast<long long>(data->ReadUTCTime("ImageTime")), key ? 1 : 0) < 0) {
    write_failed_ = true;
  }
  const auto now = std::chrono::steady_clock::now();
  // The first frame has no predecessor, and last_frame_ would still be the clock's epoch. Frames
  // at 0, 40 and 240 ms give 200 ms.
  if (frames_ > 0) longest_gap_ = std::max(longest_gap_, now - last_frame_);
  last_frame_ = now;
  ++frames_;
  ++second_frames_;
  if (key) ++keys_;
  bytes_ += size;
}

void FrameSink::OnDisconnect() {
  std::lock_guard<std::mutex> g(lock_);
  disconnected_ = true;
  if (!closing_) Line("the stream session ended");
}

void FrameSink::Closing() {
  std::lock_guard<std::mutex> g(lock_);
  closing_ = true;
}

void FrameSink::Tick() {
  std::lock_guard<std::mutex> g(lock_);
  // The rate is the count since the previous Tick, not divided by time: called after two seconds,
  // 25 frames a second print as 50.
  std::printf("%s: %llu fps, %llu frames (%llu key), %llu bytes\n", prefix_.c_str(), (unsigned long long)second_frames_,
              (unsigned long long)frames_, (unsigned long long)keys_, (unsigned long long)bytes_);
  std::fflush(stdout);
  second_frames_ = 0;
}

bool FrameSink::Disconnected() {
  std::lock_guard<std::mutex> g(lock_);
  return disconnected_;
}

bool FrameSink::WriteFailed() {
  std::lock_guard<std::mutex> g(lock_);
  return write_failed_;
}

uint64_t FrameSink::Frames() {
  std::lock_guard<std::mutex> g(lock_);
  return frames_;
}

long long FrameSink::LongestGapMs() {
  std::lock_guard<std::mutex> g(lock_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap_).count();
}

// Takes no lock itself: its callers already hold lock_, and a std::mutex must not be locked twice
// by one thread.
void FrameSink::Line(const char* text) {
  std::printf("%s: %s\n", prefix_.c_str(), text);
  std::fflush(stdout);
}

}  // namespace vq::tools
