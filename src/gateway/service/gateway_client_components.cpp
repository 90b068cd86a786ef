/*
 * Keeps a client's components in slots indexed like the dispatch table, filled on demand between
 * Open and Close.
 */
#include "gateway/service/gateway_client_components.h"

#include <utility>

namespace vq {

void TVqGatewayClientComponents::Open() {
  std::lock_guard<std::mutex> g(lock_);
  components_.assign(dispatch_->GetComponentCount(), nullptr);
  closed_ = false;
}

std::vector<IVqGatewayComponentPtr> TVqGatewayClientComponents::Close() {
  std::lock_guard<std::mutex> g(lock_);
  closed_ = true;
  // Emptying the slots under the same lock as Get means a component is either in the returned list
  // or never made.
  return std::exchange(components_, {});
}

IVqGatewayComponentPtr TVqGatewayClientComponents::Get(size_t index) {
  std::lock_guard<std::mutex> g(lock_);
  if (closed_ || index >= components_.size()) return nullptr;
  IVqGatewayComponentPtr& slot = components_[index];
  if (!slot) slot = dispatch_->GetFactory(index)(service_, context_);
  return slot;
}

}  // namespace vq
