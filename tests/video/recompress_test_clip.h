// Clips for the transcoder's tests: H.264 (or H.265) pictures painted by a test, encoded
// without reordering, wrapped as a site server sends them (custom frames in frame records) and
// read into pooled frames with their reference chain; and the transcoder's output records
// decoded back into pictures the tests can look at.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/vq_data.h"
#include "test_media.h"
#include "video/custom_frame.h"
#include "video/fill/camera_display_settings.h"
#include "video/frame/video_frame_record.h"
#include "video/frame/video_stream.h"

namespace vq::testing {

struct Clip {
  IVqVideoStreamPtr Stream;
  std::vector<IVqVideoFramePtr> Frames;
  int Width = 0;
  int Height = 0;
};

inline IVqVideoStreamPtr MakeTestStream() {
  TVqVideoStreamParams params;
  params.SiteID = CreateGUID();
  params.CameraID = CreateGUID();
  return std::make_shared<TVqVideoStream>(params);
}

// The record a server sends for one frame's compressed data: pictures interval_ms apart.
inline IVqDataPtr MakeFrameRecord(const IVqVideoStreamPtr& stream, const IVqMemPtr& frame, int index, bool key,
                                  TVqRotationType rotation, int interval_ms = 40) {
  IVqDataPtr r = CreateVqData();
  r->WriteGUID("SiteID", stream->GetSiteID());
  r->WriteGUID("CameraID", stream->GetCameraID());
  r->WriteUTCTime("ImageTime", 130000000000000 + interval_ms * int64_t(index));
  r->WriteInteger("OriginalSize", static_cast<int32_t>(frame->GetSize()));
  r->WriteInteger("OriginalSpeedInBps", 250000);
  r->WriteStringRaw("FrameType", "Image");
  if (key) r->WriteBoolean("KeyFrame", true);
  r->WriteBoolean("ReferenceFrame", true);
  TVqCameraDisplaySettings settings;
  settings.FRotationType = rotation;
  r->WriteVqData("DisplaySettings", settings.SaveToVideoFrame());
  r->WriteVqMem("Frame", frame);
  r->WriteVqData("Alerts");
  return r;
}

// Frames of the given compressed data in order, each referring to the one before it (the
// first, and every key frame, starts a chain).
inline std::vector<IVqVideoFramePtr> ReadFrames(const IVqVideoStreamPtr& stream, const std::vector<IVqMemPtr>& data,
                                                const std::vector<bool>& key, TVqRotationType rotation,
                                                int interval_ms = 40) {
  TVqLastReferenceFramesForTemporalIDs last;
  std::vector<IVqVideoFramePtr> frames;
  for (size_t i = 0; i < data.size(); ++i) {
    TVqLiveFrameReadParams params;
    params.LastReferenceFrames = &last;
    params.ExpectedFrameID = static_cast<int32_t>(i);
    params.PreviousFrame = frames.empty() ? nullptr : frames.back();
    frames.push_back(
        ReadVideoFrameFromStream(MakeFrameRecord(stream, data[i], int(i), key[i], rotation, interval_ms), params).Frame);
    last.SetReferenceFrame(frames.back());
  }
  return frames;
}

// The pictures painted by paint, encoded as o asks, as the custom frames a server sends.
inline std::vector<IVqMemPtr> EncodeCustomFrames(const EncodeOptions& o, const Painter& paint) {
  const TVqVideoFormat format = o.codec == AV_CODEC_ID_HEVC ? vfCustomVideoH265 : vfCustomVideoH264;
  std::vector<IVqMemPtr> frames;
  for (const Packet& p : EncodeFrames(o, paint)) {
    frames.push_back(CreateCustomVideoFrame(format, o.width, o.height, p.data(), p.size()));
  }
  return frames;
}

// A clip of `frames` pictures (a key frame every `gop`), painted by paint.
inline Clip MakeClip(int width, int height, int frames, const Painter& paint, TVqRotationType rotation = rt0,
                     AVCodecID codec = AV_CODEC_ID_H264, int gop = 30, int interval_ms = 40) {
  EncodeOptions o;
  o.codec = codec;
  o.width = width;
  o.height = height;
  o.frames = frames;
  o.gop = gop;
  const std::vector<IVqMemPtr> data = EncodeCustomFrames(o, paint);
  std::vector<bool> key;
  for (size_t i = 0; i < data.size(); ++i) key.push_back(i % size_t(gop) == 0);
  Clip clip;
  clip.Stream = MakeTestStream();
  clip.Frames = ReadFrames(clip.Stream, data, key, rotation, interval_ms);
  clip.Width = width;
  clip.Height = height;
  return clip;
}

// Decodes the transcoder's output records of one stream in order.
class OutputDecoder {
 public:
  // The record's picture in YUV 4:2:0; nullptr when the record's frame is not custom H.26x.
  IVqImagePtr Decode(const IVqDataPtr& record) {
    const IVqMemPtr frame = record->ReadVqMem("Frame");
    TVqCustomFrameHeader header;
    IVqMemPtr payload;
    if (!UnpackCustomFrame(frame, header, payload)) return nullptr;
    if (decoder_ == nullptr) decoder_ = CreateCustomVideoDecoder(frame, header.Format, pfYUV420P, 1);
    return decoder_->DecodeFrame(frame, rt0, nullptr);
  }

 private:
  IVqVideoDecoderPtr decoder_;
};

// Mean luma of a rectangle (x0, y0 inclusive; x1, y1 exclusive) of a 4:2:0 picture.
inline double RectLuma(const IVqImagePtr& picture, int x0, int y0, int x1, int y1) {
  const TAVPicture planes = picture->GetAVPicture();
  return MeanLuma(planes.data[0], planes.linesize[0], x0, y0, x1 - x0, y1 - y0);
}

// A picture of uniform brightness, so that masks show as dark boxes.
inline uint8_t Bright(int, int, int) { return 200; }

}  // namespace vq::testing
