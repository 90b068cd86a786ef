// The parameter sets a decoder has already been given, left out when a stream repeats them.
//
// Cameras send their H.264 SPS and PPS (H.265: VPS, SPS and PPS) again in front of every key
// frame. FFmpeg's decoders parse each one into a fresh block (an H.264 PPS takes about 170 KB
// with its dequantisation tables) and free the one it replaces. Blocks of that size come from
// the heap, and between two key frames the other threads' small blocks settle in the hole the
// last one left, so the next one takes new memory: with ten cameras the gateway's heap kept
// growing by its free memory for as long as it ran. A frame whose parameter sets are exactly
// those of the last frame that carried any (the same bytes in the same order), with nothing
// lost by the decoder in between, would leave the decoder as it is: its sets are left out.
// Any other frame's go on and become the ones remembered. (Comparing set by set would not do:
// a changed SPS makes FFmpeg drop the PPS that refer to it, so an unchanged PPS after it counts.)
//
// Only the units in front of the access unit's first picture slice are looked at; the rest of
// the frame is passed as it is, unread. Bytes that are not an Annex B stream (no start code
// first) pass unchanged, and so does a frame that would be left without anything but the
// repeated sets (an empty packet means "drain" to FFmpeg). No allocation for a frame with no
// parameter set to leave out. One decoder's, used under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vq {

enum class TVqNalSyntax { H264, H265 };

class TVqParameterSetFilter {
 public:
  // Frames whose sets together are longer are never remembered (and so always passed).
  static constexpr size_t kMaxRememberedSize = 16384;

  explicit TVqParameterSetFilter(TVqNalSyntax syntax) : FSyntax(syntax) {}

  // The bytes of the frame at data to decode: data itself, or the frame without the repeated
  // sets, copied into scratch.
  std::span<const uint8_t> Filter(const uint8_t* data, size_t size, std::vector<uint8_t>& scratch);
  // The decoder lost or may have lost what it was given (opened again, flushed, or a decode
  // failed): every set passes again until it is seen anew.
  void Forget() { FKnown.clear(); }
  bool RemembersForTesting() const { return !FKnown.empty(); }

 private:
  bool IsParameterSet(uint8_t header) const;
  bool IsPictureSlice(uint8_t header) const;

  const TVqNalSyntax FSyntax;
  // The sets of the last frame that carried any, each as its size (4 bytes) and its bytes.
  std::vector<uint8_t> FKnown;
};

}  // namespace vq
