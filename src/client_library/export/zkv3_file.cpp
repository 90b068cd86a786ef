/*
 * Writes and reads back a recording made of serialised documents set end to end. The constructor
 * puts the header down first; each AddFrame then moves the waiting events into the frame's
 * document and appends it, and the destructor saves events still waiting. ReadZKV3 walks the same
 * bytes, relying on each document to tell how many it took.
 */
#include "client_library/export/zkv3_file.h"

#include <filesystem>

#include "data/vq_data.h"

namespace vq {

TVqZKV3FileWriter::TVqZKV3FileWriter(const std::string& dest_file, int32_t width, int32_t height,
                                     int32_t playing_fps)
    : FWidth(width), FHeight(height), FPlayingFPS(playing_fps) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(dest_file).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  FFileStream = std::make_unique<TFileStream>(dest_file, fmCreate);
  IVqDataPtr header = CreateVqData();
  header->WriteInteger("Width", FWidth);
  header->WriteInteger("Height", FHeight);
  header->WriteInteger("PlayingFPS", FPlayingFPS);
  Append(header);
}

TVqZKV3FileWriter::~TVqZKV3FileWriter() {
  // An exception leaving a destructor would end the program, so a failed write stops here. The
  // inner block releases FEventLock before TakeEventInfos runs, because that locks it again and a
  // std::mutex cannot be taken twice by one thread.
  try {
    bool pending;
    {
      std::lock_guard<std::mutex> g(FEventLock);
      pending = !FExportEventList.empty();
    }
    if (pending) {
      IVqDataPtr closing = CreateVqData();
      closing->WriteVqData("EventInfos", TakeEventInfos());
      Append(closing);
    }
  } catch (const std::exception&) {
    // A full disk at the close loses only the trailing events; the frames are written.
  }
}

void TVqZKV3FileWriter::AddEvent(const IVqEventPtr& event) {
  if (event == nullptr) return;
  std::lock_guard<std::mutex> g(FEventLock);
  FExportEventList.emplace_back(event->GetDetectorClassName(), event);
}

IVqDataPtr TVqZKV3FileWriter::TakeEventInfos() {
  std::vector<std::pair<std::string, IVqEventPtr>> events;
  {
    std::lock_guard<std::mutex> g(FEventLock);
    // The swap empties the list in one step, so an event that arrives while these are being
    // serialised waits for the next record and is neither lost nor written twice.
    events.swap(FExportEventList);
  }
  IVqDataPtr infos = CreateVqData();
  for (const auto& [class_name, event] : events) {
    IVqDataPtr info = infos->AddVqData();
    info->WriteVqData("EventInfo", event->SaveToVqData());
    info->WriteString("DetectorClass", class_name);
  }
  return infos;
}

void TVqZKV3FileWriter::AddFrame(const IVqDataPtr& frame_data) {
  frame_data->WriteVqData("EventInfos", TakeEventInfos());
  Append(frame_data);
}

void TVqZKV3FileWriter::Append(const IVqDataPtr& doc) {
  const std::vector<uint8_t> bytes = doc->SaveToBytes();
  FFileStream->WriteBuffer(bytes.data(), bytes.size());
  FFileSize += static_cast<int64_t>(bytes.size());
}

TVqZKV3Contents ReadZKV3(std::span<const uint8_t> bytes) {
  TVqZKV3Contents contents;
  size_t at = 0;
  while (at < bytes.size()) {
    IVqDataPtr doc = CreateVqData();
    size_t taken = 0;
    try {
      taken = doc->LoadFromBuffer(bytes.data() + at, bytes.size() - at);
    } catch (const EVqDataException&) {
      taken = 0;
    }
    // With zero bytes taken the offset would not move and the loop would not end, so this counts
    // as malformed, just like an exception from the loader.
    if (taken == 0) throw EVqDataException("ZKV3: malformed document at byte " + std::to_string(at));
    if (contents.Header == nullptr) {
      if (doc->IndexOf("Width") < 0 || doc->IndexOf("Height") < 0 || doc->IndexOf("PlayingFPS") < 0) {
        throw EVqDataException("ZKV3: no header");
      }
      contents.Header = doc;
    } else {
      contents.Frames.push_back(doc);
    }
    at += taken;
  }
  if (contents.Header == nullptr) throw EVqDataException("ZKV3: no header");
  return contents;
}

}  // namespace vq
