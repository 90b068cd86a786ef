// The MP4 writer: recorded H.264 or H.265 frames into an MP4 file without re-encoding, each
// frame one video packet, the parameter sets of the first key frame (SPS and PPS; VPS, SPS and
// PPS for H.265) as the track's decoder configuration, the video time base 1/1000 s so that
// positions are milliseconds since the first frame. Muxing is FFmpeg's ("mp4").
//
// No file exists before the first key frame whose picture decodes. Until Close (or the
// writer's destruction) completes it, the file is written under PartialFileName, since an MP4
// without its closing index cannot be read. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client_library/export/audio_file_writer.h"
#include "client_library/export/av_writer.h"

struct AVFormatContext;
struct AVStream;

namespace vq {

class TVqMp4Writer final : public TVqBaseVideoWriter {
 public:
  TVqMp4Writer(std::string file_name, int32_t fps, int32_t fix_fps_export,
               TVqExportSubDeviceDataArray audio_data = {});
  ~TVqMp4Writer() override;

  using TVqBaseVideoWriter::AddFrame;
  TVqExportResult AddFrame(const IVqVideoFramePtr& frame,
                           const std::vector<IVqVideoFramePtr>& frames_for_decode) override;
  // The sources' sound as AAC streams of the same file (not in a fast-playback export). Lists
  // that come before the file exists wait for it (the latest per source); a source gets a
  // stream when it has delivered a list by then.
  TVqExportResult AddAudioFrame(const TGUID& audio_source_id, const IVqAudioFramesPtr& frames,
                                TUTCTime export_start, TUTCTime export_end) override;
  bool CompareVideoResolution(int32_t width, int32_t height) const override;
  int64_t GetFileSize() const override { return FFileSize + FAudioWriter.GetFileSize(); }
  bool Close() override { return CloseFile(); }

  // The formats written, and the stream's codec for them.
  static bool IsAcceptedFormat(TVqVideoFormat format);

 private:
  TVqExportResult AddOneFrame(const IVqVideoFramePtr& frame);
  bool InitFile(bool hevc, int32_t width, int32_t height, TUTCTime first_time);
  bool CloseFile();

  AVFormatContext* FTargetContext = nullptr;
  bool FInitFileFailed = false;
  std::vector<uint8_t> FParameterSets;  // Annex B units of the first key frame, start codes kept
  AVStream* FVideoStream = nullptr;
  bool FFirstKeyReceived = false;
  bool FFileOpen = false;
  bool FCloseResult = true;
  TVqMPAAudioFileCreator FAudioWriter;
};

// The elementary stream of a frame as an MP4 packet holds it: a custom frame loses its 16-byte
// header; other formats are taken as they are. Empty for a frame without data.
IVqMemPtr ElementaryStreamOf(const IVqVideoFramePtr& frame);

}  // namespace vq
