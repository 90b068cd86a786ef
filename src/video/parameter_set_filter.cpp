#include "video/parameter_set_filter.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vq {

namespace {

// The offset of the next 00 00 01 at or after from, or size when there is none.
size_t NextStartCode(const uint8_t* data, size_t size, size_t from) {
  for (size_t i = from; i + 3 <= size; ++i) {
    if (data[i + 2] > 1) {
      i += 2;  // none of the next three positions can start a code
    } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      return i;
    }
  }
  return size;
}

// Units looked at in front of a frame's first slice (delimiter, parameter sets, SEI).
constexpr size_t kMostAhead = 16;

struct Unit {
  size_t begin = 0;  // its start code (a four-byte code's leading zero included)
  size_t end = 0;    // the next unit's begin
  bool set = false;  // a parameter set
  size_t set_begin = 0, set_size = 0;  // its header byte on, without trailing zeros
};

}  // namespace

bool TVqParameterSetFilter::IsParameterSet(uint8_t header) const {
  if (FSyntax == TVqNalSyntax::H265) {
    const uint8_t type = (header >> 1) & 0x3F;
    return type >= 32 && type <= 34;  // VPS, SPS, PPS
  }
  const uint8_t type = header & 0x1F;
  return type == 7 || type == 8;  // SPS, PPS
}

bool TVqParameterSetFilter::IsPictureSlice(uint8_t header) const {
  if (FSyntax == TVqNalSyntax::H265) return ((header >> 1) & 0x3F) < 32;
  const uint8_t type = header & 0x1F;
  return type >= 1 && type <= 5;
}

std::span<const uint8_t> TVqParameterSetFilter::Filter(const uint8_t* data, size_t size,
                                                       std::vector<uint8_t>& scratch) {
  const std::span<const uint8_t> whole(data, size);
  if (data == nullptr || size < 4) return whole;
  // An Annex B frame begins with its first start code (00 00 01, or 00 00 00 01).
  const size_t first = data[0] == 0 && data[1] == 0 && data[2] == 0 ? 1 : 0;
  if (NextStartCode(data, size, first) != first) return whole;

  // The units in front of the first picture slice, each with its own start code.
  std::array<Unit, kMostAhead> ahead;
  size_t count = 0;
  size_t rest = size;  // where the part passed unread begins
  size_t sets_size = 0;  // the sets' bytes, as FKnown would hold them
  bool same = true;      // so far the sets are the remembered ones, in order
  size_t known_at = 0;   // where in FKnown the next set compares
  for (size_t code = first, begin = 0;;) {
    const size_t payload = code + 3;
    if (payload >= size || IsPictureSlice(data[payload])) {
      rest = begin;
      break;
    }
    if (count == ahead.size()) return whole;  // not a frame's leading units: leave it alone
    const size_t next = NextStartCode(data, size, payload);
    // The leading zero of a four-byte start code is the next unit's.
    const size_t end = next < size && next - 1 > payload && data[next - 1] == 0 ? next - 1 : next;
    Unit& unit = ahead[count++];
    unit = {begin, end, false, 0, 0};
    if (IsParameterSet(data[payload])) {
      // Compared without trailing zero bytes, which are padding between units.
      size_t last = end;
      while (last > payload + 1 && data[last - 1] == 0) --last;
      unit.set = true;
      unit.set_begin = payload;
      unit.set_size = last - payload;
      sets_size += 4 + unit.set_size;
      if (same) {
        uint32_t known_size = 0;
        same = known_at + 4 <= FKnown.size();
        if (same) std::memcpy(&known_size, FKnown.data() + known_at, 4);
        same = same && known_size == unit.set_size && known_at + 4 + known_size <= FKnown.size() &&
               std::memcmp(FKnown.data() + known_at + 4, data + payload, unit.set_size) == 0;
        known_at += 4 + unit.set_size;
      }
    }
    if (next >= size) {
      rest = size;
      break;
    }
    code = next;
    begin = end;
  }
  if (sets_size == 0) return whole;
  if (!same || known_at != FKnown.size()) {
    // New sets: they go on, and are the ones the next frames are compared with.
    FKnown.clear();
    if (sets_size <= kMaxRememberedSize) {
      FKnown.reserve(sets_size);
      for (size_t i = 0; i < count; ++i) {
        if (!ahead[i].set) continue;
        const uint32_t n = static_cast<uint32_t>(ahead[i].set_size);
        const auto* n_bytes = reinterpret_cast<const uint8_t*>(&n);
        FKnown.insert(FKnown.end(), n_bytes, n_bytes + 4);
        FKnown.insert(FKnown.end(), data + ahead[i].set_begin, data + ahead[i].set_begin + n);
      }
    }
    return whole;
  }

  size_t kept = size - rest;
  for (size_t i = 0; i < count; ++i) {
    if (!ahead[i].set) kept += ahead[i].end - ahead[i].begin;
  }
  // Nothing but repeated sets: an empty packet would tell the decoder to drain instead.
  if (kept == 0) return whole;
  scratch.clear();
  scratch.reserve(kept);
  for (size_t i = 0; i < count; ++i) {
    if (!ahead[i].set) scratch.insert(scratch.end(), data + ahead[i].begin, data + ahead[i].end);
  }
  scratch.insert(scratch.end(), data + rest, data + size);
  return {scratch.data(), scratch.size()};
}

}  // namespace vq
