/*
 * Turns encoded audio packets into FFmpeg frames and measures gaps between frame IDs. The
 * constructor runs OpenCodec, which checks the format, fills a codec context and opens it.
 * DecodeData then lends the caller's bytes to one reusable packet, sends it, takes the first frame
 * and drains the rest into a spare frame. The packet, spare frame and context are shared by the
 * calls on one decoder, so the calls must not overlap.
 */
#include "audio/audio_decoder.h"

#include <cstring>

#include "core/debug_log.h"
#include "video/av_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace vq {

namespace {

// No audio the system carries comes near this; a rate from a hostile header stops here.
constexpr int32_t kMaxAudioSampleRate = 384000;

class TVqAVFrame final : public IVqAVFrame {
 public:
  TVqAVFrame() : FAVFrame(av_frame_alloc()) { CheckAVAllocated(FAVFrame); }
  ~TVqAVFrame() override { av_frame_free(&FAVFrame); }
  TVqAVFrame(const TVqAVFrame&) = delete;
  TVqAVFrame& operator=(const TVqAVFrame&) = delete;
  AVFrame* GetAVFrame() const override { return FAVFrame; }

 private:
  AVFrame* FAVFrame;
};

class TVqAudioDecoder final : public IVqAudioDecoder {
 public:
  explicit TVqAudioDecoder(const TVqAudioFormat& format)
      : FAudioFormat(format), FPacket(av_packet_alloc()), FSpare(av_frame_alloc()) {
    // A constructor that throws never reaches its destructor, so the packet and spare frame are
    // released here. The context needs no mention: OpenCodec closes it before each of its own
    // throws that follow its allocation.
    try {
      CheckAVAllocated(FPacket);
      CheckAVAllocated(FSpare);
      OpenCodec();
    } catch (...) {
      av_packet_free(&FPacket);
      av_frame_free(&FSpare);
      throw;
    }
  }
  ~TVqAudioDecoder() override {
    CloseCodec();
    av_packet_free(&FPacket);
    av_frame_free(&FSpare);
  }
  TVqAudioDecoder(const TVqAudioDecoder&) = delete;
  TVqAudioDecoder& operator=(const TVqAudioDecoder&) = delete;

  TVqAudioFormat GetAudioFormat() const override { return FAudioFormat; }
  AVCodecContext* GetAVCodecContext() const override { return FAVCodecContext; }

  IVqAVFramePtr DecodeData(const void* data, int32_t size) override {
    if (size < 0) return nullptr;
    // The temporary lives until the end of this full expression, so the packet's borrowed pointer
    // stays valid through the whole nested call.
    return DecodeData(TVqAVPaddedData(data, static_cast<size_t>(size)));
  }

  IVqAVFramePtr DecodeData(const TVqAVPaddedData& data) override {
    // The packet borrows the padded buffer: FFmpeg reads at most the 64 zero bytes past it.
    FPacket->data = const_cast<uint8_t*>(data.GetData());
    // An empty buffer still gives a non-null data pointer, to its padding, so it does not form the
    // null packet that would switch FFmpeg into draining mode.
    FPacket->size = data.GetDataSize();
    auto frame = std::make_shared<TVqAVFrame>();
    int result = avcodec_send_packet(FAVCodecContext, FPacket);
    // The buffer belongs to the caller and may be gone after the return, so the reusable packet
    // must not keep its address.
    FPacket->data = nullptr;
    FPacket->size = 0;
    bool got = false;
    // EAGAIN from the send means that output is waiting to be read, so it goes on to the receive
    // step instead of counting as a failure.
    if (result >= 0 || result == AVERROR(EAGAIN)) {
      const int received = avcodec_receive_frame(FAVCodecContext, frame->GetAVFrame());
      if (received == 0) {
        got = true;
        result = 0;
      } else if (received != AVERROR(EAGAIN)) {
        result = received;
      } else {
        // EAGAIN here means that the decoder wants more input first. That is no error, so the call
        // ends with the "no frame" message rather than the failure code.
        result = 0;
      }
    }
    // One packet gives at most one frame: whatever else the decoder holds from it is let go, so
    // the next packet is never refused because of this one.
    if (result >= 0) {
      // The loop ends at the first non-zero result, normally EAGAIN, and after 64 frames at the
      // latest, so a decoder that keeps producing cannot hold the caller here.
      for (int i = 0; i < 64 && avcodec_receive_frame(FAVCodecContext, FSpare) == 0; ++i) av_frame_unref(FSpare);
    }
    if (result < 0) {
      DebugPrintFmt("ERROR: Decode failed (%d)", result);
      return nullptr;
    }
    if (!got) {
      DebugPrint("LGotFrame = 0");
      return nullptr;
    }
    // GetAudioFormat reports this rate from now on, and TVqAudioFrame::DecodeFrame compares that
    // report with the next frame's format when it chooses whether to keep the decoder.
    FAudioFormat.SampleRate = frame->GetAVFrame()->sample_rate;
    if (FAVCodecContext->extradata_size > 0) {
      FAudioFormat.ExtraData.assign(reinterpret_cast<const char*>(FAVCodecContext->extradata),
                                    static_cast<size_t>(FAVCodecContext->extradata_size));
    }
    return frame;
  }

 private:
  // The codec and sample rate are checked before anything is allocated. Once the context exists, a
  // failure must call CloseCodec before it throws.
  void OpenCodec() {
    CloseCodec();
    const int32_t codec_id = GetAudioCodecID(FAudioFormat.AudioCodec);
    if (codec_id == 0) {
      throw EVqAudioDecoder("ERROR: Cannot validate audio codec (" +
                            std::to_string(static_cast<int>(FAudioFormat.AudioCodec)) + ")");
    }
    // The rate is also the divisor for bits_per_coded_sample below, so zero has to be refused
    // here.
    if (FAudioFormat.SampleRate <= 0 || FAudioFormat.SampleRate > kMaxAudioSampleRate) {
      throw EVqAudioDecoder("ERROR: Invalid sample rate (" + std::to_string(FAudioFormat.SampleRate) + ")");
    }
    FAVCodec = avcodec_find_decoder(static_cast<AVCodecID>(codec_id));
    if (FAVCodec == nullptr) throw EVqAudioDecoder("ERROR: Cannot initialize codec (" + std::to_string(codec_id) + ")");
    FAVCodecContext = avcodec_alloc_context3(FAVCodec);
    if (FAVCodecContext == nullptr) {
      FAVCodec = nullptr;
      throw EVqAudioDecoder("ERROR: Cannot allocate codec context");
    }
    // These fixed rates matter through the division below: at 8000 Hz, 16000, 24000, 32000 and
    // 40000 bit/s give 2, 3, 4 and 5 bits per sample. The four G.726 variants share one FFmpeg
    // codec ID, and this is what tells them apart.
    switch (FAudioFormat.AudioCodec) {
      case TVqAudioCodec::acG711_PCMU:
      case TVqAudioCodec::acG711_PCMA: FAVCodecContext->bit_rate = 64000; break;
      case TVqAudioCodec::acG726_16_ADPCM: FAVCodecContext->bit_rate = 16000; break;
      case TVqAudioCodec::acG726_24_ADPCM: FAVCodecContext->bit_rate = 24000; break;
      case TVqAudioCodec::acG726_32_ADPCM: FAVCodecContext->bit_rate = 32000; break;
      case TVqAudioCodec::acG726_40_ADPCM: FAVCodecContext->bit_rate = 40000; break;
      case TVqAudioCodec::acAAC:
        if (FAudioFormat.ExtraData.empty()) {
          FAVCodecContext->bit_rate = FAudioFormat.BitRate;
        } else {
          const size_t n = FAudioFormat.ExtraData.size();
          // The block must come from FFmpeg's allocator because avcodec_free_context frees it with
          // the context. Zeroed allocation also supplies the padding that FFmpeg requires after
          // extradata.
          FAVCodecContext->extradata = static_cast<uint8_t*>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
          if (FAVCodecContext->extradata == nullptr) {
            CloseCodec();
            throw EVqAudioDecoder("ERROR: Cannot allocate codec context");
          }
          std::memcpy(FAVCodecContext->extradata, FAudioFormat.ExtraData.data(), n);
          FAVCodecContext->extradata_size = static_cast<int>(n);
        }
        break;
      default: break;
    }
    FAVCodecContext->codec_id = FAVCodec->id;
    FAVCodecContext->codec = FAVCodec;
    av_channel_layout_uninit(&FAVCodecContext->ch_layout);
    // Mono is the starting layout; a decoder such as AAC can replace it with what the stream
    // declares.
    FAVCodecContext->ch_layout = AVChannelLayout AV_CHANNEL_LAYOUT_MONO;
    FAVCodecContext->sample_rate = FAudioFormat.SampleRate;
    FAVCodecContext->bits_per_coded_sample =
        static_cast<int>(FAVCodecContext->bit_rate / FAudioFormat.SampleRate);
    // This is a request that a decoder may ignore, so the format of a decoded frame has to be read
    // from the frame itself.
    FAVCodecContext->request_sample_fmt = AV_SAMPLE_FMT_S16;
    const int32_t result = AVCodecOpen2(FAVCodecContext, FAVCodec, nullptr);
    if (result != 0) {
      CloseCodec();
      throw EVqAudioDecoder("ERROR: Codec open failed (" + std::to_string(result) + ")");
    }
  }

  // Can be called repeatedly: avcodec_free_context sets the pointer to null, so a second call
  // finds nothing to close. OpenCodec relies on this for its first call.
  void CloseCodec() {
    if (FAVCodecContext != nullptr) {
      AVCodecClose(FAVCodecContext);
      avcodec_free_context(&FAVCodecContext);
    }
    FAVCodec = nullptr;
  }

  TVqAudioFormat FAudioFormat;
  // Points to FFmpeg's static codec description, so it is cleared but not freed.
  const AVCodec* FAVCodec = nullptr;
  AVCodecContext* FAVCodecContext = nullptr;
  AVPacket* FPacket;  // reused for every packet: it only ever borrows a frame's buffer
  AVFrame* FSpare;    // takes the frames beyond the first of one packet
};

}  // namespace

IVqAVFramePtr CreateAVFrame() { return std::make_shared<TVqAVFrame>(); }

IVqAudioDecoderPtr CreateAudioDecoder(const TVqAudioFormat& format) {
  return std::make_shared<TVqAudioDecoder>(format);
}

// IDs are widened to int before the arithmetic, so the sums cannot overflow. From 7 to 10 the gap
// is 10 - 7 - 1 = 2. Across the wrap, from 65534 to 3, it is 3 + 65534 - 65534 = 3: IDs 65535, 1
// and 2. A step back is read as a wrap too, so 10 followed by 9 gives 65533.
int32_t GetAudioGAPSizeInFrames(TVqAudioFrameID current, TVqAudioFrameID previous) {
  if (current == InvalidAudioFrameID && previous == InvalidAudioFrameID) return 0;
  if (current == InvalidAudioFrameID || previous == InvalidAudioFrameID) return 32768;
  if (current == previous) return 0;
  if (current > previous) return current - previous - 1;
  // The IDs wrapped: 65535 -> 1 is the next frame, so the gap skips the unused 0.
  return current + 65534 - previous;
}

}  // namespace vq
