/*
 * Holds what the export writers share: handing codec configuration to a muxer, ending a file
 * written under a partial name, and turning frame times into packet positions. The video entry
 * points here only throw, so a writer overrides the forms it takes. GetVideoPacketPosition keeps
 * its state in the writer's first and last packet fields, so it has to be called once per packet,
 * in order.
 */
#include "client_library/export/av_writer.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/debug_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vq {

bool SetCodecConfiguration(AVCodecParameters* par, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  auto* data = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (data == nullptr) return false;
  std::memcpy(data, bytes.data(), bytes.size());
  // The old bytes go only once the new buffer exists, so a failed allocation leaves par as it was.
  // The buffer comes from av_mallocz because FFmpeg frees extradata itself.
  av_freep(&par->extradata);
  par->extradata = data;
  par->extradata_size = static_cast<int>(bytes.size());
  return true;
}

bool TVqBaseAVWriter::FinishPartialFile(bool complete) const {
  std::error_code ec;
  if (!complete) {
    std::filesystem::remove(PartialFileName(), ec);
    return true;
  }
  std::filesystem::rename(PartialFileName(), FFileName, ec);
  if (!ec) return true;
  DebugPrintFmt("Export: cannot name the finished file %s (%s)", FFileName.c_str(), ec.message().c_str());
  // When the rename fails the data is dropped too, so neither name is left behind.
  std::filesystem::remove(PartialFileName(), ec);
  return false;
}

void TVqBaseAVWriter::RemoveStalePartialFile() const {
  std::error_code ec;
  // remove gives false both when there was no such file and when it could not be deleted; neither
  // case is logged.
  if (!std::filesystem::remove(PartialFileName(), ec)) return;
  DebugPrintFmt("Export: removed %s, left by an earlier export of %s that did not finish", PartialFileName().c_str(),
                FFileName.c_str());
}

TVqBaseVideoWriter::TVqBaseVideoWriter(std::string file_name, int32_t fps, int32_t fix_fps_export)
    : TVqBaseAudioWriter(std::move(file_name)), FFPS(fps), FFixFPSExport(fix_fps_export) {}

TVqExportResult TVqBaseVideoWriter::AddFrame(const TVqBitmap*, TUTCTime) {
  throw EAVWriterException("Not implemented");
}

TVqExportResult TVqBaseVideoWriter::AddFrame(const IVqDataPtr&, int32_t, int32_t, bool) {
  throw EAVWriterException("Not implemented");
}

TVqExportResult TVqBaseVideoWriter::AddFrame(const IVqVideoFramePtr&, const std::vector<IVqVideoFramePtr>&) {
  throw EAVWriterException("Not implemented");
}

int64_t TVqBaseVideoWriter::GetVideoPacketPosition(TUTCTime time, double time_base) {
  // std::nearbyint rounds half to even, as the positions are specified.
  if (FFixFPSExport <= 0) {
    int64_t p = 0;
    if (FFirstPacket == 0) {
      FFirstPacket = time;
    } else {
      p = static_cast<int64_t>(std::nearbyint((static_cast<double>(time - FFirstPacket) / 1000.0) / time_base));
      // A time that rounds to the last position or an earlier one takes the next free tick. With 1
      // ms ticks, frames at 0, 40, 40 and 30 ms get 0, 40, 41 and 42.
      if ((FVideoLastPacketPos >= 0 && p <= FVideoLastPacketPos) || p < 0) p = FVideoLastPacketPos + 1;
    }
    FVideoLastPacketPos = p;
    FVideoLastPacketTime = time;
    return p;
  }
  if (FFirstPacket == 0) {
    FFirstPacket = 1;
    FVideoLastPacketPos = 0;
    FVideoLastPacketTime = 0;
    return 0;
  }
  // The clock is rounded to whole milliseconds at every step: at 30 frames per second it reads 0,
  // 33, 66, 99. With a time base of 1/90000, 33 ms becomes position 2970.
  FVideoLastPacketPos =
      static_cast<int64_t>(std::nearbyint(static_cast<double>(FVideoLastPacketPos) + 1000.0 / FFixFPSExport));
  return static_cast<int64_t>(std::nearbyint((static_cast<double>(FVideoLastPacketPos) / 1000.0) / time_base));
}

}  // namespace vq
