/*
 * Writes the sound of one or more sources into an audio file, or into streams added to a container
 * that the caller owns. AddStreams makes one stream for a source whose first frames are known;
 * AddAudioFrame then picks the frames inside the export range, FillGaps bridges missing time, and
 * WriteFrame passes the packets of TVqAudioFileStream to the muxer. Positions are milliseconds
 * counted from FFirstPacket, which the streams share, so sources that start at different times
 * stay aligned. With an own file, InitTargetFile must succeed before frames are accepted, and
 * CloseFile completes or drops the partial file.
 */
#include "client_library/export/audio_file_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "audio/audio_decoder.h"
#include "core/debug_log.h"
#include "core/exception.h"
#include "video/av_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace vq {

namespace {

// A gap is filled by whole packets; one more than the gap needs ends it, and a filler that adds
// no time ends the filling too.
constexpr int kMaxFillPackets = 100000;

void Log(const char* routine, const std::string& text) {
  DebugPrintFmt("[AudioFileExporter] %s() - %s", routine, text.c_str());
}

}  // namespace

// Spaces and tabs are trimmed only when the suffix was found: "Camera 1 (Audio)" gives "Camera 1",
// while a name without the suffix comes back unchanged, outer blanks included. A name of just
// "(Audio)" becomes empty.
std::string GetAudioStreamName(const std::string& display_name) {
  const std::string suffix = "(Audio)";
  std::string name = display_name;
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.erase(name.size() - suffix.size());
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(0, 1);
  }
  return name;
}

// One source's stream: its transcoder, its silence packet and its position clock.
class TVqAudioFileStream {
 public:
  // The first frame is decoded only to learn the channel count; if that throws or yields nothing,
  // the stream is set up as mono. The transcoder must be initialised before CreateSilenceFrame,
  // which copies the settings of its output context. The caller checks IsValid afterwards, as a
  // failed set-up does not throw here.
  TVqAudioFileStream(AVStream* stream, const IVqAudioFramePtr& first) : FAudioStream(stream) {
    FAudioFormat = first->GetAudioFormat();
    int32_t channels = 1;
    IVqAudioDecoderPtr decoder;
    try {
      IVqAVFramePtr decoded = first->DecodeFrame(decoder);
      if (decoded != nullptr && decoded->GetAVFrame()->ch_layout.nb_channels > 0) {
        channels = decoded->GetAVFrame()->ch_layout.nb_channels;
      }
    } catch (const std::exception& e) {
      DebugPrintException("Audio export: the first frame does not decode: ", e);
    }
    FTranscoder.Initialize(stream, FAudioFormat, channels);
    // AAC frames may carry ADTS headers, while containers such as MP4 want raw AAC with the
    // configuration kept apart. If the filter cannot be set up, FADTSFilter is null again and
    // OwnPacket copies the bytes unfiltered.
    if (FAudioFormat.AudioCodec == TVqAudioCodec::acAAC) {
      const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
      if (filter != nullptr && av_bsf_alloc(filter, &FADTSFilter) == 0) {
        avcodec_parameters_copy(FADTSFilter->par_in, stream->codecpar);
        if (av_bsf_init(FADTSFilter) < 0) av_bsf_free(&FADTSFilter);
      }
    }
    CreateSilenceFrame();
  }
  // The stream itself is not freed here, because it belongs to the format context.
  ~TVqAudioFileStream() {
    av_bsf_free(&FADTSFilter);
    for (AVPacket*& p : FOwnPackets) av_packet_free(&p);
  }

  bool IsValid() const { return FTranscoder.IsValid(); }
  TVqAudioTranscoder& Transcoder() { return FTranscoder; }
  const IVqAudioFramePtr& Silence() const { return FSilence; }
  const IVqAudioFramePtr& LastFrame() const { return FLastFrame; }
  TUTCTime LastFrameTime() const { return FLastFrame != nullptr ? FLastFrame->GetFrameTime() : 0; }
  AVStream* Stream() const { return FAudioStream; }

  // The packets of one frame, positioned; they stay valid until the next call.
  TAVPacketArray AddFrame(const IVqAudioFramePtr& frame, TUTCTime first_packet_time) {
    const AVCodecParameters* par = FAudioStream->codecpar;
    // Silence is recognised by identity, not by content: only the very frame handed out by
    // Silence() counts.
    const bool silence = frame == FSilence;
    const TVqAudioFormat format = frame->GetAudioFormat();
    // A frame is copied without transcoding when codec and sample rate equal the stream's: G.711
    // mu-law at 8000 Hz passes into a mu-law stream of 8000 Hz, but at 16000 Hz it is transcoded.
    // Once transcoding has begun, matching frames are transcoded too, until a silence packet
    // resets FTranscoding.
    const bool pass = !FTranscoding && GetAudioCodecID(format.AudioCodec) == par->codec_id &&
                      format.SampleRate == par->sample_rate;
    // A frame without a time takes first_packet_time, which makes its position 0; the FNextPTS
    // check below then moves it to directly behind the previous packet.
    TUTCTime t = frame->GetFrameTime() != 0 ? frame->GetFrameTime() : first_packet_time;
    TAVPacketArray packets;
    AVRational packet_time_base = FAudioStream->time_base;
    if (pass || silence) {
      AVPacket* p = OwnPacket(frame, silence);
      if (p == nullptr) return packets;
      // These packets bypass Transcode, so the transcoder's clock has to be told about them;
      // FillGaps measures gaps by its FIFOTimeEnd.
      FTranscoder.UpdateFIFOTimes(t, static_cast<int32_t>(p->duration));
      packets.push_back(p);
      FTranscoding = false;
    } else {
      // On the change from copied packets or silence to transcoding, samples left in the FIFO
      // belong to an earlier stretch and would otherwise be put before the new ones.
      if (!FTranscoding) FTranscoder.ClearFIFO();
      FTranscoding = true;
      packets = FTranscoder.Transcode(frame, t);
      if (FTranscoder.OutputContext() != nullptr) packet_time_base = FTranscoder.OutputContext()->time_base;
    }
    if (!packets.empty()) {
      // Milliseconds become stream units: a frame 2000 ms after the first packet, in a time base
      // of 1/8000, gets 2000 / 1000 / (1/8000) = 16000. If the previous packet ends at 16100, the
      // position becomes 16100.
      int64_t pts = static_cast<int64_t>(
          std::nearbyint(static_cast<double>(t - first_packet_time) / 1000.0 / av_q2d(FAudioStream->time_base)));
      // Packets never overlap: one that would begin inside the previous one follows it.
      if (pts < FNextPTS) pts = FNextPTS;
      for (AVPacket* p : packets) {
        p->pts = pts;
        // Transcoded packets carry durations in the encoder's time base: 1024 units of 1/8000
        // become 2048 units of 1/16000. Copied and silence packets are left as OwnPacket set them.
        if (!pass && !silence) p->duration = av_rescale_q(p->duration, packet_time_base, FAudioStream->time_base);
        // A packet of unknown duration (0) still advances by one unit, since muxers expect
        // timestamps that increase within a stream.
        pts += std::max<int64_t>(p->duration, 1);
        FNextPTS = pts;
        p->dts = p->pts;
        p->flags |= AV_PKT_FLAG_KEY;
        p->stream_index = FAudioStream->index;
      }
    }
    // Silence is not remembered, so LastFrameTime stays the time of real sound and AddAudioFrame
    // can use it to skip frames already written.
    if (!silence) FLastFrame = frame;
    return packets;
  }

 private:
  // A packet of the frame's own bytes (an AAC source's ADTS header taken off), its duration the
  // frame's samples.
  AVPacket* OwnPacket(const IVqAudioFramePtr& frame, bool silence) {
    // One packet is allocated on first use and reused for later frames, so its content has to be
    // released before new data goes in.
    if (FOwnPackets.empty()) FOwnPackets.push_back(av_packet_alloc());
    AVPacket* p = FOwnPackets.front();
    if (p == nullptr) return nullptr;
    av_packet_unref(p);
    if (av_new_packet(p, frame->GetDataSize()) < 0) return nullptr;
    std::memcpy(p->data, frame->GetData(), static_cast<size_t>(frame->GetDataSize()));
    const TVqAudioCodec codec = frame->GetAudioFormat().AudioCodec;
    if (!silence && codec == TVqAudioCodec::acAAC && FADTSFilter != nullptr) {
      // When the send succeeds, the filter takes over the packet's data and the same packet
      // receives the filtered result. When it fails, the packet keeps the unfiltered bytes and is
      // used like that.
      if (av_bsf_send_packet(FADTSFilter, p) == 0) {
        av_packet_unref(p);
        if (av_bsf_receive_packet(FADTSFilter, p) < 0) return nullptr;
      }
    }
    if (silence) {
      p->duration = FSilenceSampleCount;
    } else if (codec == TVqAudioCodec::acAAC) {
      p->duration = 1024;
    } else if (codec == TVqAudioCodec::acPCM_S16) {
      p->duration = frame->GetDataSize() / 2;
    } else {
      // For other codecs the length does not follow from the byte count, so the frame is decoded
      // merely to count its samples; a failed decode gives 0.
      IVqAVFramePtr decoded = FTranscoder.DecodeFrame(frame);
      p->duration = decoded != nullptr ? decoded->GetAVFrame()->nb_samples : 0;
    }
    return p;
  }

  // Encodes one frame of silence with the transcoder's output settings, for FillGaps to repeat. It
  // uses an encoder of its own because draining one ends its input, which would stop the
  // transcoder's. Any failure leaves FSilence null, and FillGaps then repeats the last real frame
  // instead.
  void CreateSilenceFrame() {
    const AVCodecContext* out = FTranscoder.OutputContext();
    if (out == nullptr) return;
    const AVCodec* codec = avcodec_find_encoder(out->codec_id);
    if (codec == nullptr) return;
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    if (enc == nullptr) return;
    av_channel_layout_copy(&enc->ch_layout, &out->ch_layout);
    enc->sample_rate = out->sample_rate;
    enc->sample_fmt = out->sample_fmt;
    enc->bit_rate = out->bit_rate;
    enc->time_base = AVRational{1, out->sample_rate};
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    if (frame != nullptr && pkt != nullptr && AVCodecOpen2(enc, codec, nullptr) >= 0) {
      // Encoders without a fixed frame size, such as PCM, report 0; 320 samples are taken then,
      // which is 40 ms at 8000 Hz.
      const int n = enc->frame_size > 0 ? enc->frame_size : 320;
      frame->nb_samples = n;
      frame->format = enc->sample_fmt;
      frame->sample_rate = enc->sample_rate;
      av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
      if (av_frame_get_buffer(frame, 0) >= 0 &&
          av_samples_set_silence(frame->extended_data, 0, n, enc->ch_layout.nb_channels, enc->sample_fmt) >= 0 &&
          avcodec_send_frame(enc, frame) >= 0) {
        int got = avcodec_receive_packet(enc, pkt);
        // An encoder with a delay returns no packet after a single frame; sending a null frame
        // drains it and brings out what it holds.
        if (got == AVERROR(EAGAIN)) {
          avcodec_send_frame(enc, nullptr);
          got = avcodec_receive_packet(enc, pkt);
        }
        if (got == 0 && pkt->size > 0) {
          TVqAudioFormat format = FAudioFormat;
          format.SampleRate = out->sample_rate;
          format.BitRate = static_cast<int32_t>(out->bit_rate);
          format.ExtraData.clear();
          FSilence = CreateAudioFrame(0, InvalidAudioFrameID, format, pkt->data, static_cast<size_t>(pkt->size));
          FSilenceSampleCount = n;
        }
      }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    AVCodecClose(enc);
    avcodec_free_context(&enc);
  }

  int64_t FNextPTS = 0;  // where the last packet ends, in the stream's time base
  IVqAudioFramePtr FSilence;
  IVqAudioFramePtr FLastFrame;
  TVqAudioTranscoder FTranscoder;
  // Null unless the source is AAC and the filter was initialised.
  AVBSFContext* FADTSFilter = nullptr;
  AVStream* FAudioStream;
  TVqAudioFormat FAudioFormat;
  // Whether the last frame went through the transcoder; while set, AddFrame does not copy frames
  // directly.
  bool FTranscoding = false;
  int32_t FSilenceSampleCount = 0;
  std::vector<AVPacket*> FOwnPackets;
};

TVqBaseAudioFileCreator::TVqBaseAudioFileCreator(std::string file_name, TVqExportSubDeviceDataArray audio_data,
                                                 std::map<TGUID, IVqAudioFramesPtr> init_frames,
                                                 bool create_stream_only)
    : TVqBaseAudioWriter(std::move(file_name)),
      FOwnTargetFile(!create_stream_only),
      FAudioData(std::move(audio_data)),
      FAudioInitFrames(std::move(init_frames)) {
  // In stream-only mode there is no file of its own, so nothing on disk is touched.
  if (!create_stream_only) RemoveStalePartialFile();
}

// The file is closed while the stream objects still exist; they point into the format context that
// CloseFile frees and are cleared afterwards.
TVqBaseAudioFileCreator::~TVqBaseAudioFileCreator() {
  FAudioFramesBeforeInit.clear();
  CloseFile();
  FAudioStreams.clear();
}

TVqMPAAudioFileCreator::TVqMPAAudioFileCreator(std::string file_name, TVqExportSubDeviceDataArray audio_data,
                                               std::map<TGUID, IVqAudioFramesPtr> init_frames,
                                               bool create_stream_only)
    : TVqBaseAudioFileCreator(std::move(file_name), std::move(audio_data), std::move(init_frames),
                              create_stream_only) {
  // Called here and not in the base constructor, because AddStreams needs this class's
  // GetOutputCodecID, which is not in effect while the base is being constructed.
  if (!create_stream_only) InitTargetFile();
}

int32_t TVqMPAAudioFileCreator::GetOutputCodecID(const IVqAudioFramesPtr&) const { return AV_CODEC_ID_AAC; }

TVqWAVAudioFileCreator::TVqWAVAudioFileCreator(std::string file_name, TVqExportSubDeviceDataArray audio_data,
                                               std::map<TGUID, IVqAudioFramesPtr> init_frames)
    : TVqBaseAudioFileCreator(std::move(file_name), std::move(audio_data), std::move(init_frames), false) {
  InitTargetFile();
}

// G.711 keeps its codec, so its frames can be copied without loss. Any other codec, and a null
// list, becomes 16-bit PCM.
int32_t TVqWAVAudioFileCreator::GetOutputCodecID(const IVqAudioFramesPtr& frames) const {
  const TVqAudioCodec codec = frames != nullptr ? frames->GetAudioFormat().AudioCodec : TVqAudioCodec::acUnknown;
  if (codec == TVqAudioCodec::acG711_PCMU) return AV_CODEC_ID_PCM_MULAW;
  if (codec == TVqAudioCodec::acG711_PCMA) return AV_CODEC_ID_PCM_ALAW;
  return AV_CODEC_ID_PCM_S16LE;
}

void TVqBaseAudioFileCreator::InitTargetFile() {
  FOwnTargetFile = true;
  // Set before the first step so that each early return leaves the object marked as failed; it is
  // cleared only once the header is written.
  FInitFailed = true;
  const AVOutputFormat* format = av_guess_format(GetOutputMIMEType(), nullptr, nullptr);
  if (format == nullptr) {
    Log("InitTargetFile", "Guess format error.");
    return;
  }
  if (avformat_alloc_output_context2(&FTargetContext, format, nullptr, FFileName.c_str()) < 0 ||
      FTargetContext == nullptr) {
    Log("InitTargetFile", "AVFormatContext alloc error.");
    return;
  }
  if (!AddStreams(FAudioInitFrames)) {
    Log("InitTargetFile", "No audio streams.");
    CloseFile();
    return;
  }
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(FFileName).parent_path();
  // An error in making the folder is not reported here; it shows when the file cannot be opened.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (avio_open(&FTargetContext->pb, PartialFileName().c_str(), AVIO_FLAG_WRITE) < 0) {
    Log("InitTargetFile", "Cannot create output file. (" + FFileName + ")");
    CloseFile();
    return;
  }
  // Set before the header is written, so that CloseFile also closes the file handle when the
  // header fails.
  FFileOpen = true;
  if (avformat_write_header(FTargetContext, nullptr) < 0) {
    Log("InitTargetFile", "Cannot write the header of " + FFileName + ".");
    CloseFile();
    return;
  }
  FInitFailed = false;
}

// May be called repeatedly: once the context is gone, the stored result is returned. A context
// received through CreateAudioStreams is left alone, since the caller completes and frees it.
// After a failed set-up no trailer is written, because no header came before it.
bool TVqBaseAudioFileCreator::CloseFile() {
  if (FTargetContext == nullptr || !FOwnTargetFile) return FCloseResult;
  if (FFileOpen) {
    // A file without sound is not left behind.
    const bool wanted = !FInitFailed && FDataReceived;
    bool complete = false;
    if (!FInitFailed) {
      // A null packet makes the muxer write out what it has buffered; the trailer follows only if
      // that succeeded.
      const int flushed = av_write_frame(FTargetContext, nullptr);
      const int rc = flushed < 0 ? flushed : av_write_trailer(FTargetContext);
      complete = rc >= 0;
      if (!complete && wanted) Log("CloseFile", "Cannot complete " + FFileName + " (" + std::to_string(rc) + ").");
    }
    // Closing writes the last buffered bytes, so an error here makes a file incomplete even after
    // a good trailer. It has to come before FinishPartialFile, which deals with the closed file.
    if (avio_closep(&FTargetContext->pb) < 0 && complete && wanted) {
      Log("CloseFile", "Cannot write the end of " + FFileName + ".");
      complete = false;
    }
    FFileOpen = false;
    complete = complete && wanted;
    // True for a completed file and also for one dropped because it received no sound, provided
    // FinishPartialFile succeeded.
    FCloseResult = FinishPartialFile(complete) && (complete || !wanted);
  }
  avformat_free_context(FTargetContext);
  FTargetContext = nullptr;
  return FCloseResult;
}

// For objects built with create_stream_only; one that owns its file throws. The context stays the
// caller's, and first_packet becomes the zero point of the positions.
bool TVqBaseAudioFileCreator::CreateAudioStreams(AVFormatContext* target_context, TUTCTime first_packet) {
  if (FOwnTargetFile) throw Exception("TVqBaseAudioFileCreator.CreateAudioStreams() cannot call in stream only mode.");
  FTargetContext = target_context;
  FFirstPacket = first_packet;
  std::map<TGUID, IVqAudioFramesPtr> first_lists = FAudioInitFrames;
  // The frames given at construction take precedence; a waiting list only serves a source that has
  // no entry there.
  for (const auto& [id, list] : FAudioFramesBeforeInit) first_lists.try_emplace(id, list);
  return AddStreams(first_lists);
}

// A source without first frames is skipped, as its codec and channels could not be determined. The
// result is false only when no stream at all is available.
bool TVqBaseAudioFileCreator::AddStreams(const std::map<TGUID, IVqAudioFramesPtr>& first_lists) {
  for (const TVqExportSubDeviceData& source : FAudioData) {
    auto first = first_lists.find(source.SubDeviceID);
    if (first == first_lists.end() || first->second == nullptr || first->second->GetCount() == 0) continue;
    AVStream* stream = avformat_new_stream(FTargetContext, nullptr);
    if (stream == nullptr) {
      Log("InitTargetFile", "Cannot add audio stream.");
      continue;
    }
    stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    stream->codecpar->codec_id = static_cast<AVCodecID>(GetOutputCodecID(first->second));
    const std::string name = GetAudioStreamName(source.DisplayName);
    av_dict_set(&stream->metadata, "title", name.c_str(), 0);
    av_dict_set(&stream->metadata, "handler_name", name.c_str(), 0);
    auto s = std::make_unique<TVqAudioFileStream>(stream, first->second->GetFrame(0));
    if (!s->IsValid()) {
      Log("InitTargetFile", "Cannot initialise the audio stream of " + name + ".");
      continue;
    }
    FAudioStreams.emplace(source.SubDeviceID, std::move(s));
  }
  return !FAudioStreams.empty();
}

// Frames outside the export range and frames not newer than the last one written are skipped
// without an error. Leaving the loop at the first frame past export_end relies on the list being
// in time order.
TVqExportResult TVqBaseAudioFileCreator::AddAudioFrame(const TGUID& source, const IVqAudioFramesPtr& list,
                                                      TUTCTime export_start, TUTCTime export_end) {
  if (list == nullptr || list->GetCount() == 0) return erOk;
  if (list->GetFirstFrameTime() > export_end || list->GetLastFrameTime() < export_start) return erOk;
  if (FOwnTargetFile && FInitFailed) return erCannotCreateFile;
  auto it = FAudioStreams.find(source);
  if (it == FAudioStreams.end()) {
    // Before the file exists the latest list waits; a source left without a stream when the
    // file was made has none to go to.
    if (!FOwnTargetFile && FTargetContext == nullptr) FAudioFramesBeforeInit[source] = list;
    return erOk;
  }
  TVqAudioFileStream& stream = *it->second;
  // A list delivered again, or overlapping what was written, adds only its newer frames.
  if (stream.LastFrameTime() != 0 && list->GetLastFrameTime() <= stream.LastFrameTime()) return erOk;
  auto waiting = FAudioFramesBeforeInit.find(source);
  if (waiting != FAudioFramesBeforeInit.end()) {
    const IVqAudioFramesPtr first = waiting->second;
    // Removed before the recursive call, which would otherwise find the same waiting list again
    // and never end. The waiting list is written first so that its older frames are not skipped as
    // already passed.
    FAudioFramesBeforeInit.erase(waiting);
    if (first != list) {
      const TVqExportResult r = AddAudioFrame(source, first, export_start, export_end);
      if (r != erOk) return r;
    }
  }
  for (int32_t i = 0; i < list->GetCount(); ++i) {
    const IVqAudioFramePtr frame = list->GetFrame(i);
    const TUTCTime t = frame->GetFrameTime();
    if (t < export_start) continue;
    if (t > export_end) break;
    if (FFirstPacket != 0 && t < FFirstPacket) continue;
    if (stream.LastFrameTime() != 0 && t <= stream.LastFrameTime()) continue;
    // Has to run before WriteFrame: it sets FFirstPacket when that is still 0, and AddFrame counts
    // positions from it.
    int rc = FillGaps(stream, list->GetFirstFrameTime());
    if (rc < 0) {
      Log("AddAudioFrame", "FillGaps failed with result: " + std::to_string(rc));
      return erFail;
    }
    rc = WriteFrame(stream, frame);
    if (rc < 0) {
      Log("AddAudioFrame", "WritePackets failed with result: " + std::to_string(rc));
      return erFail;
    }
  }
  // CloseFile keeps the file only if this is set.
  FDataReceived = true;
  return erOk;
}

// Fills the time from the end of the written sound, or from FFirstPacket if the stream has none
// yet, up to f. With sound ending at 10000, f = 10050 is left alone, 10080 repeats the last frame
// and 10500 is filled with silence. A source that starts 500 ms after the first one thus gets
// leading silence. If the preferred filler is missing the last frame is used, and without that
// nothing is filled.
int TVqBaseAudioFileCreator::FillGaps(TVqAudioFileStream& stream, TUTCTime f) {
  if (FFirstPacket == 0) FFirstPacket = f;
  const auto fifo_end = [&] { return stream.Transcoder().FIFOTimeEnd(); };
  const double x = static_cast<double>(f) - (fifo_end() < 0.001 ? static_cast<double>(FFirstPacket) : fifo_end());
  if (x <= 60) return 0;
  IVqAudioFramePtr filler = x < 100 ? stream.LastFrame() : stream.Silence();
  if (filler == nullptr) filler = stream.LastFrame();
  if (filler == nullptr) return 0;
  for (int n = 0; n < kMaxFillPackets && static_cast<double>(f) > fifo_end(); ++n) {
    const double before = fifo_end();
    const int rc = WriteFrame(stream, filler);
    if (rc < 0) return rc;
    if (fifo_end() <= before) break;  // the filler adds no time: it would never reach f
  }
  return 0;
}

// Stops at the first muxer error and returns its negative code. FFileSize sums the packet data
// only, without the container's own bytes.
int TVqBaseAudioFileCreator::WriteFrame(TVqAudioFileStream& stream, const IVqAudioFramePtr& frame) {
  for (AVPacket* p : stream.AddFrame(frame, FFirstPacket)) {
    const int size = p->size;
    const int rc = av_write_frame(FTargetContext, p);
    if (rc < 0) return rc;
    FFileSize += size;
  }
  return 0;
}

}  // namespace vq
