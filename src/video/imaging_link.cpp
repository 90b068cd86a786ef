/*
 * Holds one process-wide call table, its entries null until RegisterImagingCalls copies another
 * in.
 */
#include "video/imaging_link.h"

namespace vq {

namespace {
TVqImagingCalls g_calls;
}

void RegisterImagingCalls(const TVqImagingCalls& calls) { g_calls = calls; }

const TVqImagingCalls& ImagingCalls() { return g_calls; }

}  // namespace vq
