#include "audio/audio_transcoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio_resampler.h"
#include "support/audio_packets.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace vq {
namespace {

// A file's audio stream for the transcoder to fill in (no file is written).
class StreamHolder {
 public:
  explicit StreamHolder(AVCodecID codec) : ctx_(avformat_alloc_context()) {
    stream_ = avformat_new_stream(ctx_, nullptr);
    stream_->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    stream_->codecpar->codec_id = codec;
  }
  ~StreamHolder() { avformat_free_context(ctx_); }
  StreamHolder(const StreamHolder&) = delete;
  StreamHolder& operator=(const StreamHolder&) = delete;
  AVStream* get() const { return stream_; }

 private:
  AVFormatContext* ctx_;
  AVStream* stream_;
};

std::string S16(std::initializer_list<int> samples) {
  std::string out;
  for (int s : samples) {
    out.push_back(static_cast<char>(s & 0xFF));
    out.push_back(static_cast<char>((s >> 8) & 0xFF));
  }
  return out;
}

// One decoded frame of mono S16 samples at 8000 Hz.
IVqAVFramePtr PcmFrame(const std::vector<int16_t>& samples, int rate = 8000) {
  IVqAudioDecoderPtr d = CreateAudioDecoder(TVqAudioFormat::Create(TVqAudioCodec::acPCM_S16, rate, rate * 16));
  IVqAVFramePtr f = d->DecodeData(samples.data(), static_cast<int32_t>(samples.size() * 2));
  EXPECT_NE(f, nullptr);
  return f;
}

TEST(AudioSoundLevel, RmsAndGammaPeakVectors) {
  TVqAudioPeakValue peak;
  EXPECT_EQ(TVqSoundDetection::CalculateRMSValue(S16({1000, -1000}), peak), 1000);
  EXPECT_EQ(peak.MaxValue, 2848);
  EXPECT_EQ(peak.MinValue, -2848);
  EXPECT_EQ(TVqSoundDetection::CalculateRMSValue(S16({3, 4}), peak), 4);  // sqrt(12.5) rounds to 4
  EXPECT_EQ(TVqSoundDetection::CalculateRMSValue(S16({}), peak), 0);
  EXPECT_EQ(peak.MaxValue, 0);
  EXPECT_EQ(TVqSoundDetection::CalculateRMSValue(S16({0, 0, 0}), peak), 0);
  EXPECT_EQ(TVqSoundDetection::CalculateRMSValue(S16({-32768, 32767})), 32768);
  EXPECT_EQ(TVqSoundDetection::GetGammaCorrectedValue(-32768), -32768);
  EXPECT_EQ(TVqSoundDetection::GetGammaCorrectedValue(32767), 32767);
  EXPECT_EQ((TVqAudioPeakValue{-32768, 0}).PeakValueInPercent(), 100);
  EXPECT_EQ((TVqAudioPeakValue{-2848, 2848}).PeakValueInPercent(), 8);
  EXPECT_EQ(TVqAudioPeakValue::Zero().PeakValueInPercent(), 0);
}

TEST(AudioResampler, SameRateCopiesAndFourTimesTheRateGivesFourTimesTheSamples) {
  std::vector<int16_t> tone = testing::TestTone(8000, 160);
  IVqAVFramePtr f = PcmFrame(tone);
  const std::string same = TVqAudioResampler::ResampleFrame(f, 8000, 8000);
  EXPECT_EQ(same, std::string(reinterpret_cast<const char*>(tone.data()), tone.size() * 2));
  EXPECT_EQ(TVqAudioResampler::ConvertAudioToS16LE(f), same);
  const std::string up = TVqAudioResampler::ResampleFrame(f, 8000, 32000);
  // A fresh resampler has no delay: exactly four times the samples, the tone's level kept.
  EXPECT_EQ(up.size(), 4 * same.size());
  const int32_t rms_in = TVqSoundDetection::CalculateRMSValue(same);
  const int32_t rms_up = TVqSoundDetection::CalculateRMSValue(up);
  EXPECT_NEAR(rms_up, rms_in, rms_in / 10);
  // Each frame converts as if by a fresh converter: nothing of one call leaks into the next,
  // whatever was converted in between.
  EXPECT_EQ(TVqAudioResampler::ResampleFrame(f, 8000, 32000), up);
  EXPECT_EQ(TVqAudioResampler::ResampleFrame(f, 8000, 16000).size(), 2 * same.size());
  EXPECT_EQ(TVqAudioResampler::ResampleFrame(PcmFrame(testing::TestTone(8000, 160, 1000.0)), 8000, 32000).size(),
            up.size());
  EXPECT_EQ(TVqAudioResampler::ResampleFrame(f, 8000, 32000), up);
  EXPECT_TRUE(TVqAudioResampler::ResampleFrame(nullptr, 8000, 32000).empty());
  EXPECT_TRUE(TVqAudioResampler::ResampleFrame(CreateAVFrame(), 8000, 32000).empty());
}

TEST(AudioTranscoder, UpdateFIFOTimesVectors) {
  StreamHolder stream(AV_CODEC_ID_PCM_S16LE);
  TVqAudioTranscoder t;
  t.Initialize(stream.get(), TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMU, 8000, 128000), 1);
  ASSERT_TRUE(t.IsValid());
  TUTCTime time = 1000;
  t.UpdateFIFOTimes(time, 320);
  EXPECT_EQ(time, 1000);
  EXPECT_EQ(t.FIFOTimeStart(), 1040);
  EXPECT_EQ(t.FIFOTimeEnd(), 1040);
  t.UpdateFIFOTimes(time, 320);
  EXPECT_EQ(time, 1040);
  EXPECT_EQ(t.FIFOTimeStart(), 1080);
  EXPECT_EQ(t.FIFOTimeEnd(), 1080);
}

TEST(AudioTranscoder, G711IntoAacQueuesUntilAWholeEncoderFrameAndKeepsTheFirstSamplesTime) {
  const testing::EncodedAudio mulaw = testing::EncodeTone(AV_CODEC_ID_PCM_MULAW, 8000, 0, 8000);
  const TVqAudioFormat format = TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMU, 8000, 64000);
  StreamHolder stream(AV_CODEC_ID_AAC);
  TVqAudioTranscoder t;
  t.Initialize(stream.get(), format, 0);
  ASSERT_TRUE(t.IsValid());
  EXPECT_EQ(stream.get()->codecpar->sample_rate, 8000);
  EXPECT_EQ(stream.get()->codecpar->bit_rate, 48000);  // 6 bit/s per sample and channel
  EXPECT_GT(stream.get()->codecpar->extradata_size, 0);
  const TUTCTime start = 13348540800000;
  size_t first_packets_at = 0;
  TUTCTime first_time = 0;
  std::vector<TUTCTime> times;
  for (size_t i = 0; i < 40; ++i) {
    IVqAudioFramePtr frame = CreateAudioFrame(start + 20 * static_cast<TUTCTime>(i), static_cast<TVqAudioFrameID>(i + 1),
                                              format, mulaw.packets[i].data(), mulaw.packets[i].size());
    TUTCTime packet_time = frame->GetFrameTime();
    const TAVPacketArray packets = t.Transcode(frame, packet_time);
    if (i < 6) {
      EXPECT_TRUE(packets.empty()) << i;
      EXPECT_EQ(t.FIFOSize(), static_cast<int32_t>(160 * (i + 1))) << i;
    }
    if (i == 6) {
      EXPECT_EQ(t.FIFOSize(), 1120 - 1024);  // the seventh frame: one 1024-sample read
    }
    if (!packets.empty()) {
      if (first_packets_at == 0) {
        first_packets_at = i + 1;
        first_time = packet_time;
      }
      for (AVPacket* p : packets) EXPECT_GT(p->size, 0);
      times.push_back(packet_time);
    } else {
      EXPECT_EQ(packet_time, frame->GetFrameTime()) << "no packets leave the time as it was";
    }
  }
  // AAC looks one frame ahead; the encoder is primed with one frame of silence, so the seventh
  // G.711 frame (the first whole encoder frame) yields the first packet. Its time is that of the
  // silence, one encoder frame (128 ms) before the first sample, which is what the next packet
  // carries: the sound decodes where an unprimed encoder would have put it.
  EXPECT_EQ(first_packets_at, 7u);
  EXPECT_EQ(first_time, start - 128);
  // Later packets follow at 1024 samples (128 ms) each, one per 6.4 frames of 160 samples.
  ASSERT_GE(times.size(), 5u);
  for (size_t k = 1; k < times.size(); ++k) EXPECT_EQ(times[k] - times[k - 1], 128) << k;
  EXPECT_EQ(times[1], start);
}

TEST(AudioTranscoder, PcmOutputGivesOnePacketOfEverythingQueued) {
  const testing::EncodedAudio alaw = testing::EncodeTone(AV_CODEC_ID_PCM_ALAW, 8000, 0, 1600);
  const TVqAudioFormat format = TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMA, 8000, 128000);
  StreamHolder stream(AV_CODEC_ID_PCM_S16LE);
  TVqAudioTranscoder t;
  t.Initialize(stream.get(), format, 1);
  ASSERT_TRUE(t.IsValid());
  TUTCTime time = 5000;
  for (int i = 0; i < 3; ++i) {
    IVqAudioFramePtr frame = CreateAudioFrame(time, 1, format, alaw.packets[static_cast<size_t>(i)].data(), 160);
    TUTCTime packet_time = 5000 + 20 * i;
    const TAVPacketArray packets = t.Transcode(frame, packet_time);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]->size, 320);
    EXPECT_EQ(packet_time, 5000 + 20 * i);
    EXPECT_EQ(t.FIFOSize(), 0);
  }
  // A frame that cannot be decoded yields nothing and leaves the time alone.
  TUTCTime untouched = 42;
  EXPECT_TRUE(t.Transcode(CreateAudioFrame(1, 1, TVqAudioFormat::Create(TVqAudioCodec::acUnknown, 8000, 0), "ab", 2),
                          untouched)
                  .empty());
  EXPECT_EQ(untouched, 42);
  t.ClearFIFO();
  EXPECT_EQ(t.FIFOSize(), 0);
}

}  // namespace
}  // namespace vq
