/*
 * Copies H.264 or H.265 frames into an MP4 without encoding them again, and passes sound on to
 * FAudioWriter. AddFrame puts frames in an order that begins with a key frame, and AddOneFrame
 * strips each to its elementary stream and hands it to the muxer. The file comes into being late:
 * the first key frame that decodes gives InitFile the picture size and parameter sets. Data goes
 * to a partial file until CloseFile writes the trailer and settles its fate. A failed InitFile is
 * remembered, and later frames are refused.
 */
#include "client_library/export/mp4_writer.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/debug_log.h"
#include "video/custom_frame.h"
#include "video/nal_scan.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace vq {

namespace {

constexpr uint8_t kH264Sps = 7, kH264Pps = 8;
constexpr uint8_t kHevcVps = 32, kHevcSps = 33, kHevcPps = 34;

// The last unit of each parameter-set type, VPS before SPS before PPS, each with a 4-byte
// start code. A unit runs to the next start code (the scanner's length may include the next
// code's leading zero, which is trimmed).
std::vector<uint8_t> ParameterSetsOf(const uint8_t* data, size_t size, bool hevc) {
  const TVqNALUnits units = DetectNALTypesPresentInFrame(data, size, hevc ? vfCustomVideoH265 : vfH264_);
  const std::vector<uint8_t> wanted = hevc ? std::vector<uint8_t>{kHevcVps, kHevcSps, kHevcPps}
                                           : std::vector<uint8_t>{kH264Sps, kH264Pps};
  std::vector<uint8_t> out;
  for (uint8_t type : wanted) {
    int found = -1;
    for (size_t i = 0; i < units.Types.size(); ++i) {
      if (units.Types[i] == type) found = static_cast<int>(i);
    }
    // A missing type is skipped, so the result may hold some of the sets or be empty.
    if (found < 0) continue;
    const uint8_t* p = units.Positions[static_cast<size_t>(found)] + 3;  // past 00 00 01
    const uint8_t* end = units.Positions[static_cast<size_t>(found)] + units.Lengths[static_cast<size_t>(found)];
    while (end > p && end[-1] == 0) --end;  // the next code's leading zero, trailing zero bytes
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), p, end);
  }
  return out;
}

}  // namespace

// Gives the bytes the muxer can take: the payload of a custom frame, or the frame's memory as it
// is. Null means nothing usable, which AddOneFrame skips without an error.
IVqMemPtr ElementaryStreamOf(const IVqVideoFramePtr& frame) {
  IVqMemPtr mem = frame->GetFrame();
  if (mem == nullptr || mem->GetSize() == 0) return nullptr;
  if (IsCustomVideoFrame(mem)) {
    TVqCustomFrameHeader header;
    IVqMemPtr payload;
    if (!UnpackCustomFrame(mem, header, payload)) return nullptr;
    return payload;
  }
  return mem;
}

TVqMp4Writer::TVqMp4Writer(std::string file_name, int32_t fps, int32_t fix_fps_export,
                           TVqExportSubDeviceDataArray audio_data)
    : TVqBaseVideoWriter(std::move(file_name), fps, fix_fps_export), FAudioWriter(FFileName, std::move(audio_data)) {
  RemoveStalePartialFile();
}

// Closes a file left open, but the result is lost here; a caller that needs it calls CloseFile
// first.
TVqMp4Writer::~TVqMp4Writer() { CloseFile(); }

bool TVqMp4Writer::IsAcceptedFormat(TVqVideoFormat format) {
  return format == vfH264_ || format == vfCustomVideoH264 || format == vfZurezoH264 || format == vfCustomVideoH265;
}

// Before a stream or a size exists there is nothing to differ from, so any resolution matches.
bool TVqMp4Writer::CompareVideoResolution(int32_t width, int32_t height) const {
  if (FVideoStream == nullptr || FWidth == -1 || FHeight == -1) return true;
  return FWidth == width && FHeight == height;
}

TVqExportResult TVqMp4Writer::AddAudioFrame(const TGUID& audio_source_id, const IVqAudioFramesPtr& frames,
                                            TUTCTime export_start, TUTCTime export_end) {
  // At a fixed rate the sound is dropped with erOk, matching InitFile, which then creates no audio
  // streams.
  if (FFixFPSExport > 0 || FInitFileFailed) return erOk;
  const TVqExportResult r = FAudioWriter.AddAudioFrame(audio_source_id, frames, export_start, export_end);
  if (FAudioWriter.DataReceived()) FDataReceived = true;
  return r;
}

TVqExportResult TVqMp4Writer::AddFrame(const IVqVideoFramePtr& frame,
                                       const std::vector<IVqVideoFramePtr>& frames_for_decode) {
  if (frame == nullptr) return erFail;
  if (FInitFileFailed) return erCannotCreateFile;
  if (!IsAcceptedFormat(frame->GetVideoFormat())) {
    DebugPrintFmt("MP4 Export. Unsupported video format %d.", frame->GetVideoFormat());
    return erSourceFormatInvalid;
  }
  if (!FFirstKeyReceived && !frame->GetIsKeyFrame()) {
    // A file that begins inside a group (the start of an export, or the part after a split)
    // begins with the group's key frame and the frames between: without them every frame up
    // to the next key frame would be lost.
    if (frames_for_decode.empty() || frames_for_decode.front() == nullptr ||
        !frames_for_decode.front()->GetIsKeyFrame()) {
      return erOk;
    }
    for (const IVqVideoFramePtr& f : frames_for_decode) {
      // The empty list ends the recursion after one level. The leading key frame sets
      // FFirstKeyReceived, so the rest go straight on: for K0 P1 P2 and frame P3, the file gets
      // K0, P1, P2, P3.
      const TVqExportResult r = AddFrame(f, {});
      if (r != erOk) return r;
    }
    if (FTargetContext == nullptr) return erOk;  // the key frame did not decode: no file yet
    return AddOneFrame(frame);
  }
  // Frames needed for decoding go in before the frame itself. When the very first frame is a key
  // frame they are left out, as the file can begin with it.
  if (FFirstKeyReceived) {
    for (const IVqVideoFramePtr& f : frames_for_decode) {
      const TVqExportResult r = AddFrame(f, {});
      if (r != erOk) return r;
    }
  }
  // Set even if this key frame then fails to decode; AddOneFrame still holds back other frames
  // until a file exists.
  FFirstKeyReceived = true;
  return AddOneFrame(frame);
}

TVqExportResult TVqMp4Writer::AddOneFrame(const IVqVideoFramePtr& frame) {
  IVqMemPtr packet_data = ElementaryStreamOf(frame);
  if (packet_data == nullptr) return erOk;
  const bool hevc = frame->GetVideoFormat() == vfCustomVideoH265;
  if (FTargetContext == nullptr && !FInitFileFailed) {
    if (!frame->GetIsKeyFrame()) return erOk;  // the file begins with a key frame that decodes
    // Taken anew from each key frame tried, so the sets match the frame that opens the file.
    FParameterSets = ParameterSetsOf(static_cast<const uint8_t*>(packet_data->GetMemory()), packet_data->GetSize(), hevc);
    IVqImagePtr picture;
    try {
      // Decoded just for the picture's width and height, which the stream needs before the header
      // is written.
      picture = frame->DecodeImage(1, pfYUV420P, false, false, false);
    } catch (const std::exception& e) {
      DebugPrintException("MP4 Export. First key frame not decoded: ", e);
    }
    if (picture == nullptr) return erOk;  // the next key frame tries again
    if (picture->GetWidth() > 0 && picture->GetHeight() > 0) {
      FInitFileFailed = !InitFile(hevc, picture->GetWidth(), picture->GetHeight(), frame->GetImageTime());
    }
  }
  if (FTargetContext == nullptr || FInitFileFailed) {
    DebugPrintFmt("MP4 Export. No file for the frame at %lld.", static_cast<long long>(frame->GetImageTime()));
    return erCannotCreateFile;
  }
  const int64_t previous = FVideoLastPacketPos;
  // The time base is read from the stream each time because writing the header may change the one
  // asked for.
  const int64_t pos = GetVideoPacketPosition(frame->GetImageTime(), av_q2d(FVideoStream->time_base));
  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr) return erFail;
  // The packet borrows the frame's bytes: the muxer copies what it keeps.
  pkt->data = static_cast<uint8_t*>(packet_data->GetMemory());
  pkt->size = static_cast<int>(packet_data->GetSize());
  pkt->pts = pkt->dts = pos;
  // The distance from the preceding packet: positions 40 and then 80 give 40. With no positive
  // earlier position it stays 0, which means unknown to the muxer.
  pkt->duration = previous > 0 ? pos - previous : 0;
  if (frame->GetIsKeyFrame()) pkt->flags |= AV_PKT_FLAG_KEY;
  pkt->stream_index = FVideoStream->index;
  const int rc = av_write_frame(FTargetContext, pkt);
  // Frees the packet alone; the bytes stay with packet_data, since no buffer reference was set.
  av_packet_free(&pkt);
  ++FFrameCount;
  if (rc < 0) {
    DebugPrintFmt("TVqMp4Writer.AddFrame failed with %d", rc);
    return erFail;
  }
  FFileSize += static_cast<int64_t>(packet_data->GetSize());
  return erOk;
}

// Sets up the context, streams, output and header in that order, as the header describes every
// stream. Once the context exists, each failure goes through CloseFile, which leaves
// FTargetContext null.
bool TVqMp4Writer::InitFile(bool hevc, int32_t width, int32_t height, TUTCTime first_time) {
  const AVOutputFormat* format = av_guess_format("mp4", nullptr, nullptr);
  if (format == nullptr) {
    DebugPrint("MP4 Export. Guess format error.");
    return false;
  }
  if (avformat_alloc_output_context2(&FTargetContext, format, nullptr, FFileName.c_str()) < 0 ||
      FTargetContext == nullptr) {
    DebugPrint("MP4 Export. AVFormatContext alloc error.");
    return false;
  }
  FWidth = width;
  FHeight = height;
  FVideoStream = avformat_new_stream(FTargetContext, nullptr);
  if (FVideoStream == nullptr) {
    DebugPrint("MP4 Export. Cannot create new stream.");
    CloseFile();
    return false;
  }
  AVCodecParameters* par = FVideoStream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  par->width = width;
  par->height = height;
  if (!SetCodecConfiguration(par, FParameterSets)) {
    CloseFile();
    return false;
  }
  // Sound counts from the first picture's time, as the picture does.
  if (FFixFPSExport <= 0) FAudioWriter.CreateAudioStreams(FTargetContext, first_time);
  // An error in creating the folder is not checked here; it shows when avio_open fails.
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(FFileName).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (avio_open(&FTargetContext->pb, PartialFileName().c_str(), AVIO_FLAG_WRITE) < 0) {
    DebugPrintFmt("MP4 Export. Cannot create output file. (%s)", FFileName.c_str());
    CloseFile();
    return false;
  }
  // From here on CloseFile must also close the output and deal with the partial file, even if the
  // header fails.
  FFileOpen = true;
  AVDictionary* options = nullptr;
  // Asks for units of 1/1000 second, the same as the recorded times: a frame 40 ms later lies 40
  // units later.
  av_dict_set(&options, "video_track_timescale", "1000", 0);
  const int rc = avformat_write_header(FTargetContext, &options);
  av_dict_free(&options);
  if (rc < 0) {
    DebugPrintFmt("MP4 Export. Cannot write the header of %s (%d).", FFileName.c_str(), rc);
    CloseFile();
    return false;
  }
  return true;
}

bool TVqMp4Writer::CloseFile() {
  // A repeated call, such as the destructor's, returns the stored result and touches no file.
  if (FTargetContext == nullptr) return FCloseResult;
  if (FFileOpen) {
    // Without a picture or sound the file is not wanted, and no trailer is written.
    const bool wanted = FVideoStream != nullptr && (FFrameCount > 0 || FAudioWriter.DataReceived());
    bool complete = false;
    if (wanted) {
      // A null packet flushes what the muxer still buffers; if that fails, the trailer is not
      // tried and its error counts.
      const int flushed = av_write_frame(FTargetContext, nullptr);
      const int rc = flushed < 0 ? flushed : av_write_trailer(FTargetContext);
      complete = rc >= 0;
      if (!complete) DebugPrintFmt("MP4 Export. Cannot complete %s (%d).", FFileName.c_str(), rc);
    }
    // Closing writes out the last buffered bytes, so a full disk may show only here, and the file
    // then no longer counts as complete.
    if (avio_closep(&FTargetContext->pb) < 0 && complete) {
      DebugPrintFmt("MP4 Export. Cannot write the end of %s.", FFileName.c_str());
      complete = false;
    }
    FFileOpen = false;
    // An unwanted file is no failure in itself: the result is then that of FinishPartialFile. A
    // wanted but incomplete file always gives false.
    FCloseResult = FinishPartialFile(complete) && (complete || !wanted);
  }
  // Frees the streams too, hence the cleared FVideoStream. It does not close the output, which
  // must be done before.
  avformat_free_context(FTargetContext);
  FTargetContext = nullptr;
  FVideoStream = nullptr;
  return FCloseResult;
}

}  // namespace vq
