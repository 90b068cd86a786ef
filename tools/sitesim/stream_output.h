// The "Stream" side of one simulated server: the system's own stream writer (the session
// manager for "Stream", site/stream/stream_writer.h), made anew at each start of the server and
// let go at its stop. Events and camera frames are written through it; between a stop and the
// next start there is none and writes are dropped.
#pragma once

#include <mutex>

#include "site/stream/stream_writer.h"

namespace vq::tools {

class StreamOutput {
 public:
  void Set(IVqStreamWriterControlPtr writer) {
    std::lock_guard<std::mutex> g(lock_);
    writer_ = std::move(writer);
  }
  IVqStreamWriterControlPtr Get() const {
    std::lock_guard<std::mutex> g(lock_);
    return writer_;
  }

 private:
  mutable std::mutex lock_;
  IVqStreamWriterControlPtr writer_;
};

}  // namespace vq::tools
