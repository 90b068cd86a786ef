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
#include "client_library/export/av_writer.h"

struct AVBSFContext;
struct AVFormatContext;

namespace vq {

class TVqAudioFileStream;

// The audio-file writers: in own-file mode (an audio-only export) the writer makes its file at
// construction with a stream per source whose first list was collected (the init lists),
// writes it under PartialFileName and completes it under its name at Close or destruction,
// deleting it when no sound was written; in stream-only mode the MP4 writer owns the file and
// calls CreateAudioStreams.
class TVqBaseAudioFileCreator : public TVqBaseAudioWriter {
 public:
  ~TVqBaseAudioFileCreator() override;

  // Stream-only: adds a stream, before the file's header is written, for every source that
  // has delivered a list; first_packet is the time the file's positions count from (the first
  // video frame's).
  bool CreateAudioStreams(AVFormatContext* target_context, TUTCTime first_packet);
  TVqExportResult AddAudioFrame(const TGUID& audio_source_id, const IVqAudioFramesPtr& frames,
                                TUTCTime export_start, TUTCTime export_end) override;
  bool Close() override { return CloseFile(); }
  size_t StreamCount() const { return FAudioStreams.size(); }
  // The codec of a source's stream, from its first list.
  virtual int32_t GetOutputCodecID(const IVqAudioFramesPtr& frames) const = 0;
  // FFmpeg's short name of the container.
  virtual const char* GetOutputMIMEType() const = 0;

 protected:
  TVqBaseAudioFileCreator(std::string file_name, TVqExportSubDeviceDataArray audio_data,
                          std::map<TGUID, IVqAudioFramesPtr> init_frames, bool create_stream_only);
  // Own-file mode: makes the file, its streams and its header (failures logged; nothing is
  // written afterwards).
  void InitTargetFile();

 private:
  bool AddStreams(const std::map<TGUID, IVqAudioFramesPtr>& first_lists);
  int FillGaps(TVqAudioFileStream& stream, TUTCTime first_frame_time);
  int WriteFrame(TVqAudioFileStream& stream, const IVqAudioFramePtr& frame);
  bool CloseFile();

  AVFormatContext* FTargetContext = nullptr;
  bool FOwnTargetFile = false;
  bool FFileOpen = false;
  bool FInitFailed = false;
  bool FCloseResult = true;
  TVqExportSubDeviceDataArray FAudioData;
  std::map<TGUID, std::unique_ptr<TVqAudioFileStream>> FAudioStreams;
  std::map<TGUID, IVqAudioFramesPtr> FAudioInitFrames;
  std::map<TGUID, IVqAudioFramesPtr> FAudioFramesBeforeInit;  // the latest list per source
};

// AAC in an MP4 container (etMPA, and the sound of MP4 video files).
class TVqMPAAudioFileCreator final : public TVqBaseAudioFileCreator {
 public:
  TVqMPAAudioFileCreator(std::string file_name, TVqExportSubDeviceDataArray audio_data,
                         std::map<TGUID, IVqAudioFramesPtr> init_frames = {}, bool create_stream_only = true);
  int32_t GetOutputCodecID(const IVqAudioFramesPtr& frames) const override;
  const char* GetOutputMIMEType() const override { return "mp4"; }
};

// WAV: G.711 stays G.711 (frames pass through), every other codec becomes PCM 16-bit.
class TVqWAVAudioFileCreator final : public TVqBaseAudioFileCreator {
 public:
  TVqWAVAudioFileCreator(std::string file_name, TVqExportSubDeviceDataArray audio_data,
                         std::map<TGUID, IVqAudioFramesPtr> init_frames);
  int32_t GetOutputCodecID(const IVqAudioFramesPtr& frames) const override;
  const char* GetOutputMIMEType() const override { return "wav"; }
};

// The display name of an audio source without a trailing "(Audio)".
std::string GetAudioStreamName(const std::string& display_name);

}  // namespace vq
