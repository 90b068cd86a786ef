// Factories of the monitor-module, intelligent-live-view, audio-source and map managers,
// entered by RegisterClientComponents.
#pragma once

namespace vq {

void RegisterModelComponents();
void UnregisterModelComponents();

}  // namespace vq
