// The AVI files of the export: a small stand-in for the Video for Windows file calls the AVI
// writer makes (a file made for writing, streams added on first use, samples written at stream
// positions, the file completed when it is closed), over FFmpeg's AVI muxer, which also writes
// the index and, past 1 GiB, the OpenDML extension, so a file may grow beyond the old limits.
//
// Positions are what the muxer keeps of the caller's timing: a video sample at a position
// beyond the next one leaves the positions between as empty (dropped) frames, and one at a
// position already used goes to the next free position rather than being lost. Audio
// positions count samples of the stream's rate.
//
// The muxer needs every stream before it writes the file's header, while the writer adds an
// audio stream when its source's first sound arrives. The header therefore waits until the
// announced number of streams exists, keeping the samples written until then in memory; past
// kMaxPendingBytes or kMaxPendingSamples (or at the close) it is written with the streams there
// are, and a stream asked for later is refused. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;

namespace vq {

// A video stream. Without a codec its samples are not pictures (the system's own frame
// records): the header is a 40-byte BITMAPINFOHEADER of 32 bits per pixel, BI_RGB, width and
// height as given. With one, the samples are that codec's pictures and the header names it.
struct TVqAviVideoFormat {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Rate = 25;  // frames per second; the stream's scale is 1
  // An FFmpeg codec ID, 0 for none. Raw video (BI_RGB) samples are DIB rows: bottom-up, each
  // padded to 4 bytes.
  int32_t CodecID = 0;
  uint32_t Compression = 0;  // the header's compression FOURCC (0: BI_RGB)
  int32_t BitsPerPixel = 32;
};

// An audio stream of a WAVEFORMATEX format (mono).
struct TVqAviAudioFormat {
  uint16_t FormatTag = 0;
  int32_t SampleRate = 0;
  int32_t BitsPerSample = 0;  // 0: a compressed format whose samples come in frames (AAC)
  int32_t BlockAlign = 0;     // bytes of one sample block; 0 with BitsPerSample 0
  int32_t FrameSize = 0;      // samples per packet of a framed format (AAC: 1024)
  std::string ExtraData;      // the codec's configuration bytes
  std::string Name;           // the stream's name, up to 64 characters
};

class TVqAviFile {
 public:
  static constexpr size_t kMaxPendingBytes = 16u << 20;
  static constexpr size_t kMaxPendingSamples = 2000;

  // Deletes an existing file of that name, makes its folder with all missing parents and
  // creates the file; nullptr (logged) when it cannot be created. expected_streams: how many
  // streams the caller will add before the header is written.
  static std::unique_ptr<TVqAviFile> Create(const std::string& file_name, size_t expected_streams);
  ~TVqAviFile();
  TVqAviFile(const TVqAviFile&) = delete;
  TVqAviFile& operator=(const TVqAviFile&) = delete;

  // The stream's number, or -1 (logged) when it cannot be made.
  int CreateVideoStream(const TVqAviVideoFormat& format);
  int CreateAudioStream(const TVqAviAudioFormat& format);
  // Writes one sample (a video frame, or an audio packet) at position. The bytes written, or
  // a negative FFmpeg error code.
  int64_t Write(int stream, int64_t position, const void* data, size_t size, bool key_frame);
  // Completes the file (also done by the destructor): the header if it still waited, the
  // samples kept for it, the index. False when something of it could not be written.
  bool Close();

 private:
  struct TPending {
    int Stream;
    int64_t Position;
    std::vector<uint8_t> Bytes;
    bool Key;
  };
  struct TStreamState {
    bool Video;
    int32_t SampleRate;
    int64_t LastPosition = -1;  // video: the last position written
    int64_t LastDts = -1;
  };

  TVqAviFile(std::string file_name, size_t expected_streams);
  bool WriteHeader();
  int64_t WritePacket(int stream, int64_t position, const uint8_t* data, size_t size, bool key_frame);

  std::string FFileName;
  size_t FExpectedStreams;
  AVFormatContext* FContext = nullptr;
  bool FHeaderWritten = false;
  bool FFailed = false;
  bool FClosed = false;
  std::vector<TStreamState> FStreams;
  std::vector<TPending> FPending;
  size_t FPendingBytes = 0;
};

}  // namespace vq
