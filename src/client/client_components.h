// Enters the client managers of this library in the site connection's factory list, each at
// its place in the creation order. The host calls it once before it makes site connections.
#pragma once

namespace vq {

void RegisterClientComponents();
void UnregisterClientComponents();

}  // namespace vq
