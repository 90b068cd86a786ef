#include "audio/audio_resampler.h"

#include <cmath>
#include <cstring>

#include "core/debug_log.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace vq {

namespace {

// Decoded frames of the system's codecs hold a few thousand samples; a frame claiming more
// than this is not resampled (it could only come from a broken decoder state).
constexpr int64_t kMaxResampledSamples = 1 << 22;

// The converter of the last conversion of this thread, kept for the next: building one computes
// its filter bank, which costs more than converting a 20 ms frame. swr_init on a kept converter
// with the same rates reuses the bank and resets every sample of state, so each frame is still
// converted as if by a fresh converter.
class TCachedSwr {
 public:
  ~TCachedSwr() { swr_free(&ctx_); }

  SwrContext* Get(const AVChannelLayout& in_layout, int in_format, int in_rate, int out_rate) {
    const bool same = ctx_ != nullptr && in_format_ == in_format && in_rate_ == in_rate && out_rate_ == out_rate &&
                      av_channel_layout_compare(&in_layout_, &in_layout) == 0;
    if (!same) {
      swr_free(&ctx_);
      av_channel_layout_uninit(&in_layout_);
      if (av_channel_layout_copy(&in_layout_, &in_layout) < 0) throw EVqAudioResampler("Cannot allocate SwrContext");
      AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
      if (swr_alloc_set_opts2(&ctx_, &mono, AV_SAMPLE_FMT_S16, out_rate, &in_layout_,
                              static_cast<AVSampleFormat>(in_format), in_rate, 0, nullptr) < 0 ||
          ctx_ == nullptr) {
        swr_free(&ctx_);
        throw EVqAudioResampler("Cannot allocate SwrContext");
      }
      in_format_ = in_format;
      in_rate_ = in_rate;
      out_rate_ = out_rate;
    }
    if (swr_init(ctx_) < 0) {
      swr_free(&ctx_);
      throw EVqAudioResampler("Cannot initialize SwrContext");
    }
    return ctx_;
  }

 private:
  SwrContext* ctx_ = nullptr;
  AVChannelLayout in_layout_{};
  int in_format_ = -1, in_rate_ = 0, out_rate_ = 0;
};

thread_local TCachedSwr tCachedSwr;

}  // namespace

std::string TVqAudioResampler::ResampleFrame(const IVqAVFramePtr& frame, uint32_t in_rate, uint32_t out_rate) {
  if (frame == nullptr) return {};
  const AVFrame* f = frame->GetAVFrame();
  if (f == nullptr || f->data[0] == nullptr || f->nb_samples <= 0) return {};
  if (in_rate == out_rate && f->format == AV_SAMPLE_FMT_S16 && f->ch_layout.nb_channels == 1) {
    return std::string(reinterpret_cast<const char*>(f->data[0]), static_cast<size_t>(f->nb_samples) * 2);
  }
  if (in_rate == 0 || out_rate == 0 || in_rate > INT32_MAX || out_rate > INT32_MAX) return {};
  SwrContext* swr = tCachedSwr.Get(f->ch_layout, f->format, static_cast<int>(in_rate), static_cast<int>(out_rate));
  const int64_t n = av_rescale_rnd(swr_get_delay(swr, in_rate) + f->nb_samples, out_rate, in_rate, AV_ROUND_UP);
  if (n <= 0 || n > kMaxResampledSamples) {
    DebugPrintFmt("Audio resampling: %lld samples refused", static_cast<long long>(n));
    return {};
  }
  std::string out(static_cast<size_t>(n) * 2, '\0');
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  int done = swr_convert(swr, &dst, static_cast<int>(n), const_cast<const uint8_t**>(f->extended_data),
                         f->nb_samples);
  if (done < 0) return out;
  // Drain what the filter still holds into the rest; the rest stays silent if it gives no more.
  while (done < n) {
    uint8_t* rest = dst + static_cast<size_t>(done) * 2;
    const int more = swr_convert(swr, &rest, static_cast<int>(n - done), nullptr, 0);
    if (more <= 0) break;
    done += more;
  }
  return out;
}

int32_t TVqAudioPeakValue::PeakValueInPercent() const {
  const int32_t a = std::abs(static_cast<int32_t>(MaxValue));
  const int32_t b = std::abs(static_cast<int32_t>(MinValue));
  return (a > b ? a : b) * 100 / 32768;
}

int16_t TVqSoundDetection::GetGammaCorrectedValue(int16_t value) {
  const double v = value;
  const double r = v >= 0 ? 32768.0 * std::pow(v / 32768.0, 0.7) : -32768.0 * std::pow(v / -32768.0, 0.7);
  // -32768 maps to itself; 32767 gives 32767.3, cut to 32767, so the result always fits.
  return static_cast<int16_t>(std::trunc(r));
}

int32_t TVqSoundDetection::CalculateRMSValue(const std::string& samples_s16le, TVqAudioPeakValue& peak) {
  peak = TVqAudioPeakValue::Zero();
  const size_t n = samples_s16le.size() / 2;
  if (n == 0) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(samples_s16le.data());
  int16_t lo = INT16_MAX;
  int16_t hi = INT16_MIN;
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto s = static_cast<int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (s < lo) lo = s;
    if (s > hi) hi = s;
    sum += static_cast<uint64_t>(static_cast<int64_t>(s) * s);
  }
  peak.MinValue = lo;
  peak.MaxValue = hi;
  if (sum == 0) return 0;
  const auto rms = static_cast<int32_t>(std::nearbyint(std::sqrt(static_cast<double>(sum) / static_cast<double>(n))));
  peak.MinValue = GetGammaCorrectedValue(peak.MinValue);
  peak.MaxValue = GetGammaCorrectedValue(peak.MaxValue);
  return rms;
}

int32_t TVqSoundDetection::CalculateRMSValue(const std::string& samples_s16le) {
  TVqAudioPeakValue peak;
  return CalculateRMSValue(samples_s16le, peak);
}

}  // namespace vq
