// The ZKV3 recording file: a plain sequence of VqData documents in stream form, one after the
// other, with no signature, length prefix, index or checksum. The first is the header
// {"Width", "Height", "PlayingFPS"}; every later one is a frame record followed by
// "EventInfos", the events (each {"EventInfo", "DetectorClass"}) added since the frame before.
//
// The writer knows nothing of frames or detectors: it writes the documents the exporter builds
// and adds the events to them. Events added after the last frame go into a closing document
// that holds only "EventInfos", written when the file is closed, so that no collected event is
// lost. One thread at a time (the event list locks itself).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/file_stream.h"
#include "data/vq_data_fwd.h"
#include "events/event.h"

namespace vq {

class TVqZKV3FileWriter {
 public:
  // Creates the file anew (an existing one is truncated, missing folders are made) and writes
  // the header. Raises the file system's exception when it cannot.
  TVqZKV3FileWriter(const std::string& dest_file, int32_t width, int32_t height, int32_t playing_fps);
  // Writes the events collected since the last frame, if any, and closes the file.
  ~TVqZKV3FileWriter();
  TVqZKV3FileWriter(const TVqZKV3FileWriter&) = delete;
  TVqZKV3FileWriter& operator=(const TVqZKV3FileWriter&) = delete;

  void AddEvent(const IVqEventPtr& event);
  // Replaces "EventInfos" of the document with the collected events, empties the list and
  // appends the document. Raises the file system's exception on a failed write.
  void AddFrame(const IVqDataPtr& frame_data);
  // Bytes written so far.
  int64_t GetFileSize() const { return FFileSize; }

 private:
  IVqDataPtr TakeEventInfos();
  void Append(const IVqDataPtr& doc);

  int32_t FWidth, FHeight, FPlayingFPS;
  std::unique_ptr<TFileStream> FFileStream;
  std::mutex FEventLock;
  std::vector<std::pair<std::string, IVqEventPtr>> FExportEventList;
  int64_t FFileSize = 0;
};

struct TVqZKV3Contents {
  IVqDataPtr Header;
  std::vector<IVqDataPtr> Frames;  // every document after the header, in file order
};
// Reads the documents of a ZKV3 file's bytes: a truncated or malformed document raises
// EVqDataException naming its offset ("ZKV3: malformed document at byte <n>"); a first
// document without "Width", "Height" and "PlayingFPS" raises "ZKV3: no header".
TVqZKV3Contents ReadZKV3(std::span<const uint8_t> bytes);

}  // namespace vq
