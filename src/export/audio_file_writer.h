// The audio streams of an MP4 video export: one AAC stream per audio source in the MP4
// writer's file (stream-only mode). A source's frames pass through unchanged when they are AAC
// at the stream's rate (ADTS headers removed), and are otherwise decoded, resampled and encoded
// by the audio transcoder. A gap of more than 60 ms before a list is filled with the source's
// last frame (under 100 ms) or with encoded silence, so every stream is continuous from its
// first packet; the filling is bounded. Audio positions count from the same first time as the
// video's, so picture and sound stay together. One thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "audio/audio_transcoder.h"
#include "export/av_writer.h"

struct AVBSFContext;
struct AVFormatContext;

namespace vq {

class TVqAudioFileStream;

class TVqMPAAudioFileCreator final : public TVqBaseAudioWriter {
 public:
  // Stream-only: the MP4 writer owns the file; streams are added by CreateAudioStreams.
  TVqMPAAudioFileCreator(std::string file_name, TVqExportSubDeviceDataArray audio_data);
  ~TVqMPAAudioFileCreator() override;

  // Adds a stream, before the file's header is written, for every source that has delivered a
  // list; first_packet is the time the file's positions count from (the first video frame's).
  bool CreateAudioStreams(AVFormatContext* target_context, TUTCTime first_packet);
  TVqExportResult AddAudioFrame(const TGUID& audio_source_id, const IVqAudioFramesPtr& frames,
                                TUTCTime export_start, TUTCTime export_end) override;
  size_t StreamCount() const { return FAudioStreams.size(); }

 private:
  int FillGaps(TVqAudioFileStream& stream, TUTCTime first_frame_time);
  int WriteFrame(TVqAudioFileStream& stream, const IVqAudioFramePtr& frame);

  AVFormatContext* FTargetContext = nullptr;
  TVqExportSubDeviceDataArray FAudioData;
  std::map<TGUID, std::unique_ptr<TVqAudioFileStream>> FAudioStreams;
  std::map<TGUID, IVqAudioFramesPtr> FAudioFramesBeforeInit;  // the latest list per source
};

// The display name of an audio source without a trailing "(Audio)".
std::string GetAudioStreamName(const std::string& display_name);

}  // namespace vq
