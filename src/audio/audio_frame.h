// Encoded audio as it moves through the client library: one packet of one audio source with its
// time, 16-bit frame ID and format (IVqAudioFrame), and ordered lists of them (IVqAudioFrames).
// Both have a compact little-endian byte form: recorded audio arrives from the site's playback
// servers as frame lists, so the readers treat every byte as hostile: each length and count is
// checked against the bytes the stream still holds before anything is allocated or copied.
//
// Frames and lists take no locks. A frame is immutable apart from its time and is shared between
// threads by reference; whoever builds a list (or re-times a frame) does so before handing it on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/stream.h"
#include "data/vq_data.h"

namespace vq {

// 8-bit on the wire; a reader keeps whatever value arrives, and a value outside 1..8 maps to no
// codec (a decoder refuses it).
enum class TVqAudioCodec : uint8_t {
  acUnknown = 0,
  acG711_PCMU = 1,
  acG711_PCMA = 2,
  acG726_16_ADPCM = 3,
  acG726_24_ADPCM = 4,
  acG726_32_ADPCM = 5,
  acG726_40_ADPCM = 6,
  acAAC = 7,
  acPCM_S16 = 8,
  acUnsupported = 9,
};

// The enumerator names, in order, for documents.
extern const TVqEnumInfo kAudioCodecNames;

// FFmpeg's codec ID for the codec (an AVCodecID value), 0 outside 1..8.
int32_t GetAudioCodecID(TVqAudioCodec codec);
// The wave format tag registered for WAVE files, 0 outside 1..8.
uint16_t GetAudioCodecWaveFormat(TVqAudioCodec codec);
inline bool IsWaveFormatAAC(uint16_t wave_format) { return wave_format == 255; }

// 0 means "no ID" (frames of stream versions 1 and 2); valid IDs run 1..65535 and wrap to 1.
using TVqAudioFrameID = uint16_t;
inline constexpr TVqAudioFrameID InvalidAudioFrameID = 0;

struct TVqAudioFormat {
  TVqAudioCodec AudioCodec = TVqAudioCodec::acUnknown;
  int32_t SampleRate = 0;
  int32_t BitRate = 0;
  std::string ExtraData;  // the codec's configuration bytes (AAC: the decoder configuration)

  static TVqAudioFormat Create(TVqAudioCodec codec, int32_t sample_rate, int32_t bit_rate,
                               std::string extra_data = {});
  // Codec, rates and extra data (byte for byte) all equal.
  bool IsEqual(const TVqAudioFormat& other) const;
  // {AudioCodec (by name), SampleRate, BitRate, ExtraData} in this order.
  IVqDataPtr SaveToVqData() const;
  void LoadFromVqData(const IVqDataPtr& data);
  static TVqAudioFormat CreateFromVqData(const IVqDataPtr& data);
};

// A frame's encoded bytes followed by FFmpeg's 64 zeroed bytes of input padding, so that a
// decoder reads them in place.
class TVqAVPaddedData {
 public:
  static constexpr size_t kPadding = 64;

  TVqAVPaddedData() : data_(kPadding, 0) {}
  explicit TVqAVPaddedData(size_t size) : data_(size + kPadding, 0), size_(static_cast<int32_t>(size)) {}
  TVqAVPaddedData(const void* data, size_t size);

  uint8_t* GetData() { return data_.data(); }
  const uint8_t* GetData() const { return data_.data(); }
  int32_t GetDataSize() const { return size_; }

 private:
  std::vector<uint8_t> data_;
  int32_t size_ = 0;
};

VQ_DECLARE_EXCEPTION(EVqAudioFrame, Exception);
VQ_DECLARE_EXCEPTION(EVqAudioFrameStreamError, EVqAudioFrame);
VQ_DECLARE_EXCEPTION(EVqAudioFrameList, Exception);
VQ_DECLARE_EXCEPTION(EVqAudioFrameListStreamError, EVqAudioFrameList);

class IVqAudioDecoder;
class IVqAVFrame;
using IVqAudioDecoderPtr = std::shared_ptr<IVqAudioDecoder>;
using IVqAVFramePtr = std::shared_ptr<IVqAVFrame>;

class IVqAudioFrame {
 public:
  virtual ~IVqAudioFrame() = default;
  virtual TUTCTime GetFrameTime() const = 0;
  virtual TVqAudioFrameID GetFrameID() const = 0;
  virtual TVqAudioFormat GetAudioFormat() const = 0;
  // The encoded bytes in their padded buffer (never copied).
  virtual const uint8_t* GetData() const = 0;
  virtual int32_t GetDataSize() const = 0;
  virtual const TVqAVPaddedData& GetPaddedData() const = 0;
  // The frame stream form, always version 3. Data over 65535 bytes raises
  // EVqAudioFrameStreamError "Data size is too large to save to stream: <size>" and writes
  // nothing.
  virtual void SaveToStream(TStream& stream) const = 0;
  // Decodes with `decoder`, first replacing it by one for this frame's format when it is empty
  // or was opened for another format (a failed construction raises and leaves it as it was).
  // nullptr when the decoder gives no samples.
  virtual IVqAVFramePtr DecodeFrame(IVqAudioDecoderPtr& decoder) const = 0;
  // Re-times the frame (the only change a frame allows); done before it is shared.
  virtual void SetFrameTime(TUTCTime time) = 0;
};
using IVqAudioFramePtr = std::shared_ptr<IVqAudioFrame>;

class IVqAudioFrames {
 public:
  virtual ~IVqAudioFrames() = default;
  virtual TUTCTime GetLastFrameTime() const = 0;
  virtual TUTCTime GetFirstFrameTime() const = 0;
  // The first frame's format; later frames are not consulted.
  virtual TVqAudioFormat GetAudioFormat() const = 0;
  virtual int32_t GetCount() const = 0;
  // 0-based; outside 0..count-1 raises EListError.
  virtual IVqAudioFramePtr GetFrame(int32_t index) const = 0;
  // The list stream form: a 16-bit count, then each frame in the frame stream form.
  virtual void SaveToStream(TStream& stream) const = 0;
  // The same bytes in a new pooled buffer.
  virtual IVqMemPtr SaveToVqMem() const = 0;
};
using IVqAudioFramesPtr = std::shared_ptr<IVqAudioFrames>;

class IVqAudioFrameList : public IVqAudioFrames {
 public:
  // Appends while the list holds fewer than kMaxAudioFramesInList frames; false (list
  // unchanged) when it is full.
  virtual bool AddFrame(IVqAudioFramePtr frame) = 0;
};
using IVqAudioFrameListPtr = std::shared_ptr<IVqAudioFrameList>;

inline constexpr int32_t kMaxAudioFramesInList = 32768;
// Version byte plus the version-3 header.
inline constexpr size_t kAudioFrameV3HeaderSize = 1 + 21;

// A frame with its own padded copy of size bytes. A size the stream form cannot hold is
// accepted here and refused by SaveToStream.
IVqAudioFramePtr CreateAudioFrame(TUTCTime frame_time, TVqAudioFrameID frame_id, const TVqAudioFormat& format,
                                  const void* buffer, size_t size);
// Reads one frame (versions 1 to 3). An unknown version raises EVqAudioFrameStreamError
// "Unsupported header version: <n>"; a stream that ends inside the frame raises EReadError
// before anything of that size is allocated.
IVqAudioFramePtr CreateAudioFrameFromStream(TStream& stream);
// A list holding `first` (which must not be empty: EArgumentException).
IVqAudioFrameListPtr CreateAudioFrameList(IVqAudioFramePtr first);
// Reads one list. A count of 0 or above 32768 raises EVqAudioFrameListStreamError
// "Invalid frame count: <n>"; a short stream raises EReadError.
IVqAudioFramesPtr CreateAudioFramesFromStream(TStream& stream);

}  // namespace vq
