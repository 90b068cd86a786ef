// Which crossing of a tripwire alarms: both ways, left to right or right to left (sides as seen
// walking the wire from its first point). Shared by the tripwire shape and the metadata of the
// detectors that report one.
#pragma once

#include <cstdint>

namespace vq {

enum class TVqTripWireForbieddenDirection : uint8_t { twfBoth, twfLeftToRight, twfRightToLeft };
using enum TVqTripWireForbieddenDirection;

}  // namespace vq
