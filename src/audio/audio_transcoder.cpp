/*
 * Re-encodes source audio frames into packets of the codec that the output stream names.
 * Initialize opens the encoder, writes its parameters back to the stream and feeds it one frame of
 * silence; only then does Transcode do any work. Each Transcode call decodes one source frame,
 * converts it to the encoder's rate, layout and sample format, appends it to a FIFO, and cuts
 * encoder-sized frames from that FIFO. Packets live in a fixed store owned by the object, so the
 * pointers handed out last only until the store is next freed. Packet times come from counting
 * samples, starting at the time of the first frame.
 */
#include "audio/audio_transcoder.h"

#include <cmath>

#include "core/debug_log.h"
#include "video/av_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace vq {

namespace {

// One decoded frame of the system's codecs converts to a few thousand samples; a count beyond
// this is refused rather than allocated.
constexpr int64_t kMaxConvertedSamples = 1 << 22;

void Fail(const char* text) { DebugPrint(text); }

}  // namespace

TVqAudioTranscoder::TVqAudioTranscoder() = default;

TVqAudioTranscoder::~TVqAudioTranscoder() { Deinitialize(); }

// Each failure returns with FValid still false, so Transcode gives nothing; whatever was built by
// then is released by the next Deinitialize. With channels at 0 or below, the previous
// FOutputChannels is kept.
void TVqAudioTranscoder::Initialize(AVStream* stream, const TVqAudioFormat& format, int32_t channels) {
  Deinitialize();
  if (channels > 0) FOutputChannels = channels;
  FSampleRate = format.SampleRate > 0 ? static_cast<uint32_t>(format.SampleRate) : 0;
  // The limit of 8 matches the plane pointers in AVFrame::data: ReadEncodeFrame reads the FIFO
  // through that array, and planar output needs one pointer per channel.
  if (stream == nullptr || stream->codecpar == nullptr || FSampleRate == 0 || FOutputChannels > 8) {
    Fail("Could not initialize the audio encoder.");
    return;
  }
  const AVCodec* codec = avcodec_find_encoder(stream->codecpar->codec_id);
  if (codec == nullptr) {
    Fail("Could not find the audio encoder.");
    return;
  }
  FOutputContext = avcodec_alloc_context3(codec);
  if (FOutputContext == nullptr) {
    Fail("Could not allocate an encoding context.");
    return;
  }
  av_channel_layout_default(&FOutputContext->ch_layout, FOutputChannels);
  FOutputContext->sample_rate = static_cast<int>(FSampleRate);
  FOutputContext->time_base = AVRational{1, static_cast<int>(FSampleRate)};
  if (codec->id == AV_CODEC_ID_AAC) {
    FOutputContext->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // 6144 bits per 1024 samples is 6 bits per sample and channel: stereo at 48000 Hz gives 12 *
    // 48000 = 576000 bit/s.
    FOutputContext->bit_rate = static_cast<int64_t>(FOutputChannels * 6144 / 1024) * FSampleRate;
    FOutputContext->sample_fmt = AV_SAMPLE_FMT_FLTP;
  } else {
    FOutputContext->bit_rate = format.BitRate;
    FOutputContext->sample_fmt = AV_SAMPLE_FMT_S16;
  }
  if (AVCodecOpen2(FOutputContext, codec, nullptr) < 0) {
    Fail("Could not open output codec.");
    return;
  }
  // One sample is only a starting size; DecodeConvertAndStore grows the FIFO before each write.
  FFIFO = av_audio_fifo_alloc(FOutputContext->sample_fmt, FOutputChannels, 1);
  if (FFIFO == nullptr) {
    Fail("Could not allocate FIFO.");
    return;
  }
  // This has to follow the opening of the codec, which is what fills in the global header and
  // frame size copied here.
  if (avcodec_parameters_from_context(stream->codecpar, FOutputContext) < 0) {
    Fail("Could not initialize stream parameters.");
    return;
  }
  if (!PrimeEncoder()) return;
  FValid = true;
}

// Returns true with FPrimedMs at 0 when the encoder has no delay or takes frames of any size, as
// there is nothing to fill.
bool TVqAudioTranscoder::PrimeEncoder() {
  FPrimedMs = 0;
  if ((FOutputContext->codec->capabilities & AV_CODEC_CAP_DELAY) == 0 || FOutputContext->frame_size <= 0) return true;
  // An encoder with look-ahead (AAC) holds its first frame until the second arrives, and
  // draining it would end the stream. One frame of silence given now fills the look-ahead, so
  // the first whole frame of the source yields the first packet. The silence counts as the
  // frame just before the source's first sample, which keeps the sound where it was in time.
  AVFrame* silence = av_frame_alloc();
  if (silence == nullptr) return false;
  silence->nb_samples = FOutputContext->frame_size;
  av_channel_layout_copy(&silence->ch_layout, &FOutputContext->ch_layout);
  silence->format = FOutputContext->sample_fmt;
  silence->sample_rate = FOutputContext->sample_rate;
  bool ok = av_frame_get_buffer(silence, 0) >= 0 &&
            av_samples_set_silence(silence->extended_data, 0, silence->nb_samples, FOutputChannels,
                                   FOutputContext->sample_fmt) >= 0;
  if (ok) {
    // The array only borrows its pointers from FLastPackets, so FreePackets below disposes of
    // whatever it received.
    TAVPacketArray early;
    ok = EncodeFrame(silence, early);
    // An encoder without real look-ahead answers at once; its packet of silence is not wanted.
    FreePackets();
  }
  av_frame_free(&silence);
  if (!ok) {
    Fail("Could not prime the audio encoder.");
    return false;
  }
  // Transcode moves the first packet's time back by this much: 1024 samples at 32000 Hz make 32
  // ms.
  FPrimedMs = static_cast<double>(FOutputContext->frame_size) / FSampleRate * 1000.0;
  return true;
}

int32_t TVqAudioTranscoder::FIFOSize() const { return FFIFO != nullptr ? av_audio_fifo_size(FFIFO) : 0; }

// Turns a decoder exception into null, so a bad frame costs only itself and the caller can go on
// with the next.
IVqAVFramePtr TVqAudioTranscoder::DecodeFrame(const IVqAudioFramePtr& frame) {
  if (frame == nullptr) return nullptr;
  try {
    return frame->DecodeFrame(FDecoder);
  } catch (const std::exception& e) {
    DebugPrintException("Audio transcoder: ", e);
    return nullptr;
  }
}

// The resampler fits the input format of one decoder, so it is rebuilt when FDecoder changes;
// samples still held in the old one are lost. A frame must have been decoded first, since the
// input settings are read from FDecoder.
bool TVqAudioTranscoder::EnsureResamplerCreated() {
  if (FResampleContext != nullptr && FResamplerDecoder == FDecoder) return true;
  swr_free(&FResampleContext);
  FResamplerDecoder = nullptr;
  const AVCodecContext* in = FDecoder->GetAVCodecContext();
  AVChannelLayout in_layout;
  // Only the decoder's channel count is used, with the default layout for it; a count of 0 is read
  // as mono.
  av_channel_layout_default(&in_layout, in->ch_layout.nb_channels > 0 ? in->ch_layout.nb_channels : 1);
  const int rc = swr_alloc_set_opts2(&FResampleContext, &FOutputContext->ch_layout, FOutputContext->sample_fmt,
                                     FOutputContext->sample_rate, &in_layout, in->sample_fmt, in->sample_rate, 0,
                                     nullptr);
  av_channel_layout_uninit(&in_layout);
  if (rc < 0 || FResampleContext == nullptr) {
    Fail("Could not allocate resample context.");
    return false;
  }
  if (swr_init(FResampleContext) < 0) {
    Fail("Could not open resample context.");
    swr_free(&FResampleContext);
    return false;
  }
  FResamplerDecoder = FDecoder;
  return true;
}

// Returns the samples per channel added to the FIFO, or -1 on failure. 0 is a valid result: the
// resampler may hold back all of a short input.
int32_t TVqAudioTranscoder::DecodeConvertAndStore(const IVqAudioFramePtr& frame) {
  IVqAVFramePtr decoded = DecodeFrame(frame);
  if (decoded == nullptr || decoded->GetAVFrame()->nb_samples <= 0) return -1;
  if (!EnsureResamplerCreated()) return -1;
  const AVFrame* f = decoded->GetAVFrame();
  const int in_rate = FDecoder->GetAVCodecContext()->sample_rate;
  if (in_rate <= 0) return -1;
  // An upper bound on the output, counting input still held in the resampler. With 160 new samples
  // and 16 held, 8000 to 32000 Hz gives 176 * 4 = 704.
  const int64_t n = av_rescale_rnd(swr_get_delay(FResampleContext, in_rate) + f->nb_samples, FSampleRate, in_rate,
                                   AV_ROUND_UP);
  if (n <= 0 || n > kMaxConvertedSamples) return -1;
  uint8_t** converted = nullptr;
  if (av_samples_alloc_array_and_samples(&converted, nullptr, FOutputChannels, static_cast<int>(n),
                                         FOutputContext->sample_fmt, 0) < 0) {
    Fail("Could not allocate converted input samples.");
    return -1;
  }
  int32_t result = -1;
  const int done = swr_convert(FResampleContext, converted, static_cast<int>(n),
                               const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  if (done < 0) {
    Fail("Could not convert input samples.");
  } else if (av_audio_fifo_realloc(FFIFO, av_audio_fifo_size(FFIFO) + done) < 0) {
    Fail("Could not reallocate FIFO.");
  } else if (av_audio_fifo_write(FFIFO, reinterpret_cast<void**>(converted), done) < done) {
    Fail("Could not write data to FIFO.");
  } else {
    result = done;
  }
  // All planes share the one block at converted[0]; the pointer array is a separate allocation and
  // must go second.
  av_freep(&converted[0]);
  av_freep(&converted);
  return result;
}

// Ends the life of the packets returned by the last Transcode. The slots become null and
// EncodeFrame allocates them again on demand.
void TVqAudioTranscoder::FreePackets() {
  for (AVPacket*& p : FLastPackets) av_packet_free(&p);
  FCurPacketIndex = 0;
}

// Appends to out the packets that are ready after this frame. The store keeps ownership, so
// callers must not free them.
bool TVqAudioTranscoder::EncodeFrame(AVFrame* frame, TAVPacketArray& out) {
  const int sent = avcodec_send_frame(FOutputContext, frame);
  if (sent < 0 && sent != AVERROR_EOF) {
    Fail("Could not encode frame.");
    return false;
  }
  // Draining the encoder here would end the stream for every later frame: its look-ahead is
  // filled at Initialize instead.
  while (FCurPacketIndex < kPacketStore) {
    AVPacket*& slot = FLastPackets[FCurPacketIndex];
    if (slot == nullptr) slot = av_packet_alloc();
    if (slot == nullptr) return false;
    av_packet_unref(slot);
    const int got = avcodec_receive_packet(FOutputContext, slot);
    // The encoder wanting more input is a normal end, not a failure; the slot stays allocated for
    // the next packet.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
    if (got < 0) {
      Fail("Could not encode frame.");
      return false;
    }
    out.push_back(slot);
    ++FCurPacketIndex;
  }
  return true;
}

bool TVqAudioTranscoder::ReadEncodeFrame(TAVPacketArray& out) {
  const int available = av_audio_fifo_size(FFIFO);
  // An encoder without a fixed frame size takes everything waiting; otherwise the caller has to
  // make sure that a whole frame is there.
  const int size = FOutputContext->frame_size > 0 ? FOutputContext->frame_size : available;
  AVFrame* frame = av_frame_alloc();
  if (frame == nullptr) return false;
  frame->nb_samples = size;
  av_channel_layout_copy(&frame->ch_layout, &FOutputContext->ch_layout);
  frame->format = FOutputContext->sample_fmt;
  frame->sample_rate = FOutputContext->sample_rate;
  bool ok = false;
  if (av_frame_get_buffer(frame, 0) < 0) {
    Fail("Could not allocate output frame samples.");
  } else if (av_audio_fifo_read(FFIFO, reinterpret_cast<void**>(frame->data), size) < size) {
    Fail("Could allocate output frame samples.");
  } else {
    ok = EncodeFrame(frame, out);
  }
  av_frame_free(&frame);
  return ok;
}

// packet_time goes in as the frame's time and comes out as the time of the first returned packet;
// it is unchanged when no packet is returned. After the first stored frame its incoming value is
// no longer read.
TAVPacketArray TVqAudioTranscoder::Transcode(const IVqAudioFramePtr& frame, TUTCTime& packet_time) {
  TAVPacketArray result;
  if (!FValid) return result;
  const int32_t n = DecodeConvertAndStore(frame);
  if (n < 0) return result;
  // A start of 0 means that the timeline has not begun. With a frame at 10000 and 32 ms of
  // priming, the start is 9968, the time of the silence; after 1024 samples at 32000 Hz are taken,
  // it reaches 10000, where the source's sound begins.
  if (FFIFOTimeStart == 0) {
    FFIFOTimeEnd = static_cast<double>(packet_time);
    FFIFOTimeStart = FFIFOTimeEnd - FPrimedMs;
  }
  FFIFOTimeEnd += static_cast<double>(n) / FSampleRate * 1000.0;
  FreePackets();
  const int s0 = av_audio_fifo_size(FFIFO);
  // The store bounds one call: samples beyond it wait in the FIFO for the next.
  while (FCurPacketIndex < kPacketStore) {
    const int size = av_audio_fifo_size(FFIFO);
    // The test for an empty FIFO matters when frame_size is 0, as the second test alone would then
    // never stop the loop.
    if (size <= 0 || size < FOutputContext->frame_size) break;
    if (!ReadEncodeFrame(result)) break;
  }
  if (!result.empty()) {
    packet_time = static_cast<TUTCTime>(std::nearbyint(FFIFOTimeStart));
    // Advances by the samples taken from the FIFO, so a remainder keeps its own time for the next
    // call.
    FFIFOTimeStart += static_cast<double>(s0 - av_audio_fifo_size(FFIFO)) / FSampleRate * 1000.0;
  }
  return result;
}

// Advances the timeline by a sample count without touching the FIFO. Starting from 0 with 320
// samples at 32000 Hz and frame_time 1000, the first call leaves 1000 and sets both ends to 1010;
// the next one returns 1010 and sets 1020.
void TVqAudioTranscoder::UpdateFIFOTimes(TUTCTime& frame_time, int32_t sample_count) {
  if (FSampleRate == 0) return;
  const double d = static_cast<double>(sample_count) / FSampleRate * 1000.0;
  if (FFIFOTimeStart == 0) {
    FFIFOTimeEnd = FFIFOTimeStart = static_cast<double>(frame_time) + d;
    return;
  }
  frame_time = static_cast<TUTCTime>(std::nearbyint(FFIFOTimeStart));
  FFIFOTimeStart = FFIFOTimeEnd + d;
  FFIFOTimeEnd += d;
}

void TVqAudioTranscoder::ClearFIFO() {
  if (FFIFO != nullptr) av_audio_fifo_reset(FFIFO);
}

// Copes with a half-finished Initialize and with repeated calls, since each pointer is null once
// released. Draining is limited to FValid because an earlier failure may have left the encoder
// unopened.
void TVqAudioTranscoder::Deinitialize() {
  if (FOutputContext != nullptr && FValid) {
    // The encoder's last held packet is not wanted: the file ends with what was written.
    avcodec_send_frame(FOutputContext, nullptr);
    AVPacket* p = av_packet_alloc();
    while (p != nullptr && avcodec_receive_packet(FOutputContext, p) == 0) av_packet_unref(p);
    av_packet_free(&p);
  }
  FreePackets();
  swr_free(&FResampleContext);
  FResamplerDecoder = nullptr;
  if (FFIFO != nullptr) {
    av_audio_fifo_free(FFIFO);
    FFIFO = nullptr;
  }
  if (FOutputContext != nullptr) {
    AVCodecClose(FOutputContext);
    avcodec_free_context(&FOutputContext);
  }
  FDecoder.reset();
  FValid = false;
}

}  // namespace vq
