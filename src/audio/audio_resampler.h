// Decoded audio into what the player and the level meters read: mono signed 16-bit
// little-endian samples at a given rate (libswresample), and the loudness (RMS) and
// gamma-corrected peaks of such samples. Neither keeps state between calls.
#pragma once

#include <cstdint>
#include <string>

#include "audio/audio_decoder.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqAudioResampler, Exception);

class TVqAudioResampler {
 public:
  // The frame as mono S16LE samples at out_rate, read as in_rate. An empty frame gives no
  // bytes; the same rate with mono S16 samples is a plain copy. The result holds the samples
  // the rate change gives plus the resampler's delay, rounded up; samples the resampler never
  // gives stay 0. Raises EVqAudioResampler "Cannot allocate SwrContext" / "Cannot initialize
  // SwrContext" when the converter cannot be made.
  static std::string ResampleFrame(const IVqAVFramePtr& frame, uint32_t in_rate, uint32_t out_rate);
  // ResampleFrame at 8000 Hz in and out.
  static std::string ConvertAudioToS16LE(const IVqAVFramePtr& frame) { return ResampleFrame(frame, 8000, 8000); }
};

struct TVqAudioPeakValue {
  int16_t MinValue = 0;
  int16_t MaxValue = 0;

  // max(|MaxValue|, |MinValue|) * 100 div 32768.
  int32_t PeakValueInPercent() const;
  static TVqAudioPeakValue Zero() { return {}; }
};

class TVqSoundDetection {
 public:
  // The RMS of the S16LE samples, rounded; the peaks are the extremes after the display gamma
  // (32768 * (v / 32768)^0.7, sign kept). Empty or silent input gives 0.
  static int32_t CalculateRMSValue(const std::string& samples_s16le, TVqAudioPeakValue& peak);
  static int32_t CalculateRMSValue(const std::string& samples_s16le);
  static int16_t GetGammaCorrectedValue(int16_t value);
};

}  // namespace vq
