// The bases of the export file writers. TVqBaseAVWriter keeps the file name, the bytes written
// and the time of the first packet; TVqBaseAudioWriter adds the audio entry point;
// TVqBaseVideoWriter adds the video entry points, the resolution test and the mapping of frame
// times to packet positions. A writer lives for one file and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_frame.h"
#include "core/exception.h"
#include "core/guid.h"
#include "core/utc_time.h"
#include "data/vq_data_fwd.h"
#include "playback/playback_common.h"
#include "video/frame/video_frame.h"

struct AVCodecParameters;

namespace vq {

struct TVqBitmap;

// Gives a muxer's stream its codec configuration bytes (parameter sets, an audio specific
// config), padded as FFmpeg reads them. Nothing for no bytes; false when no memory was left.
bool SetCodecConfiguration(AVCodecParameters* par, std::span<const uint8_t> bytes);

// Raised by the video entry points a writer does not implement: "Not implemented".
VQ_DECLARE_EXCEPTION(EAVWriterException, Exception);

class TVqBaseAVWriter {
 public:
  explicit TVqBaseAVWriter(std::string file_name) : FFileName(std::move(file_name)) {}
  virtual ~TVqBaseAVWriter() = default;
  TVqBaseAVWriter(const TVqBaseAVWriter&) = delete;
  TVqBaseAVWriter& operator=(const TVqBaseAVWriter&) = delete;

  // Bytes written into the file so far, as the writing calls report them.
  virtual int64_t GetFileSize() const { return FFileSize; }
  // Completes the file. True when it is whole under its name, or when there was nothing to
  // write; false when completing it failed (logged): no file then has its name. Later calls
  // give the first answer. Destruction closes a file not closed yet, without an answer.
  virtual bool Close() { return true; }
  const std::string& FileName() const { return FFileName; }
  int32_t FrameCount() const { return FFrameCount; }
  bool DataReceived() const { return FDataReceived; }

 protected:
  int64_t FFileSize = 0;
  std::string FFileName;
  int32_t FFrameCount = 0;
  TUTCTime FFirstPacket = 0;  // 0 until the first packet (1 in fixed-rate mode)
  bool FDataReceived = false;

  // The name a writer whose container is only readable once completed (an MP4's index comes
  // last) writes under: a file cut short by a crash, a killed process or a failed close never
  // carries the export's name.
  std::string PartialFileName() const { return FFileName + ".part"; }
  // Ends a file written under PartialFileName: a complete one takes the export's name, any
  // other is removed. False when the complete file could not be renamed (logged).
  bool FinishPartialFile(bool complete) const;
  // Removes (and logs) a partial file an earlier run of the same export left when its process
  // was killed: the writer of a file starts by taking its place.
  void RemoveStalePartialFile() const;
};

class TVqBaseAudioWriter : public TVqBaseAVWriter {
 public:
  using TVqBaseAVWriter::TVqBaseAVWriter;
  virtual TVqExportResult AddAudioFrame(const TGUID& audio_source_id, const IVqAudioFramesPtr& frames,
                                        TUTCTime export_start, TUTCTime export_end) = 0;
};

class TVqBaseVideoWriter : public TVqBaseAudioWriter {
 public:
  // fix_fps_export above 0: packets are spaced as if frames came at that rate (a fast-playback
  // export) and audio is not written.
  TVqBaseVideoWriter(std::string file_name, int32_t fps, int32_t fix_fps_export);

  // Picture form: a picture (nullptr: nothing) of the given time, compressed by the writer.
  virtual TVqExportResult AddFrame(const TVqBitmap* bitmap, TUTCTime image_time);
  // Own-format record form: a frame record (or an empty-frame record) as one video sample.
  virtual TVqExportResult AddFrame(const IVqDataPtr& data, int32_t width, int32_t height, bool is_key_frame);
  // A frame and the frames it needs to be decoded, in decode order.
  virtual TVqExportResult AddFrame(const IVqVideoFramePtr& frame, const std::vector<IVqVideoFramePtr>& frames_for_decode);
  // True while the file's picture size is not known, else whether it is this size.
  virtual bool CompareVideoResolution(int32_t width, int32_t height) const = 0;

  // The packet position of a frame time at time_base seconds per tick: the first packet is 0,
  // later ones follow the time since it, and positions never repeat or go back. In fixed-rate
  // mode the time is ignored and a millisecond clock steps by 1000 / fix_fps_export instead
  // (there positions may repeat).
  int64_t GetVideoPacketPosition(TUTCTime time, double time_base);

 protected:
  int32_t FFPS;
  int32_t FWidth = -1;
  int32_t FHeight = -1;
  int32_t FFixFPSExport;
  int64_t FVideoLastPacketPos = -1;  // in fixed-rate mode the running clock in milliseconds
  TUTCTime FVideoLastPacketTime = 0;
};

}  // namespace vq
