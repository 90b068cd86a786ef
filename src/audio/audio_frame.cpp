/*
 * Holds encoded audio frames and lists of them, and converts both to and from bytes. SaveToStream
 * on a frame writes a version byte, a fixed header, the extra data and then the audio;
 * CreateAudioFrameFromStream reverses that and also accepts two older headers. Lists put a count
 * in front and hand each frame to the same routines. DecodeFrame connects a frame to a decoder
 * that the caller keeps between frames, with format equality deciding whether it can be reused.
 */
#include "audio/audio_frame.h"

#include <cstring>

#include "audio/audio_decoder.h"
#include "core/mem_stream.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace vq {

namespace {

// Indexed by the numeric value of TVqAudioCodec, so the order must follow the enumerators and a
// new codec needs its name at the matching place.
constexpr std::string_view kCodecNames[] = {
    "acUnknown",       "acG711_PCMU",     "acG711_PCMA", "acG726_16_ADPCM", "acG726_24_ADPCM",
    "acG726_32_ADPCM", "acG726_40_ADPCM", "acAAC",       "acPCM_S16",       "acUnsupported",
};

// The bytes a stream still holds after its position: every length read from the stream is held
// against it before a buffer of that length exists.
int64_t Remaining(TStream& stream) {
  // A position past the end would make the difference negative; it counts as nothing left.
  const int64_t left = stream.GetSize() - stream.GetPosition();
  return left > 0 ? left : 0;
}

// Callers run this before they size a buffer from a length field, so a short stream fails without
// the allocation.
void NeedBytes(TStream& stream, int64_t count) {
  if (count > Remaining(stream)) throw EReadError("Stream read error");
}

// Little-endian fields of a header already read into memory.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift. As a plain int, a top byte of 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// Goes from the highest byte down, so p[0] ends up lowest. The value is built unsigned and
// converted at the end, which lets negative times written by PutI64 come back unchanged.
int64_t I64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutI64(uint8_t* p, int64_t v) {
  // Shifting the unsigned form gives the two's complement bytes of a negative time without
  // depending on signed shifts.
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Everything but the time is const, so a shared frame's bytes, ID and format can be read without a
// lock. The time is a plain field, so changing it while another thread reads it would be a race.
class TVqAudioFrame final : public IVqAudioFrame {
 public:
  TVqAudioFrame(TUTCTime time, TVqAudioFrameID id, TVqAudioFormat format, TVqAVPaddedData data)
      : FFrameTime(time), FFrameID(id), FAudioFormat(std::move(format)), FData(std::move(data)) {}

  TUTCTime GetFrameTime() const override { return FFrameTime; }
  TVqAudioFrameID GetFrameID() const override { return FFrameID; }
  TVqAudioFormat GetAudioFormat() const override { return FAudioFormat; }
  const uint8_t* GetData() const override { return FData.GetData(); }
  int32_t GetDataSize() const override { return FData.GetDataSize(); }
  const TVqAVPaddedData& GetPaddedData() const override { return FData; }
  void SetFrameTime(TUTCTime time) override { FFrameTime = time; }

  // All size checks come before the first write, so a refused frame leaves the stream untouched. A
  // frame with 4 bytes of extra data and 160 of audio takes 1 + 21 + 4 + 160 = 186 bytes.
  void SaveToStream(TStream& stream) const override {
    const int32_t size = FData.GetDataSize();
    if (size > 0xFFFF) {
      throw EVqAudioFrameStreamError("Data size is too large to save to stream: " + std::to_string(size));
    }
    // The form keeps the rate and the extra-data length in 16 bits: a frame that does not fit
    // is refused whole rather than written with a cut-down rate or a length that would make a
    // reader take its audio for extra data.
    if (FAudioFormat.SampleRate < 0 || FAudioFormat.SampleRate > 0xFFFF) {
      throw EVqAudioFrameStreamError("Sample rate is too large to save to stream: " +
                                     std::to_string(FAudioFormat.SampleRate));
    }
    if (FAudioFormat.ExtraData.size() > 0xFFFF) {
      throw EVqAudioFrameStreamError("Extra data is too large to save to stream: " +
                                     std::to_string(FAudioFormat.ExtraData.size()));
    }
    uint8_t header[kAudioFrameV3HeaderSize];
    header[0] = 3;
    // Offsets below count from after the version byte, so they match those in case 3 of
    // CreateAudioFrameFromStream. The two places must change together.
    uint8_t* h = header + 1;
    PutI64(h + 0, FFrameTime);
    PutU16(h + 8, FFrameID);
    PutU16(h + 10, static_cast<uint16_t>(size));
    h[12] = static_cast<uint8_t>(FAudioFormat.AudioCodec);
    PutU16(h + 13, static_cast<uint16_t>(FAudioFormat.SampleRate));
    PutU32(h + 15, static_cast<uint32_t>(FAudioFormat.BitRate));
    PutU16(h + 19, static_cast<uint16_t>(FAudioFormat.ExtraData.size()));
    stream.WriteBuffer(header, sizeof header);
    // Extra data goes before the audio because the reader takes them in that order, guided only by
    // the two lengths in the header.
    if (!FAudioFormat.ExtraData.empty()) stream.WriteBuffer(FAudioFormat.ExtraData.data(), FAudioFormat.ExtraData.size());
    if (size > 0) stream.WriteBuffer(FData.GetData(), static_cast<size_t>(size));
  }

  // The caller passes the same pointer for successive frames, so a decoder keeps its internal
  // state from packet to packet while the format stays equal. The comparison uses the decoder's
  // current report, including any rate or extra data it picked up while decoding.
  IVqAVFramePtr DecodeFrame(IVqAudioDecoderPtr& decoder) const override {
    if (decoder == nullptr || !decoder->GetAudioFormat().IsEqual(FAudioFormat)) {
      decoder = CreateAudioDecoder(FAudioFormat);
    }
    return decoder->DecodeData(FData);
  }

 private:
  TUTCTime FFrameTime;
  const TVqAudioFrameID FFrameID;
  const TVqAudioFormat FAudioFormat;
  const TVqAVPaddedData FData;
};

// The list holds at least one frame from construction on and has no way to remove one. The front
// and back calls below depend on that.
class TVqAudioFrameList final : public IVqAudioFrameList {
 public:
  explicit TVqAudioFrameList(IVqAudioFramePtr first) {
    if (first == nullptr) throw EArgumentException("An audio frame list needs a first frame");
    FFrames.push_back(std::move(first));
  }

  TUTCTime GetLastFrameTime() const override { return FFrames.back()->GetFrameTime(); }
  TUTCTime GetFirstFrameTime() const override { return FFrames.front()->GetFrameTime(); }
  TVqAudioFormat GetAudioFormat() const override { return FFrames.front()->GetAudioFormat(); }
  int32_t GetCount() const override { return static_cast<int32_t>(FFrames.size()); }

  IVqAudioFramePtr GetFrame(int32_t index) const override {
    if (index < 0 || index >= GetCount()) {
      throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    }
    return FFrames[static_cast<size_t>(index)];
  }

  bool AddFrame(IVqAudioFramePtr frame) override {
    // The null check precedes the capacity check, so an empty frame raises even when the list is
    // full.
    if (frame == nullptr) throw EArgumentException("An audio frame list takes no empty frame");
    if (GetCount() >= kMaxAudioFramesInList) return false;
    FFrames.push_back(std::move(frame));
    return true;
  }

  // The count is written before the frames. If a frame refuses to be saved, its exception leaves
  // the loop with the count and the earlier frames already in the stream.
  void SaveToStream(TStream& stream) const override {
    const int32_t count = GetCount();
    if (count < 1 || count > kMaxAudioFramesInList) {
      throw EVqAudioFrameList("Invalid frame count: " + std::to_string(count));
    }
    uint8_t c[2];
    PutU16(c, static_cast<uint16_t>(count));  // 32768 is 0x8000 on the wire
    stream.WriteBuffer(c, sizeof c);
    for (const auto& f : FFrames) f->SaveToStream(stream);
  }

  IVqMemPtr SaveToVqMem() const override {
    TVqMemStream stream(CreateVqMem());
    SaveToStream(stream);
    return stream.Mem();
  }

 private:
  std::vector<IVqAudioFramePtr> FFrames;
};

}  // namespace

const TVqEnumInfo kAudioCodecNames{kCodecNames};

// The four G.726 rates collapse into one ID here, so the ID alone does not identify the codec; the
// decoder sets the matching bit rate separately.
int32_t GetAudioCodecID(TVqAudioCodec codec) {
  switch (codec) {
    case TVqAudioCodec::acG711_PCMU: return AV_CODEC_ID_PCM_MULAW;
    case TVqAudioCodec::acG711_PCMA: return AV_CODEC_ID_PCM_ALAW;
    case TVqAudioCodec::acG726_16_ADPCM:
    case TVqAudioCodec::acG726_24_ADPCM:
    case TVqAudioCodec::acG726_32_ADPCM:
    case TVqAudioCodec::acG726_40_ADPCM: return AV_CODEC_ID_ADPCM_G726;
    case TVqAudioCodec::acAAC: return AV_CODEC_ID_AAC;
    case TVqAudioCodec::acPCM_S16: return AV_CODEC_ID_PCM_S16LE;
    default: return 0;
  }
}

// The mu-law and A-law tags are 7 and 6, the reverse of the enum order, so the tag cannot be
// computed from the enum value. The AAC tag has to stay equal to the 255 that IsWaveFormatAAC
// tests.
uint16_t GetAudioCodecWaveFormat(TVqAudioCodec codec) {
  switch (codec) {
    case TVqAudioCodec::acG711_PCMU: return 7;
    case TVqAudioCodec::acG711_PCMA: return 6;
    case TVqAudioCodec::acG726_16_ADPCM:
    case TVqAudioCodec::acG726_24_ADPCM:
    case TVqAudioCodec::acG726_32_ADPCM:
    case TVqAudioCodec::acG726_40_ADPCM: return 0x45;
    case TVqAudioCodec::acAAC: return 0xFF;
    case TVqAudioCodec::acPCM_S16: return 1;
    default: return 0;
  }
}

TVqAudioFormat TVqAudioFormat::Create(TVqAudioCodec codec, int32_t sample_rate, int32_t bit_rate,
                                      std::string extra_data) {
  TVqAudioFormat f;
  f.AudioCodec = codec;
  f.SampleRate = sample_rate;
  f.BitRate = bit_rate;
  f.ExtraData = std::move(extra_data);
  return f;
}

// Decides whether a decoder can be kept for the next frame. A difference in any one field, even
// the bit rate alone, leads to a new decoder.
bool TVqAudioFormat::IsEqual(const TVqAudioFormat& other) const {
  return AudioCodec == other.AudioCodec && BitRate == other.BitRate && SampleRate == other.SampleRate &&
         ExtraData == other.ExtraData;
}

IVqDataPtr TVqAudioFormat::SaveToVqData() const {
  IVqDataPtr d = CreateVqData();
  d->WriteEnum("AudioCodec", kAudioCodecNames, static_cast<int>(AudioCodec));
  d->WriteInteger("SampleRate", SampleRate);
  d->WriteInteger("BitRate", BitRate);
  d->WriteStringRaw("ExtraData", ExtraData);
  return d;
}

// Overwrites all four fields, so nothing of the earlier format survives. The defaults passed are
// acUnknown and 0, which a decoder refuses to open.
void TVqAudioFormat::LoadFromVqData(const IVqDataPtr& data) {
  const int codec = data->ReadEnumDef("AudioCodec", kAudioCodecNames, static_cast<int>(TVqAudioCodec::acUnknown));
  AudioCodec = static_cast<TVqAudioCodec>(codec);
  SampleRate = data->ReadInteger("SampleRate", 0);
  BitRate = data->ReadInteger("BitRate", 0);
  ExtraData = data->ReadStringRaw("ExtraData");
}

TVqAudioFormat TVqAudioFormat::CreateFromVqData(const IVqDataPtr& data) {
  TVqAudioFormat f;
  f.LoadFromVqData(data);
  return f;
}

// The delegated constructor allocates size + 64 zero bytes, and the copy covers the first size of
// them, leaving the padding zero. With size 0 nothing is copied, so data may then be null.
TVqAVPaddedData::TVqAVPaddedData(const void* data, size_t size) : TVqAVPaddedData(size) {
  if (size > 0) std::memcpy(data_.data(), data, size);
}

IVqAudioFramePtr CreateAudioFrame(TUTCTime frame_time, TVqAudioFrameID frame_id, const TVqAudioFormat& format,
                                  const void* buffer, size_t size) {
  // Checked before the padded buffer is allocated and before the size is narrowed to 32 bits.
  if (size > kMaxVqMemSize) throw EVqAudioFrame("Audio frame too large: " + std::to_string(size));
  return std::make_shared<TVqAudioFrame>(frame_time, frame_id, format, TVqAVPaddedData(buffer, size));
}

// The version byte is read alone because it decides how long the header is: 21, 19 or 17 bytes.
// Each case fills the same locals, so the code after the switch does not depend on the version.
IVqAudioFramePtr CreateAudioFrameFromStream(TStream& stream) {
  uint8_t version = 0;
  stream.ReadBuffer(&version, 1);
  // Sized for the longest header, that of version 3; the older ones use only its beginning.
  uint8_t h[21];
  TVqAudioFormat format;
  TUTCTime time = 0;
  // Versions 1 and 2 carry no ID, so this initial value is what their frames keep.
  TVqAudioFrameID id = InvalidAudioFrameID;
  uint16_t data_size = 0;
  uint16_t extra_size = 0;
  switch (version) {
    case 3:
      stream.ReadBuffer(h, 21);
      time = I64(h + 0);
      id = U16(h + 8);
      data_size = U16(h + 10);
      // An unknown codec number is kept as it is and does not stop the read. Such a frame can be
      // stored and saved again, but GetAudioCodecID gives 0 for it, so decoding raises.
      format.AudioCodec = static_cast<TVqAudioCodec>(h[12]);
      format.SampleRate = U16(h + 13);
      format.BitRate = static_cast<int32_t>(U32(h + 15));
      extra_size = U16(h + 19);
      break;
    case 2:
      // Version 2 puts the format first and the time after it, unlike version 3: 1 + 2 + 4 + 2 + 8
      // + 2 = 19 bytes.
      stream.ReadBuffer(h, 19);
      format.AudioCodec = static_cast<TVqAudioCodec>(h[0]);
      format.SampleRate = U16(h + 1);
      format.BitRate = static_cast<int32_t>(U32(h + 3));
      extra_size = U16(h + 7);
      time = I64(h + 9);
      data_size = U16(h + 17);
      break;
    case 1:
      // Version 1 has no extra-data length either, so extra_size stays 0 and the audio follows the
      // header directly.
      stream.ReadBuffer(h, 17);
      format.AudioCodec = static_cast<TVqAudioCodec>(h[0]);
      format.SampleRate = U16(h + 1);
      format.BitRate = static_cast<int32_t>(U32(h + 3));
      time = I64(h + 7);
      data_size = U16(h + 15);
      break;
    default:
      throw EVqAudioFrameStreamError("Unsupported header version: " + std::to_string(version));
  }
  // Both lengths are held against what the stream still has before either buffer exists.
  NeedBytes(stream, static_cast<int64_t>(extra_size) + data_size);
  if (extra_size > 0) {
    format.ExtraData.resize(extra_size);
    stream.ReadBuffer(format.ExtraData.data(), extra_size);
  }
  // The padding is already zeroed in this buffer, so the audio is read straight into place without
  // a second copy.
  TVqAVPaddedData data(data_size);
  if (data_size > 0) stream.ReadBuffer(data.GetData(), data_size);
  return std::make_shared<TVqAudioFrame>(time, id, std::move(format), std::move(data));
}

IVqAudioFrameListPtr CreateAudioFrameList(IVqAudioFramePtr first) {
  return std::make_shared<TVqAudioFrameList>(std::move(first));
}

IVqAudioFramesPtr CreateAudioFramesFromStream(TStream& stream) {
  uint8_t c[2];
  stream.ReadBuffer(c, sizeof c);
  // Read as unsigned, so the bytes 00 80 mean 32768, the largest count allowed, and not a negative
  // number.
  const int32_t count = U16(c);
  if (count == 0 || count > kMaxAudioFramesInList) {
    throw EVqAudioFrameListStreamError("Invalid frame count: " + std::to_string(count));
  }
  // The smallest frame (version 1, no data) takes 18 bytes: a count the stream cannot hold
  // fails here, before thousands of frames are read only to run out.
  NeedBytes(stream, static_cast<int64_t>(count) * 18);
  // A list cannot be created empty, so the first frame is read to construct it and the loop starts
  // at 1. AddFrame's result needs no test because count was already held to the list's limit.
  auto list = std::make_shared<TVqAudioFrameList>(CreateAudioFrameFromStream(stream));
  for (int32_t i = 1; i < count; ++i) list->AddFrame(CreateAudioFrameFromStream(stream));
  return list;
}

}  // namespace vq
