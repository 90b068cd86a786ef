// The factory of the view manager, entered by RegisterClientComponents.
#pragma once

namespace vq {

void RegisterViewComponents();
void UnregisterViewComponents();

}  // namespace vq
