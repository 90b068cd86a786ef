// Factories of the security, device and camera managers, entered by RegisterClientComponents.
#pragma once

namespace vq {

void RegisterSecurityAndDeviceComponents();
void UnregisterSecurityAndDeviceComponents();

}  // namespace vq
