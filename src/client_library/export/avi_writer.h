// The AVI writer: the system's own frame records as the samples of an AVI video stream (no
// re-encoding: each sample is a 4-byte length, 4 bytes of flags (16 for a key frame) and the
// record's document), and one audio stream per audio source carrying the source's packets as
// they are (G.711, G.726, AAC, PCM), with the last packet or encoded silence written into gaps
// so that sound stays in step with the picture. Every whole second without frames gets an
// empty-frame sample (a document of that second's time alone), so a reader stepping through
// the file sees the time go on.
//
// A client that has pictures rather than records gives them to the picture form instead: each
// is stretched to the stream's size (the first picture's) and written as a key frame through
// the compressor of the options given at construction (avi_compressor.h). One file holds one
// kind: records or pictures.
//
// The file is made at the first frame or sound, streams are added on first use, and it is
// completed when the writer is destroyed. One thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_library/export/av_writer.h"
#include "client_library/export/avi_compressor.h"

namespace vq {

class TVqAviFile;

class TVqAviWriter final : public TVqBaseVideoWriter {
 public:
  // The flags of a key frame's sample (AVIIF_KEYFRAME).
  static constexpr uint32_t kKeyFrameFlag = 16;
  // The most fillers one frame's gap may take; a gap is at most the export's span, so only a
  // filler that cannot be written ends a frame earlier.
  static constexpr int32_t kMaxFillersPerFrame = 1 << 22;
  // The most frame positions a frame may lie from the last one (about 7.7 days at 25 fps): the
  // file gets an empty frame for every position between, so a frame of a wild time is refused
  // rather than filling the disk for hours.
  static constexpr int64_t kMaxGapPositions = int64_t{1} << 24;

  // compression_settings: the pictures' compressor (copied; none: uncompressed).
  TVqAviWriter(std::string file_name, int32_t fps, int32_t fix_fps_export,
               const TVqAviCompressOptions* compression_settings = nullptr,
               TVqExportSubDeviceDataArray audio_data = {});
  ~TVqAviWriter() override;

  using TVqBaseVideoWriter::AddFrame;
  // A picture stretched to the stream's size, compressed, as one key frame at the position of
  // its time. nullptr: erOk. An unusable bitmap: erFail. A compressor not offered or that cannot
  // take the first picture's size: erCreateStreamError, and the file is deleted.
  TVqExportResult AddFrame(const TVqBitmap* bitmap, TUTCTime image_time) override;
  // A frame record (or empty-frame record) of a width x height picture as one video sample.
  TVqExportResult AddFrame(const IVqDataPtr& data, int32_t width, int32_t height, bool is_key_frame) override;
  // A frame wrapped into its record here ({"FrameIndex", "FrameType", "KeyFrame", "ImageTime",
  // "Frame", "SiteName", "CameraName", "MotionInfos"}), for a client that has no exporter.
  TVqExportResult AddFrame(const IVqVideoFramePtr& frame, int32_t width, int32_t height, const std::string& site_name,
                           const std::string& camera_name);
  TVqExportResult AddAudioFrame(const TGUID& audio_source_id, const IVqAudioFramesPtr& frames, TUTCTime export_start,
                                TUTCTime export_end) override;
  bool CompareVideoResolution(int32_t width, int32_t height) const override;

  // The sample of a record: length, flags, the document in stream form.
  static std::vector<uint8_t> BuildChunk(const IVqDataPtr& data, bool is_key_frame);

 private:
  struct TAudioStream;

  TVqExportResult OpenAviFile();
  TVqExportResult CreateVideoStream(int32_t width, int32_t height);
  TVqExportResult CreatePictureStream(const TVqBitmap& first);
  bool GapTooLong(TUTCTime time) const;
  // One video sample at the position of its time, counted as a frame.
  TVqExportResult WriteVideoSample(TUTCTime time, const std::vector<uint8_t>& sample, bool key_frame);
  void ReleaseFile(bool delete_file);
  void FillEmptySpace(TUTCTime time);
  std::unique_ptr<TAudioStream> CreateAudioStream(const TGUID& source_id, const IVqAudioFramesPtr& frames,
                                                  TVqExportResult& result);
  std::string GetStreamName(const TGUID& source_id) const;
  int32_t SamplesOf(const TAudioStream& s, int32_t data_size) const;
  enum class TPlace { Positioned, Filled, FillFailed };
  TPlace CalculatePosition(const IVqAudioFramePtr& frame, TAudioStream& s, bool small_gap);
  bool FillGap(TAudioStream& s, bool small_gap);
  void UpdatePosition(TAudioStream& s, int64_t samples);

  std::unique_ptr<TVqAviFile> FFile;
  bool FInitalized = false;
  int FVideoStream = -1;
  TVqAviCompressOptions FCompressionSettings;
  std::unique_ptr<TVqAviPictureCompressor> FCompressor;  // while the stream holds pictures
  std::vector<uint8_t> FSample;                          // the last compressed picture
  TVqExportSubDeviceDataArray FAudioData;
  // A source whose stream could not be made keeps an empty entry: its sound is not written.
  std::map<TGUID, std::unique_ptr<TAudioStream>> FAudioStreams;
};

}  // namespace vq
