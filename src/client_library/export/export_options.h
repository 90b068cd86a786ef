// What one export run writes and how its files are named: the export types, the options the
// export driver fills for each file part, and the part names derived from the file the user
// chose ("clip.mp4" -> "clip_001.mp4", "clip_002.mp4", ...).
#pragma once

#include <cstdint>
#include <string>

#include "core/utc_time.h"

namespace vq {

enum class TVqExportType : uint8_t { etFrame, etFrames, etVideo, etZKV, etMP4, etMPA, etWAV };
using enum TVqExportType;

struct TVqExportVideoOptions {
  int32_t Fps = 0;  // frame rate of AVI and MP4 files; 15 for ZKV3
  bool DrawOSD = false;
  int32_t Quality = 0;
  int32_t FileCount = 0;
  TUTCTime ExportEnd = 0;
  int32_t ScaleDown = 1;  // divisor of the frame size the writers are told
  std::string SaveTarget;  // the file written now
  TVqExportType ExportType = etFrame;
  TUTCTime ExportStart = 0;  // start of the current file part
  int32_t TargetWidth = 0;
  std::string ExportFormat;  // extension of picture exports, with its dot
  int64_t CounterStart = 0;  // running number of file parts and pictures
  int32_t TargetHeight = 0;
  bool SaveMetaData = false;
  // Size limit of one file in MiB; 0 means none. The byte bound is 64-bit: 4096 MiB and more
  // are limits like any other.
  uint32_t FileSizeLimit = 0;
  TUTCTime GUIExportStart = 0;  // start of the whole export, for progress
  int64_t LimitFrameCount = 0;
  bool IncludeTimeStamp = false;
  std::string OriginalSaveTarget;  // the file the user chose; part names derive from it
  bool ProcessClientAdjustment = false;
  int32_t HighSpeedPlaybackKeyDistanceInSec = 0;
  int32_t HighSpeedPlaybackFPS = 0;  // above 0: packets spaced at this rate (fast-playback export)
  std::string FirstFileNameOnFramesExport;

  // The counter in decimal with leading zeros to at least length + 1 digits; a longer number
  // stays whole.
  static std::string CreateCountedFileName(int64_t counter, int32_t length);
  // etFrames: SaveTarget "/" counter (12 digits) ExportFormat; every other type SaveTarget.
  std::string GetFileName() const;
  // OriginalSaveTarget without its extension, "_", the counter (3 digits at least), the
  // extension; the counter then moves on by one.
  std::string GetNextFileName();
  void SetSaveTarget(const std::string& v) { SaveTarget = v; }
  void SetExportStart(TUTCTime v) { ExportStart = v; }
  void SetGUIExportStart(TUTCTime v) { GUIExportStart = v; }
  void SetFirstFileNameOnFramesExport(const std::string& v) { FirstFileNameOnFramesExport = v; }
  void SetOriginalSaveTarget(const std::string& v) {
    OriginalSaveTarget = v;
    FileCount = 1;
  }
  // FileSizeLimit in bytes, 0 for none.
  uint64_t FileSizeLimitBytes() const { return static_cast<uint64_t>(FileSizeLimit) * 1048576u; }
};

}  // namespace vq
