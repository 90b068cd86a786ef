// Decoding encoded audio frames with FFmpeg, and the frame-ID gap rule.
//
// A decoder is opened for one audio format and reused while the frames of its source keep that
// format (IVqAudioFrame::DecodeFrame swaps it otherwise). A decoder and the frames it returns
// belong to one thread at a time; codec contexts open and close under the process-wide codec lock
// (video/av_codec.h), decoding runs outside it.
#pragma once

#include <memory>

#include "audio/audio_frame.h"

struct AVCodecContext;
struct AVFrame;

namespace vq {

VQ_DECLARE_EXCEPTION(EVqAudioDecoder, Exception);

// Owns one decoded FFmpeg frame.
class IVqAVFrame {
 public:
  virtual ~IVqAVFrame() = default;
  virtual AVFrame* GetAVFrame() const = 0;
};

IVqAVFramePtr CreateAVFrame();

class IVqAudioDecoder {
 public:
  virtual ~IVqAudioDecoder() = default;
  // The format the decoder was opened for, its sample rate and extra data updated from what it
  // has decoded.
  virtual TVqAudioFormat GetAudioFormat() const = 0;
  // Copies the bytes into a padded buffer and decodes that.
  virtual IVqAVFramePtr DecodeData(const void* data, int32_t size) = 0;
  // Decodes a padded buffer in place. At most one frame per packet; decoding errors are logged
  // ("ERROR: Decode failed (<code>)", "LGotFrame = 0") and give nullptr, never raise, and the
  // decoder stays usable.
  virtual IVqAVFramePtr DecodeData(const TVqAVPaddedData& data) = 0;
  // The codec context, whose sample format, rate and channel layout describe decoded frames.
  virtual AVCodecContext* GetAVCodecContext() const = 0;
};

// Opens a decoder for the format. Failures raise EVqAudioDecoder ("ERROR: Cannot validate audio
// codec (<codec>)", "ERROR: Cannot initialize codec (<FFmpeg ID>)", "ERROR: Cannot allocate codec
// context", "ERROR: Codec open failed (<code>)"); a sample rate outside 1..384000 is refused
// before FFmpeg sees it.
IVqAudioDecoderPtr CreateAudioDecoder(const TVqAudioFormat& format);

// The frames missing between the frame last taken from a source (previous) and the one now taken
// (current): 0 when contiguous, including the wrap 65535 -> 1; 32768 when exactly one of them has
// no ID.
int32_t GetAudioGAPSizeInFrames(TVqAudioFrameID current, TVqAudioFrameID previous);

}  // namespace vq
