/*
 * Writes AVI files through FFmpeg's muxer behind a small interface of streams and samples. Create
 * opens the output, the two stream calls describe the tracks, and Write either keeps a sample in
 * memory or passes it to WritePacket, which stamps it and hands it to the muxer. WriteHeader is
 * the turning point: it fixes the set of streams and replays the kept samples in their order of
 * arrival. Close finishes the file, after which FClosed turns further calls away. FFailed marks a
 * header that could not be written; no sample or trailer is attempted after that.
 */
#include "client_library/export/avi_file.h"

#include <array>
#include <cstring>
#include <filesystem>

#include "core/debug_log.h"
#include "client_library/export/av_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

namespace vq {

namespace {

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

}  // namespace

TVqAviFile::TVqAviFile(std::string file_name, size_t expected_streams)
    : FFileName(std::move(file_name)), FExpectedStreams(expected_streams) {}

std::unique_ptr<TVqAviFile> TVqAviFile::Create(const std::string& file_name, size_t expected_streams) {
  std::unique_ptr<TVqAviFile> file(new TVqAviFile(file_name, expected_streams));
  // The errors of both steps are left unread: a missing old file is normal, and a folder that
  // could not be made shows up as the failure of avio_open.
  std::error_code ec;
  std::filesystem::remove(file_name, ec);
  const std::filesystem::path folder = std::filesystem::path(file_name).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (avformat_alloc_output_context2(&file->FContext, nullptr, "avi", file_name.c_str()) < 0 ||
      file->FContext == nullptr) {
    DebugPrintFmt("AVI file: no AVI muxer for %s", file_name.c_str());
    return nullptr;
  }
  const int rc = avio_open(&file->FContext->pb, file_name.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) {
    DebugPrintFmt("AVI file: cannot create %s (%s)", file_name.c_str(), ErrorText(rc).c_str());
    return nullptr;  // the destructor frees the context; nothing was made on disk
  }
  return file;
}

// After a Create that failed early the context may be null or have no open output; Close returns
// at once in both cases and avformat_free_context accepts null.
TVqAviFile::~TVqAviFile() {
  Close();
  avformat_free_context(FContext);
}

int TVqAviFile::CreateVideoStream(const TVqAviVideoFormat& format) {
  if (FHeaderWritten || FClosed || format.Width <= 0 || format.Height <= 0 || format.Rate <= 0) {
    DebugPrintFmt("AVI file: no video stream %dx%d at %d fps in %s", format.Width, format.Height, format.Rate,
                  FFileName.c_str());
    return -1;
  }
  AVStream* st = avformat_new_stream(FContext, nullptr);
  if (st == nullptr) return -1;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  // Frame records have no codec: a raw-picture codec would have the muxer re-pad any sample
  // whose size happens to be a multiple of the height.
  par->codec_id = static_cast<AVCodecID>(format.CodecID);
  par->codec_tag = format.Compression;
  par->width = format.Width;
  par->height = format.Height;
  par->bits_per_coded_sample = format.BitsPerPixel;
  if (par->codec_id == AV_CODEC_ID_RAWVIDEO) par->format = format.BitsPerPixel == 24 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGRA;
  // One tick is one frame, so a video position serves as the timestamp unchanged: at 25 fps,
  // position 50 is 2 seconds.
  st->time_base = AVRational{1, format.Rate};
  // FStreams must grow by one entry with each stream of the context, because the returned index is
  // used for both.
  FStreams.push_back(TStreamState{true, 0});
  return st->index;
}

int TVqAviFile::CreateAudioStream(const TVqAviAudioFormat& format) {
  const AVCodecID codec = av_codec_get_id(std::array<const AVCodecTag*, 1>{avformat_get_riff_audio_tags()}.data(),
                                          format.FormatTag);
  if (FHeaderWritten || FClosed || codec == AV_CODEC_ID_NONE || format.SampleRate <= 0) {
    DebugPrintFmt("AVI file: no audio stream of format %u at %d Hz in %s%s", format.FormatTag, format.SampleRate,
                  FFileName.c_str(), FHeaderWritten ? " (the header is written)" : "");
    return -1;
  }
  AVStream* st = avformat_new_stream(FContext, nullptr);
  if (st == nullptr) return -1;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = codec;
  par->codec_tag = format.FormatTag;
  par->sample_rate = format.SampleRate;
  av_channel_layout_default(&par->ch_layout, 1);
  par->bits_per_coded_sample = format.BitsPerSample;
  par->block_align = format.BlockAlign;
  par->frame_size = format.FrameSize;
  // The data rate: sample rate times the bits of a sample; a framed format is counted as
  // one byte a sample (its rate is not fixed).
  par->bit_rate = static_cast<int64_t>(format.SampleRate) * (format.BitsPerSample > 0 ? format.BitsPerSample : 8);
  if (!SetCodecConfiguration(
          par, std::span(reinterpret_cast<const uint8_t*>(format.ExtraData.data()), format.ExtraData.size()))) {
    DebugPrintFmt("AVI file: no memory for the configuration of audio format %u in %s", format.FormatTag,
                  FFileName.c_str());
  }
  st->time_base = AVRational{1, format.SampleRate};
  if (!format.Name.empty()) av_dict_set(&st->metadata, "title", format.Name.substr(0, 64).c_str(), 0);
  FStreams.push_back(TStreamState{false, format.SampleRate});
  return st->index;
}

bool TVqAviFile::WriteHeader() {
  if (FHeaderWritten) return !FFailed;
  // Set before the attempt, so a header that failed is not tried again and later calls report the
  // failure from FFailed.
  FHeaderWritten = true;
  AVDictionary* options = nullptr;
  // The header gives the pictures' height as it is (rows bottom-up, as a BITMAPINFOHEADER
  // without a sign means).
  av_dict_set(&options, "flipped_raw_rgb", "1", 0);
  const int rc = avformat_write_header(FContext, &options);
  av_dict_free(&options);
  if (rc < 0) {
    DebugPrintFmt("AVI file: cannot write the header of %s (%s)", FFileName.c_str(), ErrorText(rc).c_str());
    FFailed = true;
    FPending.clear();
    return false;
  }
  std::vector<TPending> pending;
  pending.swap(FPending);
  FPendingBytes = 0;
  bool ok = true;
  for (const TPending& p : pending) {
    // WritePacket rather than Write: the kept video positions have already been moved past their
    // predecessors, and Write would push them on once more. Write also refuses samples once Close
    // has set FClosed.
    if (WritePacket(p.Stream, p.Position, p.Bytes.data(), p.Bytes.size(), p.Key) < 0) ok = false;
  }
  return ok;
}

int64_t TVqAviFile::Write(int stream, int64_t position, const void* data, size_t size, bool key_frame) {
  if (FClosed || stream < 0 || static_cast<size_t>(stream) >= FStreams.size()) return AVERROR(EINVAL);
  if (FFailed) return AVERROR(EIO);
  // The packet's size is an int, and FFmpeg reserves some padding beyond it.
  if (size > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return AVERROR(EINVAL);
  TStreamState& s = FStreams[static_cast<size_t>(stream)];
  if (s.Video) {
    // Keeps video positions strictly rising: 5, 5, 6 become 5, 6, 7. As LastPosition starts at -1,
    // a negative first position becomes 0.
    if (position <= s.LastPosition) position = s.LastPosition + 1;
    s.LastPosition = position;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!FHeaderWritten) {
    // The sample is copied, so the caller may reuse its buffer at once. When the streams are
    // complete or a limit would be passed, the header goes out first and this sample follows the
    // replayed ones, which keeps the order.
    if (FStreams.size() < FExpectedStreams && FPendingBytes + size <= kMaxPendingBytes &&
        FPending.size() < kMaxPendingSamples) {
      FPending.push_back(TPending{stream, position, std::vector<uint8_t>(bytes, bytes + size), key_frame});
      FPendingBytes += size;
      return static_cast<int64_t>(size);
    }
    if (FStreams.size() < FExpectedStreams) {
      DebugPrintFmt("AVI file: %s begins with %zu of %zu streams", FFileName.c_str(), FStreams.size(),
                    FExpectedStreams);
    }
    if (!WriteHeader()) return AVERROR(EIO);
  }
  return WritePacket(stream, position, bytes, size, key_frame);
}

int64_t TVqAviFile::WritePacket(int stream, int64_t position, const uint8_t* data, size_t size, bool key_frame) {
  TStreamState& s = FStreams[static_cast<size_t>(stream)];
  AVStream* st = FContext->streams[stream];
  // Writing the header may replace an audio stream's time base, so the position is converted from
  // samples to whatever it is now: 8000 samples at 8000 Hz become 1000 ticks in a base of 1/1000.
  int64_t dts = s.Video ? position : av_rescale_q(position, AVRational{1, s.SampleRate}, st->time_base);
  // Rounding can put two packets on the same tick, and the muxer rejects timestamps that do not
  // rise; the later packet moves one tick on.
  if (dts <= s.LastDts) dts = s.LastDts + 1;
  s.LastDts = dts;
  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr) return AVERROR(ENOMEM);
  // The packet borrows the bytes: the muxer writes them before it returns.
  pkt->data = const_cast<uint8_t*>(data);
  pkt->size = static_cast<int>(size);
  pkt->pts = pkt->dts = dts;
  pkt->stream_index = stream;
  if (key_frame) pkt->flags |= AV_PKT_FLAG_KEY;
  const int rc = av_write_frame(FContext, pkt);
  av_packet_free(&pkt);
  if (rc < 0) {
    DebugPrintFmt("AVI file: writing to stream %d of %s failed (%s)", stream, FFileName.c_str(),
                  ErrorText(rc).c_str());
    return rc;
  }
  return static_cast<int64_t>(size);
}

bool TVqAviFile::Close() {
  if (FClosed || FContext == nullptr) return !FFailed;
  // Set first, so that a second call, such as the destructor's, does no work. The header can still
  // be written below because its replay does not go through Write.
  FClosed = true;
  if (FContext->pb == nullptr) return false;
  bool ok = true;
  if (FStreams.empty()) {
    // Nothing was ever added: no file rather than an empty one.
    avio_closep(&FContext->pb);
    std::error_code ec;
    std::filesystem::remove(FFileName, ec);
    return true;
  }
  if (!FHeaderWritten) ok = WriteHeader();
  // FFmpeg allows a trailer only after a header that succeeded. The null packet flushes what the
  // muxer still buffers.
  if (!FFailed) {
    av_write_frame(FContext, nullptr);
    const int rc = av_write_trailer(FContext);
    if (rc < 0) {
      DebugPrintFmt("AVI file: cannot complete %s (%s)", FFileName.c_str(), ErrorText(rc).c_str());
      ok = false;
    }
  }
  if (avio_closep(&FContext->pb) < 0) ok = false;
  return ok && !FFailed;
}

}  // namespace vq
