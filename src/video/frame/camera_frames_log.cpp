/*
 * Saves received frame records to disk for debugging and evicts older dumps to make room. A call
 * that passes the option check strips the compressed frame if asked, then, under one process-wide
 * lock, deletes from the front of the name list, appends the new name and writes the file.
 */
#include "video/frame/camera_frames_log.h"

#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/debug_log.h"
#include "core/utc_time.h"
#include "data/vq_data.h"
#include "diag/debug_options.h"
#include "platform/process.h"

namespace vq {

namespace {

struct FramesLogFiles {
  std::mutex lock;
  // Oldest first. It starts empty with the process, so files left by an earlier run are neither
  // counted nor deleted.
  std::deque<std::string> names;
};

FramesLogFiles& Files() {
  static FramesLogFiles files;
  return files;
}

std::string LocalTimeName() {
  const TTimeParts t = UTCTimeToLocalParts(GetUTCTime());
  char name[32];
  std::snprintf(name, sizeof name, "%02d-%02d-%02d_%03d.vqd", t.hour, t.minute, t.second, t.millisecond);
  return name;
}

}  // namespace

void DumpReceivedFrameRecord(const IVqDataPtr& record, const TGUID& camera_id) noexcept {
  const auto& options = DebugOptions.CameraFramesLog;
  if (!options.Enabled || options.MaxFileNumber <= 0) return;
  try {
    if (options.RemoveFrameFromFrame) record->Remove("Frame");
    FramesLogFiles& files = Files();
    std::lock_guard guard(files.lock);
    // Makes room before adding: with a limit of 3 and 3 names listed, one goes and the new one
    // brings it back to 3.
    while (files.names.size() >= size_t(options.MaxFileNumber)) {
      std::error_code error;
      const std::string& oldest = files.names.front();
      // A file already gone from disk just loses its list entry.
      if (std::filesystem::exists(oldest, error) && !std::filesystem::remove(oldest, error)) break;
      files.names.pop_front();
    }
    const std::filesystem::path folder =
        std::filesystem::path(platform::ExecutableFolder()) / "CameraFramesLog" / GUIDToString(camera_id);
    std::filesystem::create_directories(folder);
    const std::string file = (folder / LocalTimeName()).string();
    // Listed before the save, so a file left half written by a failed save is still evicted later.
    files.names.push_back(file);
    record->SaveToFile(file, false);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

}  // namespace vq
