/*
 * Exports video and sound to one AVI file, with video either as records of serialized data or as
 * compressed pictures; the first frame decides which, and FCompressor tells them apart afterwards.
 * Each AddFrame opens the file on demand, creates the video stream, refuses a frame too far from
 * the last one and writes through WriteVideoSample. Sound has one TAudioStream per source, whose
 * clock must meet a frame's time before that frame is written: CalculatePosition compares the two
 * and FillGap adds filler until they agree. FFirstPacket is the common zero of the audio clocks.
 */
#include "client_library/export/avi_writer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>

#include "audio/audio_decoder.h"
#include "core/debug_log.h"
#include "data/vq_data.h"
#include "client_library/export/audio_file_writer.h"
#include "client_library/export/avi_file.h"
#include "client_library/render/bitmap.h"
#include "video/av_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace vq {

// One source's stream: its format as the file declares it, its silence packet and the clock
// of where its next packet goes.
struct TVqAviWriter::TAudioStream {
  int Stream = -1;
  TVqAudioFormat SourceFormat;
  uint16_t FormatTag = 0;
  int32_t SampleRate = 0;
  int32_t BitsPerSample = 0;  // 0 for AAC
  int32_t BlockAlign = 0;     // AAC: 1024, the samples of one packet
  std::vector<uint8_t> Silence;
  int32_t SilenceSampleCount = 0;
  // The filler for a short gap; null until a frame of this source has been written.
  IVqAudioFramePtr LastFrame;
  // The first frame time of the last list taken, by which AddAudioFrame recognizes a list it is
  // given again.
  TUTCTime AudioLastPacket = 0;
  TVqAudioFrameID AudioLastFrameID = InvalidAudioFrameID;
  // The clock in two units: samples written so far, fillers included, and the UTC milliseconds
  // they reach. A time of 0 means that the clock has not started.
  int64_t BufferWritePosition = 0;
  TUTCTime BufferWritePositionTime = 0;

  bool IsAAC() const { return IsWaveFormatAAC(FormatTag); }
};

namespace {

// One packet of silence in the source's codec and the samples it stands for; empty when the
// codec has no encoder here.
void CreateSilence(const TVqAudioFormat& format, int32_t bit_rate, std::vector<uint8_t>& silence, int32_t& samples) {
  // Cleared first, so that each early way out leaves an empty packet and a count of 0, which
  // FillGap takes as having no silence.
  silence.clear();
  samples = 0;
  const AVCodec* codec = avcodec_find_encoder(static_cast<AVCodecID>(GetAudioCodecID(format.AudioCodec)));
  if (codec == nullptr || format.SampleRate <= 0) return;
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  if (enc == nullptr) return;
  const bool aac = format.AudioCodec == TVqAudioCodec::acAAC;
  av_channel_layout_default(&enc->ch_layout, 1);
  enc->sample_rate = format.SampleRate;
  enc->bit_rate = bit_rate;
  enc->time_base = AVRational{1, format.SampleRate};
  // Mono: FFmpeg's planar float is the interleaved float of one channel.
  enc->sample_fmt = aac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
  const int32_t bits = bit_rate / format.SampleRate;
  enc->bits_per_coded_sample = bits;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  if (frame != nullptr && pkt != nullptr && AVCodecOpen2(enc, codec, nullptr) >= 0) {
    // The bytes of 40 ms.
    const int32_t d = static_cast<int32_t>(std::nearbyint(format.SampleRate * 0.04 * bits / 8.0));
    // An encoder with a fixed frame size gets one frame of that size. Otherwise the byte count of
    // 40 ms is used as the sample count: 320 at 8000 Hz and 8 bits.
    const int32_t n = enc->frame_size > 1 ? enc->frame_size : d;
    frame->nb_samples = n;
    frame->format = enc->sample_fmt;
    frame->sample_rate = enc->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    if (n > 0 && av_frame_get_buffer(frame, 0) >= 0 &&
        av_samples_set_silence(frame->extended_data, 0, n, 1, enc->sample_fmt) >= 0 &&
        avcodec_send_frame(enc, frame) >= 0) {
      int got = avcodec_receive_packet(enc, pkt);
      // An encoder with a delay gives nothing for its first frame; the null frame ends the input
      // and makes it hand over what it holds.
      if (got == AVERROR(EAGAIN)) {
        avcodec_send_frame(enc, nullptr);
        got = avcodec_receive_packet(enc, pkt);
        if (got != 0 && enc->initial_padding > 0) got = avcodec_receive_packet(enc, pkt);
      }
      if (got == 0 && pkt->size > 0) {
        samples = n;
        // A longer packet is cut to 40 ms and its samples are counted again from the bytes: at
        // 8000 Hz and 2 bits, 80 bytes stand for 320 samples.
        if (!aac && pkt->size > d && bits > 0) {
          silence.assign(pkt->data, pkt->data + d);
          samples = d * 8 / bits;
        } else {
          silence.assign(pkt->data, pkt->data + pkt->size);
        }
      }
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  AVCodecClose(enc);
  avcodec_free_context(&enc);
}

// The bit rate of a source without one: from its first frame's decoded length.
int32_t DetectBitRate(const IVqAudioFramePtr& frame) {
  const TVqAudioFormat format = frame->GetAudioFormat();
  int32_t samples = 0;
  try {
    IVqAudioDecoderPtr decoder;
    IVqAVFramePtr decoded = frame->DecodeFrame(decoder);
    if (decoded != nullptr) samples = decoded->GetAVFrame()->nb_samples;
  } catch (const std::exception& e) {
    DebugPrintException("AVI export: the first audio frame does not decode: ", e);
  }
  const double bits = static_cast<double>(frame->GetDataSize()) * 8;
  // For example, 160 bytes that decode to 160 samples at 8000 Hz are 1280 bits in 20 ms, so 64000
  // bits per second.
  if (samples > 0) return static_cast<int32_t>(std::nearbyint(bits / (static_cast<double>(samples) / format.SampleRate)));
  // Without a decoded length an AAC frame is taken as 1024 samples; for other codecs the sample
  // rate itself is returned, which amounts to one bit per sample.
  if (format.AudioCodec == TVqAudioCodec::acAAC) return static_cast<int32_t>(std::nearbyint(bits * format.SampleRate / 1024));
  return format.SampleRate;
}

}  // namespace

TVqAviWriter::TVqAviWriter(std::string file_name, int32_t fps, int32_t fix_fps_export,
                           const TVqAviCompressOptions* compression_settings, TVqExportSubDeviceDataArray audio_data)
    : TVqBaseVideoWriter(std::move(file_name), fps, fix_fps_export), FAudioData(std::move(audio_data)) {
  if (compression_settings != nullptr) FCompressionSettings = *compression_settings;
  DebugPrint("AVIWriter created");
}

TVqAviWriter::~TVqAviWriter() {
  DebugPrint("Destroying AVIWriter");
  FAudioStreams.clear();
  ReleaseFile(false);
}

// Returns the writer to its state before the first frame, so the next AddFrame opens a file and
// creates a stream again. The file is closed before any removal, and the audio streams are left to
// the caller to clear.
void TVqAviWriter::ReleaseFile(bool delete_file) {
  if (FFile != nullptr) {
    if (!FFile->Close()) DebugPrintFmt("AVI export: %s was not completed", FFileName.c_str());
    FFile.reset();
  }
  FInitalized = false;
  FVideoStream = -1;
  FCompressor.reset();
  if (delete_file) {
    std::error_code ec;
    std::filesystem::remove(FFileName, ec);
  }
}

TVqExportResult TVqAviWriter::OpenAviFile() {
  if (FFile != nullptr) return erOk;
  // Audio is not written in a fast-playback export: the header need not wait for its streams.
  FFile = TVqAviFile::Create(FFileName, 1 + (FFixFPSExport > 0 ? 0 : FAudioData.size()));
  return FFile != nullptr ? erOk : erCannotCreateFile;
}

TVqExportResult TVqAviWriter::CreateVideoStream(int32_t width, int32_t height) {
  if (FInitalized) return erOk;
  if (width != 0 && height != 0) {
    FWidth = width;
    FHeight = height;
  } else {
    FWidth = 640;
    FHeight = 480;
  }
  FVideoStream = FFile->CreateVideoStream(TVqAviVideoFormat{FWidth, FHeight, std::max(FFPS, 1)});
  // The audio streams hold numbers that belong to the file being closed, so they are dropped along
  // with it.
  if (FVideoStream < 0) {
    // The next call makes the file again.
    FAudioStreams.clear();
    ReleaseFile(false);
    return erCreateStreamError;
  }
  FInitalized = true;
  return erOk;
}

bool TVqAviWriter::CompareVideoResolution(int32_t width, int32_t height) const {
  // Before a stream exists any size matches, so a first frame does not count as a change of
  // resolution.
  if (!FInitalized || FWidth == -1 || FHeight == -1) return true;
  return FWidth == width && FHeight == height;
}

std::vector<uint8_t> TVqAviWriter::BuildChunk(const IVqDataPtr& data, bool is_key_frame) {
  const std::vector<uint8_t> doc = data->SaveToBytes();
  std::vector<uint8_t> chunk(8 + doc.size());
  const uint32_t length = static_cast<uint32_t>(doc.size());
  const uint32_t flags = is_key_frame ? kKeyFrameFlag : 0;
  // Both numbers are stored low byte first whatever the machine's byte order: a document of 300
  // bytes begins with 2C 01 00 00 and makes a chunk of 308 bytes.
  for (int i = 0; i < 4; ++i) {
    chunk[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
    chunk[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(flags >> (8 * i));
  }
  if (!doc.empty()) std::memcpy(chunk.data() + 8, doc.data(), doc.size());
  return chunk;
}

TVqExportResult TVqAviWriter::CreatePictureStream(const TVqBitmap& first) {
  if (FInitalized) return erOk;
  FWidth = first.Width;
  FHeight = first.Height;
  FCompressor = TVqAviPictureCompressor::Create(FCompressionSettings, FWidth, FHeight, first.BitsPerPixel);
  // A compressor that could not be created and a stream that was refused both end as -1 and share
  // the failure path below.
  FVideoStream = FCompressor != nullptr ? FFile->CreateVideoStream(FCompressor->Format(std::max(FFPS, 1))) : -1;
  if (FVideoStream < 0) {
    DebugPrintFmt("AVI export: no %dx%d picture stream through \"%s\" in %s", FWidth, FHeight,
                  FourCCToText(FCompressionSettings.Handler).c_str(), FFileName.c_str());
    FAudioStreams.clear();
    ReleaseFile(false);
    return erCreateStreamError;
  }
  FInitalized = true;
  return erOk;
}

bool TVqAviWriter::GapTooLong(TUTCTime time) const {
  if (FFixFPSExport > 0) return false;  // the time is not used
  // Before any video the distance is measured from the start of the file, which the sound may have
  // set.
  const TUTCTime last = FVideoLastPacketTime != 0 ? FVideoLastPacketTime : FFirstPacket;
  if (last == 0) return false;
  // Times are in milliseconds, and the distance counts in both directions: 10 seconds at 25 fps
  // are 250 positions.
  const double positions = std::fabs(static_cast<double>(time) - static_cast<double>(last)) / 1000 * std::max(FFPS, 1);
  if (positions <= static_cast<double>(kMaxGapPositions)) return false;
  DebugPrintFmt("AVI export: a frame at %lld is %.0f frames from the last one at %lld in %s; refused",
                static_cast<long long>(time), positions, static_cast<long long>(last), FFileName.c_str());
  return true;
}

TVqExportResult TVqAviWriter::AddFrame(const TVqBitmap* bitmap, TUTCTime image_time) {
  if (bitmap == nullptr) return erOk;
  const TVqBitmap& b = *bitmap;
  // The size is checked against stride times height in size_t, where the product of two large int
  // values does not overflow, so the compressor is given no bitmap with too few bytes.
  if (b.Width <= 0 || b.Height <= 0 || (b.BitsPerPixel != 24 && b.BitsPerPixel != 32) ||
      b.Pixels.size() < static_cast<size_t>(b.Stride()) * static_cast<size_t>(b.Height)) {
    DebugPrintFmt("AVI export: no picture in a %dx%d bitmap of %d bits and %zu bytes", b.Width, b.Height,
                  b.BitsPerPixel, b.Pixels.size());
    return erFail;
  }
  if (FInitalized && FCompressor == nullptr) {
    DebugPrintFmt("AVI export: %s holds frame records, not pictures", FFileName.c_str());
    return erAddFrameError;
  }
  TVqExportResult r = OpenAviFile();
  if (r == erOk) r = CreatePictureStream(b);
  if (r != erOk) {
    ReleaseFile(true);
    return r;
  }
  // The gap is tested first, so a refused picture never reaches the compressor. Each picture that
  // passes is written as a key frame.
  if (GapTooLong(image_time) || !FCompressor->Compress(b, FSample)) return erAddFrameError;
  return WriteVideoSample(image_time, FSample, true);
}

TVqExportResult TVqAviWriter::WriteVideoSample(TUTCTime time, const std::vector<uint8_t>& sample, bool key_frame) {
  // The second argument is the length of a frame in seconds, 0.04 at 25 fps; a rate below 1 counts
  // as 1 to avoid dividing by zero.
  const int64_t position = GetVideoPacketPosition(time, 1.0 / std::max(FFPS, 1));
  const int64_t written = FFile->Write(FVideoStream, position, sample.data(), sample.size(), key_frame);
  if (written < 0) return erAddFrameError;
  // Counted only after a successful write. Fillers from FillEmptySpace add to the file size but
  // not to this count, which also numbers the records as FrameIndex.
  ++FFrameCount;
  FFileSize += written;
  return erOk;
}

TVqExportResult TVqAviWriter::AddFrame(const IVqDataPtr& data, int32_t width, int32_t height, bool is_key_frame) {
  if (data == nullptr) return erFail;
  if (FCompressor != nullptr) {
    DebugPrintFmt("AVI export: %s holds pictures, not frame records", FFileName.c_str());
    return erAddFrameError;
  }
  TVqExportResult r = OpenAviFile();
  if (r == erOk) r = CreateVideoStream(width, height);
  if (r != erOk) {
    ReleaseFile(true);
    return r;
  }
  const std::vector<uint8_t> chunk = BuildChunk(data, is_key_frame);
  TUTCTime time = 0;
  try {
    // A record without a named time falls back to ReadUTCTime(0). The read may throw, and then the
    // frame is refused before anything of it is written.
    time = data->Exists("ImageTime") ? data->ReadUTCTime("ImageTime") : data->ReadUTCTime(0);
  } catch (const std::exception& e) {
    DebugPrintException("AVI export: a record without a time: ", e);
    return erAddFrameError;
  }
  // Has to come before FillEmptySpace, which writes one record for each second of the distance.
  if (GapTooLong(time)) return erAddFrameError;
  FillEmptySpace(time);
  return WriteVideoSample(time, chunk, is_key_frame);
}

void TVqAviWriter::FillEmptySpace(TUTCTime time) {
  if (FVideoLastPacketTime == 0) return;
  const TUTCTime from = FVideoLastPacketTime;
  const int64_t seconds = std::llabs(time - from) / 1000;
  // One record holding only a time is written for each whole second since the last video packet:
  // 3500 ms give three, at 1000, 2000 and 3000 ms. The start is a copy, so the steps do not depend
  // on what the position call does to the field.
  for (int64_t i = 1; i <= seconds; ++i) {
    const TUTCTime second = from + i * 1000;
    IVqDataPtr empty = CreateVqData();
    empty->AddUTCTime(second);
    const std::vector<uint8_t> chunk = BuildChunk(empty, false);
    const int64_t position = GetVideoPacketPosition(second, 1.0 / std::max(FFPS, 1));
    const int64_t written = FFile->Write(FVideoStream, position, chunk.data(), chunk.size(), false);
    // A write that fails (a full disk) fails every later one: stop rather than try them all.
    if (written < 0) break;
    FFileSize += written;
  }
}

// Wraps the frame in a record and passes it to the overload for data, which reads ImageTime back
// by that name; the two must agree on it.
TVqExportResult TVqAviWriter::AddFrame(const IVqVideoFramePtr& frame, int32_t width, int32_t height,
                                       const std::string& site_name, const std::string& camera_name) {
  if (frame == nullptr) return erFail;
  IVqDataPtr data = CreateVqData();
  data->WriteInteger("FrameIndex", FFrameCount);
  data->WriteString("FrameType", "Image");
  data->WriteBoolean("KeyFrame", frame->GetIsKeyFrame());
  data->WriteUTCTime("ImageTime", frame->GetImageTime());
  data->WriteVqMem("Frame", frame->GetFrame());
  data->WriteString("SiteName", site_name);
  data->WriteString("CameraName", camera_name);
  IVqDataPtr infos = data->WriteVqData("MotionInfos");
  const TVqVideoFrameMotionInfos motion = frame->GetMotionInfos();
  for (const TGUID& id : motion.GetMotionInfoIDs()) {
    IVqDataPtr doc = motion.GetMotionInfoData(id);
    // Each motion document is cloned into the record under its ID's name; an ID without a document
    // still gets an empty entry, so the list of IDs stays complete.
    infos->WriteVqData(GUIDToName(id), doc != nullptr ? doc->Clone() : CreateVqData());
  }
  return AddFrame(data, width, height, frame->GetIsKeyFrame());
}

std::string TVqAviWriter::GetStreamName(const TGUID& source_id) const {
  for (const TVqExportSubDeviceData& d : FAudioData) {
    if (d.SubDeviceID == source_id) return GetAudioStreamName(d.DisplayName).substr(0, 64);
  }
  return {};
}

// Needs a list with at least one frame, since the first one supplies the format. On failure it
// returns null and sets result; AddAudioFrame stores that null.
std::unique_ptr<TVqAviWriter::TAudioStream> TVqAviWriter::CreateAudioStream(const TGUID& source_id,
                                                                            const IVqAudioFramesPtr& frames,
                                                                            TVqExportResult& result) {
  auto s = std::make_unique<TAudioStream>();
  const IVqAudioFramePtr first = frames->GetFrame(0);
  s->SourceFormat = first->GetAudioFormat();
  s->FormatTag = GetAudioCodecWaveFormat(s->SourceFormat.AudioCodec);
  s->SampleRate = s->SourceFormat.SampleRate;
  TVqAviAudioFormat format;
  format.FormatTag = s->FormatTag;
  format.SampleRate = s->SampleRate;
  format.Name = GetStreamName(source_id);
  int32_t bit_rate = s->SourceFormat.BitRate;
  if (bit_rate == 0) bit_rate = DetectBitRate(first);
  // AAC packets vary in size but each holds 1024 samples, so BlockAlign keeps that count here
  // while the block size declared to the file stays 0.
  if (s->IsAAC()) {
    s->BlockAlign = 1024;
    format.FrameSize = 1024;
    format.ExtraData = s->SourceFormat.ExtraData;
  } else if (s->SampleRate > 0) {
    s->BitsPerSample = std::max(bit_rate / s->SampleRate, 1);
    // The smallest whole number of bytes that holds whole samples: 4 bits give 1 byte, 3 bits give
    // 3 bytes (8 samples), 16 bits give 2.
    s->BlockAlign = std::lcm(s->BitsPerSample, 8) / 8;
    format.BitsPerSample = s->BitsPerSample;
    format.BlockAlign = s->BlockAlign;
  }
  s->Stream = FFile->CreateAudioStream(format);
  if (s->Stream < 0) {
    result = erCreateStreamError;
    return nullptr;
  }
  CreateSilence(s->SourceFormat, bit_rate, s->Silence, s->SilenceSampleCount);
  result = erOk;
  return s;
}

// Turns bytes into clock samples: 160 bytes at 4 bits are 320 samples, while an AAC packet is 1024
// whatever its size.
int32_t TVqAviWriter::SamplesOf(const TAudioStream& s, int32_t data_size) const {
  if (s.IsAAC()) return s.BlockAlign;
  return s.BitsPerSample > 0 ? data_size * 8 / s.BitsPerSample : 0;
}

void TVqAviWriter::UpdatePosition(TAudioStream& s, int64_t samples) {
  s.BufferWritePosition += samples;
  // Computed from the total rather than added up step by step, so rounding to milliseconds does
  // not build up: 16000 samples at 8000 Hz are 2000 ms after the first packet.
  if (s.SampleRate > 0) s.BufferWritePositionTime = FFirstPacket + s.BufferWritePosition * 1000 / s.SampleRate;
}

// Writes one filler and moves the sample position, but not its time; the caller brings that up to
// date. In order of preference it uses the last frame for a short gap, the encoded silence, then
// zero bytes.
bool TVqAviWriter::FillGap(TAudioStream& s, bool small_gap) {
  std::vector<uint8_t> zeros;
  const uint8_t* bytes = nullptr;
  int32_t size = 0;
  int32_t samples = 0;
  if (small_gap && s.LastFrame != nullptr) {
    bytes = s.LastFrame->GetData();
    size = s.LastFrame->GetDataSize();
    samples = SamplesOf(s, size);
  } else if (!s.Silence.empty()) {
    bytes = s.Silence.data();
    size = static_cast<int32_t>(s.Silence.size());
    samples = s.SilenceSampleCount;
  } else if (s.IsAAC()) {
    zeros.assign(static_cast<size_t>(s.BlockAlign), 0);
    samples = s.BlockAlign;
  } else {
    // 40 ms of zeros: at 8000 Hz 320 samples, which at 4 bits take 160 bytes.
    samples = s.SampleRate * 40 / 1000;
    zeros.assign(static_cast<size_t>(static_cast<int64_t>(samples) * s.BitsPerSample / 8), 0);
  }
  if (!zeros.empty()) {
    bytes = zeros.data();
    size = static_cast<int32_t>(zeros.size());
  }
  // A filler that adds no time would never close the gap.
  if (samples <= 0 || size <= 0) return false;
  const int64_t written = FFile->Write(s.Stream, s.BufferWritePosition, bytes, static_cast<size_t>(size), true);
  if (written < 0) {
    DebugPrintFmt("AVI AudioNoise Write Error. Code = %lld", static_cast<long long>(written));
    return false;
  }
  FFileSize += written;
  s.BufferWritePosition += samples;
  return true;
}

// Decides one step for a frame. Positioned means it can be written at the clock, Filled that one
// filler went in and the question must be asked again, FillFailed that the gap cannot be closed.
TVqAviWriter::TPlace TVqAviWriter::CalculatePosition(const IVqAudioFramePtr& frame, TAudioStream& s, bool small_gap) {
  TUTCTime t = frame->GetFrameTime();
  if (FFirstPacket == 0) {
    FFirstPacket = t;
    s.BufferWritePositionTime = t;
  } else if (s.BufferWritePositionTime == 0) {
    // A source that joins after the file has begun starts its clock at the file's beginning, so
    // the time before its first sound is filled and it stays in step with the others.
    s.BufferWritePositionTime = FFirstPacket;
  }
  const int32_t gap = GetAudioGAPSizeInFrames(frame->GetFrameID(), s.AudioLastFrameID);
  const TUTCTime w = s.BufferWritePositionTime;
  // Differences under 60 ms are treated as jitter when no frame is missing: with the clock at
  // 1000, a frame at 1045 is written at 1000. With a missing frame, 1045 counts as a gap and is
  // filled.
  if (std::llabs(t - w) < 60 && (gap == 0 || t <= w)) t = w;
  if (t > w) return FillGap(s, small_gap) ? TPlace::Filled : TPlace::FillFailed;
  // Reached also by a frame earlier than the clock, which is written at the clock since the
  // position never moves back. The ID is stored only here, so repeated calls for one frame see the
  // same gap.
  s.AudioLastFrameID = frame->GetFrameID();
  return TPlace::Positioned;
}

TVqExportResult TVqAviWriter::AddAudioFrame(const TGUID& audio_source_id, const IVqAudioFramesPtr& frames,
                                            TUTCTime export_start, TUTCTime export_end) {
  // A fixed-rate export does not place its video by time, so sound would have nothing to keep in
  // step with.
  if (FFixFPSExport > 0) return erOk;
  if (frames == nullptr || frames->GetCount() == 0) return erOk;
  if (frames->GetFirstFrameTime() > export_end || frames->GetLastFrameTime() < export_start) return erOk;
  auto it = FAudioStreams.find(audio_source_id);
  if (it == FAudioStreams.end()) {
    TVqExportResult r = OpenAviFile();
    if (r != erOk) return r;
    std::unique_ptr<TAudioStream> s = CreateAudioStream(audio_source_id, frames, r);
    // Stored even when it is null: the source then stays refused, and later lists end at the null
    // test below without another attempt or log line.
    it = FAudioStreams.emplace(audio_source_id, std::move(s)).first;
    if (r != erOk) {
      DebugPrintFmt("AVI export: no stream for the sound of %s in %s", GUIDToString(audio_source_id).c_str(),
                    FFileName.c_str());
      return r;
    }
  }
  if (it->second == nullptr) return erOk;
  TAudioStream& s = *it->second;
  if (frames->GetFirstFrameTime() == s.AudioLastPacket) return erOk;  // taken already
  s.AudioLastPacket = frames->GetFirstFrameTime();
  const uint16_t list_tag = GetAudioCodecWaveFormat(frames->GetAudioFormat().AudioCodec);
  TVqExportResult result = erOk;
  for (int32_t i = 0; i < frames->GetCount(); ++i) {
    const IVqAudioFramePtr f = frames->GetFrame(i);
    const TUTCTime t = f->GetFrameTime();
    if (t < export_start) continue;
    // Relies on the frames being in order of time; the first one past the end finishes the list.
    if (t > export_end) break;
    // The file has no position before its first packet, so sound from earlier than that is
    // skipped.
    if (FFirstPacket != 0 && t < FFirstPacket) {
      DebugPrint("AVI Audio Write Error. Invalid timestamps 2.");
      continue;
    }
    if (list_tag != s.FormatTag) {
      result = erFormatChanged;
      break;
    }
    // Decided once, before any filler, so one gap is closed with one kind of filler. A clock that
    // has not started is far from the frame's time and gets silence rather than a repeat.
    const bool small_gap = s.BufferWritePositionTime < t && t - s.BufferWritePositionTime < 100;
    TPlace place = TPlace::Filled;
    // The limit bounds the work for one frame. Fillers already written stay, and the clock with
    // them, so a later list continues from where this one stopped.
    for (int32_t fillers = 0; fillers <= kMaxFillersPerFrame; ++fillers) {
      place = CalculatePosition(f, s, small_gap);
      if (place != TPlace::Filled) break;
      // FillGap has already advanced the samples; adding 0 only brings the clock's time up to
      // them. Without it the next comparison would see the same gap.
      UpdatePosition(s, 0);
    }
    if (place != TPlace::Positioned) {
      // A gap that cannot be filled cannot be written past either: the rest of the list waits
      // for the next one.
      DebugPrintFmt("AVI export: the gap before the sound at %lld in %s was not filled", static_cast<long long>(t),
                    FFileName.c_str());
      return erFail;
    }
    const int32_t samples = SamplesOf(s, f->GetDataSize());
    const int64_t written =
        FFile->Write(s.Stream, s.BufferWritePosition, f->GetData(), static_cast<size_t>(f->GetDataSize()), true);
    if (written < 0) {
      DebugPrintFmt("AVI Audio Write Error. Code = %lld", static_cast<long long>(written));
      result = erFail;
      // The clock stays where it was, so the next frame is compared with the end of the sound
      // actually written.
      continue;
    }
    FFileSize += written;
    UpdatePosition(s, samples);
    // Kept only after a successful write, as the filler for the next short gap.
    s.LastFrame = f;
    FDataReceived = true;
    result = erOk;
  }
  return result;
}

}  // namespace vq
