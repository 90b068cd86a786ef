// Re-encodes one audio source for a file stream: frames are decoded, converted to the
// encoder's sample format, rate and channels, queued in a FIFO and cut into frames of the
// output encoder, while a millisecond clock of the queued samples gives the packets continuous
// times. Every FFmpeg failure is logged and makes the step yield no packets; nothing raises.
// One thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "audio/audio_decoder.h"

struct AVAudioFifo;
struct AVCodecContext;
struct AVPacket;
struct AVStream;
struct SwrContext;

namespace vq {

using TAVPacketArray = std::vector<AVPacket*>;

class TVqAudioTranscoder {
 public:
  // The packets of one Transcode call live in a store of this many, reused by the next call.
  static constexpr size_t kPacketStore = 16;

  TVqAudioTranscoder();
  ~TVqAudioTranscoder();
  TVqAudioTranscoder(const TVqAudioTranscoder&) = delete;
  TVqAudioTranscoder& operator=(const TVqAudioTranscoder&) = delete;

  // Opens an encoder for the stream's codec at the source's sample rate (AAC: float planar at
  // 6 bit/s per sample and channel; others: S16 at the source's bit rate) and copies its
  // parameters into the stream. channels above 0 replace the default of 1.
  void Initialize(AVStream* stream, const TVqAudioFormat& format, int32_t channels);
  bool IsValid() const { return FValid; }

  // Decodes, converts and queues the frame, then encodes every whole encoder frame the FIFO
  // holds. With packets, packet_time becomes the time of the first sample they hold. The
  // packets stay valid until the next call.
  TAVPacketArray Transcode(const IVqAudioFramePtr& frame, TUTCTime& packet_time);
  // Advances the clock for samples written without the FIFO (pass-through).
  void UpdateFIFOTimes(TUTCTime& frame_time, int32_t sample_count);
  // Drops the queued samples; the clock runs on.
  void ClearFIFO();
  IVqAVFramePtr DecodeFrame(const IVqAudioFramePtr& frame);
  void Deinitialize();

  double FIFOTimeStart() const { return FFIFOTimeStart; }
  double FIFOTimeEnd() const { return FFIFOTimeEnd; }
  int32_t FIFOSize() const;
  AVCodecContext* OutputContext() const { return FOutputContext; }

 private:
  // The number of converted samples queued, or -1.
  int32_t DecodeConvertAndStore(const IVqAudioFramePtr& frame);
  bool EnsureResamplerCreated();
  bool PrimeEncoder();
  bool ReadEncodeFrame(TAVPacketArray& out);
  bool EncodeFrame(AVFrame* frame, TAVPacketArray& out);
  void FreePackets();

  AVAudioFifo* FFIFO = nullptr;
  bool FValid = false;
  IVqAudioDecoderPtr FDecoder;
  IVqAudioDecoderPtr FResamplerDecoder;  // the decoder the resampler was made for
  uint32_t FSampleRate = 48000;
  std::array<AVPacket*, kPacketStore> FLastPackets{};
  double FFIFOTimeEnd = 0;
  double FFIFOTimeStart = 0;
  int32_t FOutputChannels = 1;
  size_t FCurPacketIndex = 0;
  AVCodecContext* FOutputContext = nullptr;
  SwrContext* FResampleContext = nullptr;
  double FPrimedMs = 0;  // the silence given to fill the encoder's look-ahead
};

}  // namespace vq
