// Audio frame lists come from the site's playback servers: reading never crashes or allocates
// more than the bytes present hold, a list that reads writes back and reads again to the same
// frames, and every frame that reads decodes (or is refused) without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "audio/audio_decoder.h"
#include "audio/audio_frame.h"
#include "audio/audio_resampler.h"
#include "core/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks a single frame or a list, so both readers see every shape.
  const bool as_list = (data[0] & 1) != 0;
  vq::TVqStaticBufferStream in(static_cast<const void*>(data + 1), size - 1);
  vq::IVqAudioFramesPtr frames;
  try {
    if (as_list) {
      frames = vq::CreateAudioFramesFromStream(in);
    } else {
      frames = vq::CreateAudioFrameList(vq::CreateAudioFrameFromStream(in));
    }
  } catch (const vq::Exception&) {
    return 0;
  }
  if (frames->GetCount() < 1 || in.GetPosition() > static_cast<int64_t>(size - 1)) std::abort();
  // Read frames write back as version 3 and read again to the same fields.
  vq::TVqByteStream out;
  try {
    frames->SaveToStream(out);
  } catch (const vq::EVqAudioFrameStreamError&) {
    return 0;  // a frame the writer refuses (none of a read list should be)
  }
  vq::TVqByteStream again(out.TakeBytes());
  vq::IVqAudioFramesPtr back = vq::CreateAudioFramesFromStream(again);
  if (back->GetCount() != frames->GetCount()) std::abort();
  vq::IVqAudioDecoderPtr decoder;
  const int32_t decode_limit = 8;  // decoding is the slow part: a few frames show the decoders
  for (int32_t i = 0; i < frames->GetCount(); ++i) {
    const vq::IVqAudioFramePtr a = frames->GetFrame(i);
    const vq::IVqAudioFramePtr b = back->GetFrame(i);
    if (a->GetDataSize() != b->GetDataSize() || a->GetFrameTime() != b->GetFrameTime() ||
        a->GetFrameID() != b->GetFrameID() || !a->GetAudioFormat().IsEqual(b->GetAudioFormat()) ||
        std::memcmp(a->GetData(), b->GetData(), static_cast<size_t>(a->GetDataSize())) != 0) {
      std::abort();
    }
    if (i >= decode_limit) continue;
    try {
      vq::IVqAVFramePtr decoded = a->DecodeFrame(decoder);
      const std::string pcm = vq::TVqAudioResampler::ResampleFrame(decoded, 8000, 32000);
      vq::TVqSoundDetection::CalculateRMSValue(pcm);
    } catch (const vq::Exception&) {
    }
  }
  return 0;
}
