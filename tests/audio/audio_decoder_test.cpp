/*
 * Checks audio decoding against FFmpeg: gaps in frame IDs, refused formats, the context values set
 * for a codec, and samples that must equal a reference decode. Packets from EncodeTone are wrapped
 * in frames, and DecodeFrame decodes them through a decoder pointer it takes by reference. That
 * pointer is the state carried between calls: DecodeFrame fills it when null, keeps it while the
 * format matches and replaces it otherwise, so the tests compare decoder addresses before and
 * after a call.
 */
#include "audio/audio_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/audio_packets.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace vq {
namespace {

// Copies the first data plane as raw bytes, so two decodes can be compared with ==. The length has
// no channel factor: 160 samples of 16 bits give 320 bytes, the whole frame for mono sound. The
// frame must not be null.
std::string Samples(const IVqAVFramePtr& frame) {
  const AVFrame* f = frame->GetAVFrame();
  const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format)) * f->nb_samples;
  return std::string(reinterpret_cast<const char*>(f->data[0]), static_cast<size_t>(bytes));
}

// The gap is the number of IDs skipped, counted forward from previous. ID 0 is not part of the
// cycle, so 1 follows 65535 with no gap, and 5 after 6 skips 7 to 65535 (65529 IDs) and 1 to 4,
// which makes 65533. A 0 on just one side gives 32768, while equal IDs give 0.
TEST(AudioFrameGap, GapTable) {
  struct Case {
    TVqAudioFrameID current, previous;
    int32_t gap;
  };
  const Case cases[] = {{6, 5, 0},     {8, 5, 2},  {1, 65535, 0},  {3, 65535, 2}, {5, 6, 65533},
                        {0, 0, 0},     {5, 0, 32768}, {0, 5, 32768}, {7, 7, 0},     {65535, 1, 65533}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetAudioGAPSizeInFrames(c.current, c.previous), c.gap) << c.current << " after " << c.previous;
  }
}

TEST(AudioDecoderOpen, RefusedFormatsNameTheirCodecAndNothingStaysOpen) {
  struct Case {
    TVqAudioFormat format;
    const char* message;
  };
  const Case cases[] = {
      {TVqAudioFormat::Create(TVqAudioCodec::acUnknown, 8000, 64000), "ERROR: Cannot validate audio codec (0)"},
      {TVqAudioFormat::Create(TVqAudioCodec::acUnsupported, 8000, 64000), "ERROR: Cannot validate audio codec (9)"},
      {TVqAudioFormat::Create(static_cast<TVqAudioCodec>(77), 8000, 64000), "ERROR: Cannot validate audio codec (77)"},
      {TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMU, 0, 64000), "ERROR: Invalid sample rate (0)"},
      // 16000 bit/s at 65535 Hz is no G.726 code size: FFmpeg refuses to open it.
      {TVqAudioFormat::Create(TVqAudioCodec::acG726_16_ADPCM, 65535, 16000), "ERROR: Codec open failed ("},
  };
  for (const auto& c : cases) {
    try {
      CreateAudioDecoder(c.format);
      FAIL() << c.message;
    } catch (const EVqAudioDecoder& e) {
      // Searching backwards from position 0 can match at the front only, so this is a prefix test
      // and the rest of the message stays open.
      EXPECT_EQ(e.Message().rfind(c.message, 0), 0u) << e.Message();
    }
  }
}

// The declared bit rate is 1 in every row, yet the context must show the codec's own rate, so the
// format's BitRate does not decide it. At 8000 Hz the code size is that rate divided by 8000:
// 24000 gives 3 bits, 64000 gives 8.
TEST(AudioDecoderOpen, G726BitRatesGiveTheirCodeSizes) {
  const struct {
    TVqAudioCodec codec;
    int64_t bit_rate;
    int bits;
  } cases[] = {{TVqAudioCodec::acG726_16_ADPCM, 16000, 2},
               {TVqAudioCodec::acG726_24_ADPCM, 24000, 3},
               {TVqAudioCodec::acG726_32_ADPCM, 32000, 4},
               {TVqAudioCodec::acG726_40_ADPCM, 40000, 5},
               {TVqAudioCodec::acG711_PCMA, 64000, 8}};
  for (const auto& c : cases) {
    IVqAudioDecoderPtr d = CreateAudioDecoder(TVqAudioFormat::Create(c.codec, 8000, 1));
    EXPECT_EQ(d->GetAVCodecContext()->bit_rate, c.bit_rate);
    EXPECT_EQ(d->GetAVCodecContext()->bits_per_coded_sample, c.bits);
    EXPECT_EQ(d->GetAVCodecContext()->ch_layout.nb_channels, 1);
  }
}

// Every codec of the system, encoded by FFmpeg, decodes to exactly what FFmpeg's own decoder
// makes of the same bytes, frame by frame, through one decoder that DecodeFrame keeps.
TEST(AudioDecoderDecode, MatchesFFmpegsOwnDecodeForEveryCodec) {
  struct Case {
    TVqAudioCodec codec;
    AVCodecID id;
    int rate, bit_rate, bits;
  };
  const Case cases[] = {
      {TVqAudioCodec::acG711_PCMA, AV_CODEC_ID_PCM_ALAW, 8000, 0, 8},
      {TVqAudioCodec::acG711_PCMU, AV_CODEC_ID_PCM_MULAW, 8000, 0, 8},
      {TVqAudioCodec::acG726_16_ADPCM, AV_CODEC_ID_ADPCM_G726, 8000, 16000, 2},
      {TVqAudioCodec::acG726_24_ADPCM, AV_CODEC_ID_ADPCM_G726, 8000, 24000, 3},
      {TVqAudioCodec::acG726_32_ADPCM, AV_CODEC_ID_ADPCM_G726, 8000, 32000, 4},
      {TVqAudioCodec::acG726_40_ADPCM, AV_CODEC_ID_ADPCM_G726, 8000, 40000, 5},
      {TVqAudioCodec::acAAC, AV_CODEC_ID_AAC, 16000, 32000, 0},
      {TVqAudioCodec::acPCM_S16, AV_CODEC_ID_PCM_S16LE, 8000, 0, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.codec));
    const testing::EncodedAudio enc = testing::EncodeTone(c.id, c.rate, c.bit_rate, 5 * c.rate);
    ASSERT_GE(enc.packets.size(), 5u);
    const std::vector<std::string> reference = testing::ReferenceDecode(c.id, c.rate, c.bits, enc.extradata, enc.packets);
    const TVqAudioFormat format = TVqAudioFormat::Create(c.codec, c.rate, c.bit_rate, enc.extradata);
    IVqAudioDecoderPtr decoder;
    const IVqAudioDecoder* first = nullptr;
    std::vector<std::string> ours;
    TUTCTime t = 1000;
    for (const auto& p : enc.packets) {
      IVqAudioFramePtr frame = CreateAudioFrame(t += 20, 1, format, p.data(), p.size());
      // The first call finds a null pointer and creates the decoder. Later calls must reuse it,
      // because ADPCM and AAC carry state from packet to packet and a fresh decoder could give
      // other samples.
      IVqAVFramePtr decoded = frame->DecodeFrame(decoder);
      if (first == nullptr) first = decoder.get();
      EXPECT_EQ(decoder.get(), first) << "one decoder for one format";
      // A null result is no error here: a codec may take in a packet before it has a frame to
      // give. The size check after the loop catches frames that got lost.
      if (decoded != nullptr) ours.push_back(Samples(decoded));
    }
    ASSERT_EQ(ours.size(), reference.size());
    for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], reference[i]) << "frame " << i;
  }
}

TEST(AudioDecoderDecode, AFormatChangeReplacesTheDecoderAndBadPacketsNeverRaise) {
  const testing::EncodedAudio mulaw = testing::EncodeTone(AV_CODEC_ID_PCM_MULAW, 8000, 0, 1600);
  const TVqAudioFormat f8 = TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMU, 8000, 64000);
  IVqAudioDecoderPtr decoder;
  ASSERT_NE(CreateAudioFrame(1, 1, f8, mulaw.packets[0].data(), 160)->DecodeFrame(decoder), nullptr);
  const IVqAudioDecoder* kept = decoder.get();
  ASSERT_NE(CreateAudioFrame(2, 2, f8, mulaw.packets[1].data(), 160)->DecodeFrame(decoder), nullptr);
  EXPECT_EQ(decoder.get(), kept);
  // Each entry differs from f8 in one field, but the decoder at hand is the one made for the
  // previous entry. A new entry must therefore differ from its neighbours, or the address check
  // fails.
  for (const TVqAudioFormat& other : {TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMA, 8000, 64000),
                                      TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMU, 16000, 64000),
                                      TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMU, 8000, 1),
                                      TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMU, 8000, 64000, "x")}) {
    const IVqAudioDecoder* before = decoder.get();
    IVqAudioDecoderPtr hold = decoder;  // keeps the old address from being reused
    ASSERT_NE(CreateAudioFrame(3, 3, other, mulaw.packets[2].data(), 160)->DecodeFrame(decoder), nullptr);
    EXPECT_NE(decoder.get(), before);
    EXPECT_TRUE(decoder->GetAudioFormat().IsEqual(other));
  }
  // A failed construction leaves the caller's decoder as it was.
  const IVqAudioDecoder* before = decoder.get();
  EXPECT_THROW(CreateAudioFrame(4, 4, TVqAudioFormat::Create(TVqAudioCodec::acUnknown, 8000, 0), "a", 1)->DecodeFrame(decoder),
               EVqAudioDecoder);
  EXPECT_EQ(decoder.get(), before);

  // Garbage AAC: logged and nullptr, and the decoder still decodes a good packet afterwards.
  const testing::EncodedAudio aac = testing::EncodeTone(AV_CODEC_ID_AAC, 16000, 32000, 16000);
  IVqAudioDecoderPtr a = CreateAudioDecoder(TVqAudioFormat::Create(TVqAudioCodec::acAAC, 16000, 32000, aac.extradata));
  const std::string junk(300, '\xFF');
  EXPECT_EQ(a->DecodeData(junk.data(), static_cast<int32_t>(junk.size())), nullptr);
  bool decoded = false;
  // The short circuit stops feeding packets once a frame comes out, so one good result is enough
  // and leading packets may return null.
  for (const auto& p : aac.packets) decoded = decoded || a->DecodeData(p.data(), static_cast<int32_t>(p.size())) != nullptr;
  EXPECT_TRUE(decoded);
}

TEST(AudioDecoderDecode, TheDecoderReportsTheRateItDecoded) {
  // AAC whose configuration says 16000 Hz, declared as 8000 Hz by its frames.
  const testing::EncodedAudio aac = testing::EncodeTone(AV_CODEC_ID_AAC, 16000, 32000, 16000);
  const TVqAudioFormat declared = TVqAudioFormat::Create(TVqAudioCodec::acAAC, 8000, 32000, aac.extradata);
  IVqAudioDecoderPtr decoder;
  IVqAVFramePtr got;
  // Ends at the first decoded frame. From then on the decoder reports 16000 Hz, so a further frame
  // declared as 8000 Hz would replace it before the checks below.
  for (size_t i = 0; i < aac.packets.size() && got == nullptr; ++i) {
    got = CreateAudioFrame(1, 1, declared, aac.packets[i].data(), aac.packets[i].size())->DecodeFrame(decoder);
  }
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(decoder->GetAudioFormat().SampleRate, 16000);
  // The next frame declaring 8000 Hz no longer matches: it gets a new decoder.
  const IVqAudioDecoder* before = decoder.get();
  IVqAudioDecoderPtr hold = decoder;
  CreateAudioFrame(2, 2, declared, aac.packets[1].data(), aac.packets[1].size())->DecodeFrame(decoder);
  EXPECT_NE(decoder.get(), before);
}

}  // namespace
}  // namespace vq
